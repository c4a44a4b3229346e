#include "api/auditsdk/v1alpha1/audit_grpc.h"

#include <grpcpp/grpcpp.h>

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

std::string EncodeBatch(const std::vector<types::Audit>& events, std::vector<Error>* failed) {
  std::string body;
  for (const auto& e : events) {
    auto line = types::MarshalAudit(e);
    if (!line) {
      if (failed) failed->push_back(line.error());
      continue;
    }
    body += *line;
    body += '\n';
  }
  return body;
}

AuditGrpc::AuditGrpc(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuditGrpc::~AuditGrpc() { Shutdown(); }

Result<void> AuditGrpc::Send(const std::string& body) {
  pb::BatchInsertAuditsRequest req;
  req.set_audits(body);
  Error last;
  uint64_t retry_stops_at_start;
  {
    std::lock_guard lock(impl_->mu);
    retry_stops_at_start = impl_->retry_stops;
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    grpc::ClientContext cc;
    {
      std::unique_lock lock(impl_->mu);
      if (attempt > 0) {
        auto pause = impl_->Backoff(attempt);
        const bool ended = impl_->closed_cv.wait_for(
            lock, pause, [&] { return impl_->closed || impl_->retry_stops != retry_stops_at_start; });
        if (impl_->closed) return Fail(Closing());
        if (ended) return Fail(last);
      }
      if (impl_->closed) return Fail(Closing());
      impl_->in_flight.insert(&cc);
    }
    cc.set_deadline(std::chrono::system_clock::now() + impl_->options.attempt_timeout);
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
    if (st.ok()) return Ok();
    last = rpc::StatusError(static_cast<rpc::Code>(st.error_code()), st.error_message());
    if (closed || !Retryable(st.error_code())) break;
  }
  return Fail(last);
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
  std::vector<Error> failed;
  std::string body = EncodeBatch(events, &failed);
  // An event that cannot be written would fail every later send of its batch
  // too; it is reported and left out so that the rest still goes.
  for (auto& e : failed) impl_->errors->Put(std::move(e));
  if (body.empty()) return types::Delivery::kSent;
  if (auto r = Send(body); !r) {
    impl_->errors->Put(r.error());
    const rpc::Status* st = rpc::StatusOf(r.error());
    const bool for_good = st != nullptr && RefusedForGood(static_cast<int>(st->code));
    return for_good ? types::Delivery::kRefused : types::Delivery::kRetry;
  }
  return types::Delivery::kSent;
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
  impl->channel = grpc::CreateChannel(host, grpc::InsecureChannelCredentials());
  if (!impl->channel) return Fail("cannot create the channel to the audit server " + host);
  impl->stub = pb::BatchAudits::NewStub(impl->channel);
  return std::make_shared<AuditGrpc>(std::move(impl));
}

}  // namespace orvane::auditsdk::v1alpha1
