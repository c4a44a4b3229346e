#include "internal/auditserver/receive_audit_handler.h"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/auditserver/event_rows.h"
#include "internal/auditserver/gunzip_stream.h"
#include "internal/auditserver/kube_body.h"
#include "internal/auditserver/line_reader.h"
#include "internal/auditserver/platform_batch.h"
#include "internal/infra/log/log.h"
#include "pkg/jsondepth/parse.h"
#include "pkg/rpc/status.h"

namespace orvane::auditserver {
namespace {

namespace pb = ::v1alpha1::batchaudit;
using Json = nlohmann::json;

constexpr char kKubeFailure[] = "AL002";
// Skipped lines of one request logged one by one; the rest only counted.
constexpr size_t kSkipsLogged = 3;
// How long a Kubernetes-audit request waits for its turn before it is
// answered 503 (the webhook sends it again later).
constexpr auto kKubeTurnWait = std::chrono::seconds(30);

// The shipper leaves an escaped line end after the event text: "}}\n" as
// four characters becomes "}}".
std::string DropEscapedLineEnds(std::string_view line) {
  constexpr std::string_view kEscapedEnd = "}}\\n";
  std::string out;
  out.reserve(line.size());
  size_t from = 0;
  for (size_t at = line.find(kEscapedEnd); at != std::string_view::npos; at = line.find(kEscapedEnd, from)) {
    out.append(line.substr(from, at - from));
    out += "}}";
    from = at + kEscapedEnd.size();
  }
  out.append(line.substr(from));
  return out;
}

void ReplyJson(http::ResponseWriter& w, int status, const Json& body) {
  w.Reply(status, "application/json; charset=utf-8", body.dump());
}

// A request refused for what it holds: the sender learns only that, the log
// says why.
void KubeBadRequest(http::ResponseWriter& w) { ReplyJson(w, 400, Json{{"message", kKubeFailure}}); }

// A request that may succeed when sent again.
void KubeUnavailable(http::ResponseWriter& w, const std::string& reason) {
  ReplyJson(w, 503, Json{{"message", kKubeFailure}, {"reason", reason}});
}

// Whether a line holds nothing but blanks: no record, told without parsing.
bool Blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

ReceiveAuditHandler::ReceiveAuditHandler(std::shared_ptr<IntakeStore> store,
                                         std::shared_ptr<const CallerCredential> credential, KubeIntakeLimits limits)
    : AuditService(std::move(store)), credential_(std::move(credential)), limits_(limits) {}

Result<void> ReceiveAuditHandler::RegisterToServer(const ServerParts& parts) {
  if (auto r = AuditService->InsureAutoClearAudit(Context::Background()); !r) {
    log::Fatalf("init auto clear audit to mysql error: %v", r.error());
  }
  parts.Router->Handle("POST", kKubeAuditPath, [this](const http::Request& req, http::ResponseWriter& w) {
    BatchInsertKubeAudits(req, w);
  });
  auto added = parts.Methods->AddTyped<pb::BatchInsertAuditsRequest, pb::BatchInsertAuditsResponse>(
      kBatchInsertAuditsMethod,
      [this](const Context& ctx, const pb::BatchInsertAuditsRequest& req) { return BatchInsertAudits(ctx, req); });
  if (!added) return added;
  return parts.GatewayMux->RegisterInProcess(kBatchAuditsService, parts.Methods);
}

Result<pb::BatchInsertAuditsResponse> ReceiveAuditHandler::BatchInsertAudits(const Context& ctx,
                                                                            const pb::BatchInsertAuditsRequest& req) {
  if (auto r = credential_->Check(ctx); !r) return Fail(r.error());
  PlatformBatch batch = PlatformBatchRows(req.audits());
  pb::BatchInsertAuditsResponse resp;
  if (batch.refused_count > 0) {
    // The first few in full; a flood of bad lines must not flood the log.
    for (size_t i = 0; i < batch.refused.size() && i < kSkipsLogged; ++i) {
      log::Errorw("audit batch line refused", "error", batch.refused[i].reason);
    }
    log::Warnw("audit batch lines refused", "refused", batch.refused_count, "stored", batch.rows.size());
    for (auto& r : batch.refused) {
      auto* line = resp.add_refused();
      line->set_line(static_cast<int32_t>(r.number));
      line->set_reason(std::move(r.reason));
    }
    resp.set_refusedcount(static_cast<int32_t>(batch.refused_count));
  }
  const size_t count = batch.rows.size();
  if (auto r = AuditService->BatchInsertAudits(ctx, std::move(batch.rows)); !r) {
    log::Errorw("storing an audit batch failed", "error", r.error(), "rows", count);
    return Fail(rpc::StatusError(rpc::Code::kUnavailable, "storing the audit batch failed: the audit database could not store it"));
  }
  return resp;
}

void ReceiveAuditHandler::BatchInsertKubeAudits(const http::Request& request, http::ResponseWriter& w) {
  if (!credential_->Accepts(request.headers.First("authorization"))) {
    ReplyJson(w, 401, Json{{"message", "missing or invalid audit intake credential"}});
    return;
  }
  {
    // A request waits its turn for a while, not for ever: a store that
    // hangs must not pin every connection's thread and body behind it.
    std::unique_lock lock(kube_mu_);
    if (!kube_cv_.wait_for(lock, kKubeTurnWait, [&] { return kube_running_ < limits_.max_concurrent; })) {
      lock.unlock();
      KubeUnavailable(w, "the audit server is busy");
      return;
    }
    ++kube_running_;
  }
  struct Turn {
    ReceiveAuditHandler* h;
    ~Turn() {
      {
        std::lock_guard lock(h->kube_mu_);
        --h->kube_running_;
      }
      h->kube_cv_.notify_one();
    }
  } turn{this};
  std::vector<AuditRow> rows;
  size_t skipped = 0;
  // Reading stops once the request has taken its time, whatever it holds.
  const auto read_until = std::chrono::steady_clock::now() + limits_.max_work;
  auto in_time = [&]() -> Result<void> {
    if (std::chrono::steady_clock::now() <= read_until) return Ok();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.max_work).count();
    return Fail("reading the request took longer than " + std::to_string(ms) + " ms");
  };
  // A line without an event costs little alone; a request of nothing else
  // is refused once it held more of them than it may hold events.
  auto skip = [&]() -> Result<void> {
    if (++skipped > limits_.max_events) {
      return Fail("the request holds more than " + std::to_string(limits_.max_events) + " lines without an event");
    }
    return in_time();
  };
  // Cluster names by id, looked up once per request rather than per event.
  std::map<std::string, std::string, std::less<>> cluster_names;
  // One event of the stream: refused when the request already holds the
  // most it may, skipped (with a warning) when it cannot be read.
  auto add_event = [&](std::string_view text, const std::string& cluster_id, size_t number) -> Result<void> {
    auto event = ParseEventLine(text);
    if (!event) {
      // The first few in full; a flood of bad lines must not flood the log.
      if (skipped < kSkipsLogged) log::Warnw("kube audit line holds no readable event", "line", number, "error", event.error());
      return skip();
    }
    if (rows.size() >= limits_.max_events) {
      return Fail("the request holds more than " + std::to_string(limits_.max_events) + " events");
    }
    auto known = cluster_names.find(cluster_id);
    if (known == cluster_names.end()) {
      known = cluster_names.emplace(cluster_id, AuditService->GetClusterName(cluster_id)).first;
    }
    event->ClusterName = known->second;
    rows.push_back(KubeRow(*event, cluster_id, text));
    return Ok();
  };
  LineReader lines([&](std::string_view raw, size_t number) -> Result<void> {
    if (Blank(raw)) {
      if (skipped < kSkipsLogged) log::Warnw("kube audit line is empty", "line", number);
      return skip();
    }
    if (auto r = in_time(); !r) return r;
    Json doc = jsondepth::Parse(DropEscapedLineEnds(raw));
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("log") || !doc["log"].is_string()) {
      if (skipped < kSkipsLogged) log::Warnw("kube audit line is not a shipper record", "line", number);
      return skip();
    }
    std::string cluster_id;
    if (auto it = doc.find("cluster_uuid"); it != doc.end() && it->is_string()) cluster_id = it->get<std::string>();
    return add_event(doc["log"].get_ref<const std::string&>(), cluster_id, number);
  }, kMaxLineBytes, [&](size_t number) {
    // An event too long to read is skipped like an unreadable one: the
    // rest of the stream is still stored. Such lines are long, so a request
    // holds few: they are not held against the bound on lines without an
    // event.
    if (skipped < kSkipsLogged) log::Warnw("kube audit line is longer than the line limit", "line", number);
    ++skipped;
  });
  KubeBodyReader reader(lines, limits_.max_decompressed_bytes);
  Result<void> read;
  if (LooksLikeGzip(request.body)) {
    read = Gunzip(request.body, limits_.max_decompressed_bytes, [&](std::string_view piece) -> Result<void> {
      if (auto r = in_time(); !r) return r;
      return reader.Feed(piece);
    });
  } else if (IsEventList(request.body)) {
    read = reader.Feed(request.body);  // a Kubernetes audit webhook posts its list uncompressed
  } else {
    read = Fail("the body is not gzip data");
  }
  if (read) read = reader.Finish();
  if (read && reader.event_list()) {
    const std::string list_cluster = QueryValue(request.query, "cluster");
    read = ForEachListItem(reader.document(), [&](const Json& item, size_t number) {
      if (auto r = in_time(); !r) return r;
      return add_event(item.dump(), list_cluster, number);
    });
  }
  if (!read) {
    log::Warnw("kube audit request refused", "error", read.error());
    KubeBadRequest(w);
    return;
  }
  NumberIdenticalCopies(rows);
  const size_t count = rows.size();
  if (auto r = AuditService->BatchInsertKubeAudits(Context::Background(), std::move(rows)); !r) {
    log::Warnw("storing kube audits failed", "error", r.error(), "rows", count);
    KubeUnavailable(w, "storing the events failed");
    return;
  }
  if (skipped > 0) log::Warnw("kube audit lines skipped", "skipped", skipped, "stored", count);
  ReplyJson(w, 200, Json{{"message", ""}});
}

}  // namespace orvane::auditserver
