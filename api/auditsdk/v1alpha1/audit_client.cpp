/*
 * Completes audit events from the request's incoming metadata and token, and builds and tears down
 * the chain that delivers them. NewAuditSdk ties the sending stage, the buffer and the client to
 * one error queue, whose reports a handler task takes. WriteAudit runs on the caller's thread and
 * ends at the buffer's queue; the buffer's own task sends later, so a failed delivery shows up in
 * the error queue and the counters, not at the caller.
 */
#include "api/auditsdk/v1alpha1/audit_client.h"

#include <cstdio>

#include "api/auditsdk/v1alpha1/types/audit_fit.h"
#include "pkg/base/metadata.h"
#include "pkg/base/one_line.h"

namespace orvane::auditsdk::v1alpha1 {
namespace {

bool HasValue(const Metadata& md, std::string_view key) { return !md.Get(key).empty(); }

}  // namespace

types::BatchConfig DefaultConfig(const std::string& product) {
  types::BatchConfig c;
  c.Host = kDefaultAuditServerHost;
  c.QProduct = product;
  c.BufferSize = 10000;
  c.MaxBatchSize = 100;
  c.MaxBatchWait = std::chrono::nanoseconds(10);
  c.MaxBatchBytes = kDefaultMaxBatchBytes;
  return c;
}

std::jthread DefaultErrorHandler(std::shared_ptr<ErrorQueue> errors) {
  return std::jthread([errors = std::move(errors)](std::stop_token stop) {
    while (auto e = errors->Take(stop)) {
      std::string line = "audit sdk error : " + logline::OneLine(e->text()) + "\n";
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
    }
  });
}

AuditClient::AuditClient(std::shared_ptr<types::Backend> buffer_backend, types::QProduct qproduct,
                         api::utils::TokenCheck token_check)
    : buffer_backend_(std::move(buffer_backend)), qproduct_(std::move(qproduct)), token_check_(std::move(token_check)) {}

AuditClient::~AuditClient() {
  // The buffer shuts down while the handler still takes errors, since its report of unsent events
  // waits for room. Only then is the queue closed and the task joined.
  CloseAudit();
  if (errors_) errors_->Close();
  if (error_task_.joinable()) {
    error_task_.request_stop();
    error_task_.join();
  }
}

void AuditClient::AdoptErrorHandler(std::shared_ptr<ErrorQueue> errors, std::jthread task) {
  errors_ = std::move(errors);
  error_task_ = std::move(task);
}

void AuditClient::CloseAudit() { buffer_backend_->Shutdown(); }

types::DeliveryCounters AuditClient::Counters() const {
  // Only an AuditBuffer keeps counts; with another backend the result is a default one.
  if (auto* buffer = dynamic_cast<const AuditBuffer*>(buffer_backend_.get())) return buffer->counters();
  return {};
}

void AuditClient::WriteAudit(const Context& ctx, types::Audit event) {
  const IncomingMetadata* in = ctx.Value<IncomingMetadata>();
  if (in == nullptr) return;
  const Metadata& md = in->md;
  // An event without a client address is never recorded.
  if (!HasValue(md, "x-forwarded-for") && !HasValue(md, "x-real-ip") && !HasValue(md, "grpc-metadata-x-real-ip")) {
    return;
  }
  // Only x-real-ip fills the addresses. An event let through by x-forwarded-for alone goes out
  // with none, and a value set by the caller is cleared.
  if (const auto& ips = md.Get("x-real-ip"); !ips.empty()) {
    event.SourceIPs = ips;
  } else {
    event.SourceIPs.reset();
  }
  if (const auto& agents = md.Get("grpcgateway-user-agent"); !agents.empty()) event.UserAgent = agents.front();

  if (event.Kind.empty()) event.Kind = "Event";
  // Set whatever the caller passed, unlike the defaults around it: product "orvane" gives
  // "audit.orvane.io/v1".
  event.ApiVersion = "audit." + qproduct_ + ".io/v1";
  if (event.Level.empty()) event.Level = "RequestResponse";
  if (event.AuditID.empty()) event.AuditID = types::NewAuditID();
  if (event.Stage.empty()) event.Stage = "ResponseComplete";

  if (auto who = api::utils::ExtractInfoFromCtx(ctx, token_check_)) {
    event.User.Username = std::move(who->Username);
    event.User.Groups = std::move(who->Groups);
  } else {
    event.User.Username = "-";
    // The group list is present but empty here, so groups set by the caller don't survive beside
    // the user "-".
    event.User.Groups.emplace();
  }

  if (event.ClusterName.empty()) event.ClusterName = "-";
  event.StageTimestamp = types::Timestamp::Now();
  // Callers fill some fields from what anyone may send (a resource name, a
  // user agent): cut here, the record fits the audit server whatever they hold.
  types::FitAudit(event);

  std::vector<types::Audit> one;
  one.push_back(std::move(event));
  buffer_backend_->ProcessEvents(std::move(one));
}

Result<std::shared_ptr<types::AuditInterface>> NewAuditSdk(const types::BatchConfig& config, ErrorHandler handler,
                                                            SdkOptions options) {
  auto errors = std::make_shared<ErrorQueue>(1);
  // A positive limit in the config wins over the one in the options; zero or less leaves the
  // options' limit in force.
  if (config.MaxBatchBytes > 0) options.grpc.max_batch_bytes = config.MaxBatchBytes;
  auto sender = NewAuditGrpc(config.Host, errors, options.grpc);
  if (!sender) return Fail(sender.error());
  // The batching task is already running when this returns, before a handler takes errors.
  auto buffer = NewAuditBuffer(*sender, config, errors, std::move(options.buffer));
  auto client = std::make_shared<AuditClient>(buffer, config.QProduct, std::move(options.token_check));
  // Every report waits for room in the queue, so someone must take them.
  if (!handler) handler = DefaultErrorHandler;
  std::jthread task = handler(errors);
  client->AdoptErrorHandler(errors, std::move(task));
  return std::shared_ptr<types::AuditInterface>(std::move(client));
}

}  // namespace orvane::auditsdk::v1alpha1
