#include "api/auditsdk/v1alpha1/audit_grpc.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"
#include "pkg/rpc/status.h"

namespace orvane::auditsdk::v1alpha1 {
namespace {

namespace pb = ::v1alpha1::batchaudit;

constexpr int kMaxAttempts = 3;
// Room taken for each event's line before a batch is written: about what
// an event with its usual fields takes.
constexpr size_t kLineBytesGuess = 768;
// The most room the kept lines of a send hold on to afterwards.
constexpr size_t kMaxScratchBytes = 4 * kDefaultMaxBatchBytes;
constexpr char kRetryAttemptKey[] = "x-retry-attempty";

Error Closing() { return rpc::StatusError(rpc::Code::kCanceled, "grpc: the client connection is closing"); }

bool Retryable(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::RESOURCE_EXHAUSTED ||
         code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::CANCELLED;
}

}  // namespace

struct AuditGrpc::Impl {
  std::shared_ptr<ErrorQueue> errors;
  GrpcOptions options;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::BatchAudits::Stub> stub;

  std::mutex mu;
  std::condition_variable closed_cv;
  bool closed = false;
  // Counts StopRetrying calls: a send pausing between attempts ends when the
  // count moves past the one it started with.
  uint64_t retry_stops = 0;
  std::set<grpc::ClientContext*> in_flight;
  // The lines of the batch being sent, kept from one batch to the next so
  // that a send writes into memory it already has (a batch of events takes
  // most of a megabyte). A send that finds it taken writes into its own.
  std::mutex scratch_mu;
  EncodedLines scratch;
  std::mt19937_64 rng{std::random_device{}()};

  // The pause before attempt `attempt` (1 or 2): the base doubled per
  // attempt, times 1 + 0.2 r with r uniform in [-1, 1].
  std::chrono::nanoseconds Backoff(int attempt) {
    std::uniform_real_distribution<double> r(-1.0, 1.0);
    double factor = 1.0 + 0.2 * r(rng);
    auto base = std::chrono::duration<double>(options.first_backoff) * (1 << (attempt - 1));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(base * factor);
  }
};

AuditGrpc::AuditGrpc(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuditGrpc::~AuditGrpc() { Shutdown(); }

Result<SendAnswer> AuditGrpc::Send(const std::string& body, std::chrono::steady_clock::time_point deadline) {
  pb::BatchInsertAuditsRequest req;
  req.set_audits(body);
  return SendRequest(req, deadline);
}

Result<SendAnswer> AuditGrpc::SendRequest(const ::v1alpha1::batchaudit::BatchInsertAuditsRequest& req,
                                          std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  Error last = rpc::StatusError(rpc::Code::kDeadlineExceeded, "no time was left to send the audit batch");
  uint64_t retry_stops_at_start;
  {
    std::lock_guard lock(impl_->mu);
    retry_stops_at_start = impl_->retry_stops;
  }
  // A send bounded by a deadline (the shutdown's) makes one attempt, which
  // waits for a connection rather than failing at once while there is none;
  // its caller tries again after a short pause, not after the pauses here.
  const bool bounded = deadline != Clock::time_point::max();
  const int attempts = bounded ? 1 : kMaxAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    grpc::ClientContext cc;
    cc.set_wait_for_ready(bounded);
    {
      std::unique_lock lock(impl_->mu);
      if (attempt > 0) {
        const auto pause = impl_->Backoff(attempt);
        const auto until = Clock::now() + pause;
        const bool ended = impl_->closed_cv.wait_until(lock, std::min(until, deadline), [&] {
          return impl_->closed || impl_->retry_stops != retry_stops_at_start;
        });
        if (impl_->closed) return Fail(Closing());
        if (ended || Clock::now() >= deadline) return Fail(last);
      }
      if (impl_->closed) return Fail(Closing());
      if (Clock::now() >= deadline) return Fail(last);
      impl_->in_flight.insert(&cc);
    }
    auto timeout = std::chrono::duration_cast<Clock::duration>(impl_->options.attempt_timeout);
    if (bounded) timeout = std::min(timeout, deadline - Clock::now());
    cc.set_deadline(std::chrono::system_clock::now() + timeout);
    if (attempt > 0) cc.AddMetadata(kRetryAttemptKey, std::to_string(attempt));
    if (!impl_->options.bearer_token.empty()) cc.AddMetadata("authorization", "Bearer " + impl_->options.bearer_token);
    pb::BatchInsertAuditsResponse resp;
    grpc::Status st = impl_->stub->BatchInsertAudits(&cc, req, &resp);
    bool closed;
    {
      std::lock_guard lock(impl_->mu);
      impl_->in_flight.erase(&cc);
      closed = impl_->closed;
    }
    if (st.ok()) {
      SendAnswer answer;
      answer.refused_count = resp.refusedcount() > 0 ? static_cast<size_t>(resp.refusedcount()) : 0;
      for (const auto& r : resp.refused()) answer.refused.emplace_back(static_cast<size_t>(r.line()), r.reason());
      answer.refused_count = std::max(answer.refused_count, answer.refused.size());
      return answer;
    }
    last = rpc::StatusError(static_cast<rpc::Code>(st.error_code()), st.error_message());
    // The same message would be too large again: not repeated as it is.
    if (closed || !Retryable(st.error_code()) || RefusedAsTooLarge(last)) break;
  }
  return Fail(last);
}

bool RefusedAsTooLarge(const Error& err) {
  const rpc::Status* st = rpc::StatusOf(err);
  if (st == nullptr || st->code != rpc::Code::kResourceExhausted) return false;
  std::string text = st->message;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("larger than max") != std::string::npos;
}

bool RefusedForGood(int grpc_code) {
  switch (static_cast<grpc::StatusCode>(grpc_code)) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
      return true;
    default:
      return false;
  }
}

types::Delivery AuditGrpc::Deliver(std::vector<types::Audit> events) {
  const auto report = DeliverEvents(events, std::chrono::steady_clock::time_point::max());
  if (report.settled < events.size()) return types::Delivery::kRetry;
  return report.refused == events.size() && !events.empty() ? types::Delivery::kRefused : types::Delivery::kSent;
}

types::DeliveryReport AuditGrpc::DeliverEvents(const std::vector<types::Audit>& events,
                                               std::chrono::steady_clock::time_point deadline) {
  // Every event's line, once, one after the other in one text: event i's
  // line is text[starts[i], starts[i + 1]). An event that cannot be written
  // would fail every later send too: it is reported, and refused with its
  // body (its line is empty).
  std::unique_lock scratch_lock(impl_->scratch_mu, std::try_to_lock);
  EncodedLines own;
  EncodedLines& lines = scratch_lock.owns_lock() ? impl_->scratch : own;
  lines.text.clear();
  lines.starts.clear();
  lines.starts.reserve(events.size() + 1);
  lines.text.reserve(events.size() * kLineBytesGuess);
  for (const auto& event : events) {
    lines.starts.push_back(lines.text.size());
    if (auto r = types::AppendAuditJson(lines.text, event); !r) {
      impl_->errors->Put(r.error());
      continue;
    }
    lines.text += '\n';
  }
  lines.starts.push_back(lines.text.size());
  types::DeliveryReport report;
  const size_t max_bytes = std::max<size_t>(impl_->options.max_batch_bytes, 1);
  for (size_t from = 0; from < events.size();) {
    // As many lines as fit the body's bound, at least one.
    size_t to = from + 1;
    while (to < events.size() && lines.starts[to + 1] - lines.starts[from] <= max_bytes) ++to;
    const auto part = SendRange(events, lines, from, to, deadline);
    report.settled += part.settled;
    report.refused += part.refused;
    if (part.settled < to - from) break;  // failed for now: the rest waits behind it
    from = to;
  }
  if (lines.text.capacity() > kMaxScratchBytes) lines = EncodedLines{};  // a shutdown's long list: not kept
  return report;
}

types::DeliveryReport AuditGrpc::SendRange(const std::vector<types::Audit>& events, EncodedLines& lines, size_t from,
                                           size_t to, std::chrono::steady_clock::time_point deadline) {
  // The lines of the range lie next to each other: the body is the text
  // itself when the range is all of it (lent to the request for the call),
  // else one copy of them.
  pb::BatchInsertAuditsRequest req;
  const size_t begin = lines.starts[from], end = lines.starts[to];
  const bool whole = begin == 0 && end == lines.text.size();
  if (whole) {
    req.mutable_audits()->swap(lines.text);
  } else {
    req.mutable_audits()->assign(lines.text, begin, end - begin);
  }
  std::vector<size_t> event_of_line;  // the event index of each line of the body
  event_of_line.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    if (lines.starts[i + 1] > lines.starts[i]) event_of_line.push_back(i);
  }
  const size_t unwritable = (to - from) - event_of_line.size();
  if (begin == end) {
    if (whole) req.mutable_audits()->swap(lines.text);
    return {to - from, unwritable};
  }
  auto sent = SendRequest(req, deadline);
  if (whole) req.mutable_audits()->swap(lines.text);  // the halves of a split read it again
  if (sent) {
    if (sent->refused_count > 0) {
      std::string text = "audit server refused " + std::to_string(sent->refused_count) + " of " +
                         std::to_string(event_of_line.size()) + " events of a batch";
      size_t shown = 0;
      for (const auto& [number, reason] : sent->refused) {
        if (shown++ == 3) break;
        std::string what;
        if (number >= 1 && number <= event_of_line.size()) {
          const auto& e = events[event_of_line[number - 1]];
          what = " (" + e.Verb + " " + e.RequestURI + ")";
        }
        text += "; " + reason + what;
      }
      impl_->errors->Put(Error(text));
    }
    return {to - from, unwritable + std::min(sent->refused_count, event_of_line.size())};
  }
  impl_->errors->Put(sent.error());
  if (RefusedAsTooLarge(sent.error())) {
    if (event_of_line.size() > 1) {
      // Halves of the events, each sent as a batch of its own.
      const size_t mid = from + (to - from) / 2;
      auto first = SendRange(events, lines, from, mid, deadline);
      if (first.settled < mid - from) return first;
      auto second = SendRange(events, lines, mid, to, deadline);
      return {first.settled + second.settled, first.refused + second.refused};
    }
    return {to - from, to - from};  // one event the server never takes
  }
  const rpc::Status* st = rpc::StatusOf(sent.error());
  if (st != nullptr && RefusedForGood(static_cast<int>(st->code))) return {to - from, to - from};
  return {0, 0};
}

bool AuditGrpc::ProcessEvents(std::vector<types::Audit> events) {
  return Deliver(std::move(events)) == types::Delivery::kSent;
}

void AuditGrpc::StopRetrying() {
  std::lock_guard lock(impl_->mu);
  ++impl_->retry_stops;
  impl_->closed_cv.notify_all();
}

void AuditGrpc::Shutdown() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  for (grpc::ClientContext* cc : impl_->in_flight) cc->TryCancel();
  impl_->closed_cv.notify_all();
}

Result<std::shared_ptr<AuditGrpc>> NewAuditGrpc(const std::string& host, std::shared_ptr<ErrorQueue> errors,
                                                GrpcOptions options) {
  if (host.empty()) return Fail("audit server address is empty");
  auto impl = std::make_unique<AuditGrpc::Impl>();
  impl->errors = std::move(errors);
  impl->options = options;
  // A lost connection is tried again at most 2 s apart: an audit server
  // that comes back is found soon, also by a shutdown's last sends. (The
  // time one attempt may take to connect stays at its default.)
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  impl->channel = grpc::CreateCustomChannel(host, grpc::InsecureChannelCredentials(), args);
  if (!impl->channel) return Fail("cannot create the channel to the audit server " + host);
  impl->stub = pb::BatchAudits::NewStub(impl->channel);
  return std::make_shared<AuditGrpc>(std::move(impl));
}

}  // namespace orvane::auditsdk::v1alpha1
