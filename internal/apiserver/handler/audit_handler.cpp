/*
 * Checks what callers of the audit API send, passes it to the audit query service or to the event
 * recorder, and turns the outcome into protobuf answers or gRPC status errors. A report call first
 * makes sure auditing is on, then parses and range-checks its two bounds, and only then queries; a
 * service error goes out through ServiceError. A page event takes another path: input check,
 * limiter, then recorder. MakeAuditHandler puts the service, recorder, export options and limiter
 * together, and RegisterToServer binds the methods of both API versions to the method table and
 * the gateway.
 */
#include "internal/apiserver/handler/audit_handler.h"

#include <algorithm>
#include <charconv>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "internal/apiserver/handler/audit_export_slots.h"
#include "internal/apiserver/handler/audit_handler_detail.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/infra/config/config.h"
#include "internal/domain/audit_store_tables.h"
#include "internal/infra/db/errors.h"
#include "internal/infra/errs/code_error.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/audit/audit_create.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/metadata.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace audit_detail {

// An error that already carries a code, a translated text or an RPC status passes unchanged, so
// its own code reaches the caller. A plain error becomes InvalidArgument with its text.
Error ServiceError(const Error& err) {
  if (err.As<errs::CodeError>() || err.As<errs::I18nError>() || rpc::StatusOf(err)) return err;
  return rpc::StatusError(rpc::Code::kInvalidArgument, err.text());
}

// The lock timeout is tested before ServiceError gets the error, since there a plain database
// error would go out as InvalidArgument with its raw text instead of the translated message.
Error ClearError(const Error& err) {
  if (db::IsLockTimeout(err)) {
    return errs::NewI18n(errs::ErrType::AuditDeleteLockErr, rpc::Code::kInvalidArgument);
  }
  return ServiceError(err);
}

Error Disabled() { return rpc::StatusError(rpc::Code::kFailedPrecondition, "the audit log is not enabled"); }

namespace {
// Takes the text only when the whole of it is one number that fits 64 bits: "-5" gives -5, while
// "12a" stops before the end and gives none, as do "+5", " 5" and an out-of-range number, which
// std::from_chars rejects.
std::optional<int64_t> Decimal(std::string_view text) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}
}  // namespace

// An empty bound is accepted and reads as 0; other text must be a full decimal number. ExportBound
// differs in refusing the empty text.
Result<int64_t> ListBound(std::string_view text, bool isStart) {
  if (text.empty()) return 0;
  if (auto n = Decimal(text)) return *n;
  return Fail(errs::New("AL003", isStart ? "can not format start time" : "can not format end time"));
}

// The bound is required here: Decimal gives none for an empty text, so the caller is told which
// field failed and sees its text quoted.
Result<int64_t> ExportBound(std::string_view text, std::string_view name) {
  if (auto n = Decimal(text)) return *n;
  return Fail(rpc::StatusError(rpc::Code::kInvalidArgument,
                               gofmt::Sprintf("%s: cannot read %q as a decimal integer", name, text)));
}

Result<void> CheckStorableTime(int64_t value, bool millis, std::string_view name) {
  // 1000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: MariaDB's DATETIME
  // range, inside PostgreSQL's.
  constexpr int64_t kFirstSecond = -30610224000;
  constexpr int64_t kLastSecond = 253402300799;
  const int64_t unit = millis ? 1000 : 1;
  // The upper limit takes in the whole last second: in milliseconds it is 253402300799 * 1000 +
  // 999 = 253402300799999, and in seconds the added part is 0. Both products stay far inside 64
  // bits.
  if (value == 0 || (value >= kFirstSecond * unit && value <= kLastSecond * unit + (unit - 1))) return Ok();
  return Fail(rpc::StatusError(
      rpc::Code::kInvalidArgument,
      gofmt::Sprintf("%s is out of range: a time from the year 1000 to 9999 in %s since 1970-01-01 UTC is expected",
                     name, millis ? "milliseconds" : "seconds")));
}

// Both bounds are in milliseconds. A window of exactly kAuditLimitRangeMs passes, and so does one
// whose end is not after its start, as only the span is judged here. The unsigned difference is
// exact even from the smallest to the largest 64-bit number, where it is 2^64 - 1; a signed
// subtraction would overflow there.
Result<void> CheckWindow(int64_t start, int64_t end) {
  // Computed without overflow: bounds may be any 64-bit numbers.
  if (end > start && static_cast<uint64_t>(end) - static_cast<uint64_t>(start) >
                         static_cast<uint64_t>(domain::kAuditLimitRangeMs)) {
    return Fail(errs::NewI18nWithValue(errs::ErrType::AuditTimeRangeErr, rpc::Code::kInvalidArgument,
                                       {{"Day", std::to_string(domain::kAuditLimitRangeDays)}}));
  }
  return Ok();
}

Result<void> CheckDays(int32_t days) {
  // The result holds a text only when the number of days is refused; that text goes to the caller
  // as it is.
  auto refused = domain::RetentionDaysRefusal(days);
  if (!refused) return Ok();
  return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, *refused));
}

}  // namespace audit_detail

using namespace audit_detail;

// The constructor calls this with the defaults, so exportSlots_ is set from the start. A second
// call starts a new count of running exports. A lease points to its slots object without owning
// it, so that object must outlive each lease taken from it; set the options before exports run.
void AuditHandler::SetExportOptions(const AuditExportOptions& options) {
  exportSlots_ = std::make_shared<AuditExportSlots>(options.maxConcurrent, options.wait);
  exportTempDir_ = options.tempDir;
}

Result<void> AuditHandler::Enabled() const {
  if (!AuditService) return Fail(Disabled());
  return Ok();
}

Result<void> AuditHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) return Fail("audit handler: the method table and the gateway are needed");
  // Throws std::bad_weak_ptr when no shared_ptr owns the handler, so it cannot be called on a
  // handler on the stack or from the constructor.
  auto self = shared_from_this();
  using H = AuditHandler;
  {
    MethodBinder<H> bind(*opts.Methods, kAuditV1ServiceName, self);
    // The list is built in full before the loop looks at it, so each bind has run by the time the
    // first failure is returned, and nothing here takes the others back.
    for (auto r : {
             bind("GetAutoClearAuditTime", &H::GetAutoClearAuditTime),
             bind("GetLimitRangeTime", &H::GetLimitRangeTime),
             bind("ExternalAudit", &H::ExternalAudit),
             bind("GetAuditUserReport", &H::GetAuditUserReport),
             bind("GetAuditResourceReport", &H::GetAuditResourceReport),
         }) {
      if (!r) return r;
    }
  }
  {
    MethodBinder<H> bind(*opts.Methods, kAuditV3ServiceName, self);
    for (auto r : {
             bind("ListAudits", &H::ListAudits),
             bind("GetAuditDetail", &H::GetAuditDetail),
             bind("ListKubeAudits", &H::ListKubeAudits),
             bind("GetKubeAuditDetail", &H::GetKubeAuditDetail),
             bind("ExportKubeAudits", &H::ExportKubeAudits),
             bind("ExportAudits", &H::ExportAudits),
             bind("ClearKubeAuditsNow", &H::ClearKubeAuditsNow),
             bind("SetAutoClearKubeAuditSetting", &H::SetAutoClearKubeAuditSetting),
             bind("ClearAuditsNow", &H::ClearAuditsNow),
             bind("SetAutoClearAuditSetting", &H::SetAutoClearAuditSetting),
             bind("GetExportURI", &H::GetExportURI),
         }) {
      if (!r) return r;
    }
  }
  // A query parameter that names no field of the request is ignored, as on
  // every other route: front ends add their own (a cache-buster "_=1").
  auto v1 = opts.GatewayMux->RegisterFromEndpoint(kAuditV1ServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
  // Both services are registered with the gateway before either result is looked at; when both
  // fail, the error of v1alpha1 is the one returned.
  auto v3 = opts.GatewayMux->RegisterFromEndpoint(kAuditV3ServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
  if (!v1) return v1;
  return v3;
}

Result<auditv1pb::GetAutoClearAuditTimeResponse> AuditHandler::GetAutoClearAuditTime(
    const Context& ctx, const auditv1pb::GetAutoClearAuditTimeRequest&) {
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto row = AuditService->GetAutoClearAuditSetting(ctx);
  if (!row) return Fail(ServiceError(row.error()));
  auditv1pb::GetAutoClearAuditTimeResponse out;
  out.set_kube_days(static_cast<int32_t>(row->Kube));
  out.set_orvane_days(static_cast<int32_t>(row->Orvane));
  return out;
}

Result<auditv1pb::GetLimitRangeTimeResponse> AuditHandler::GetLimitRangeTime(const Context&,
                                                                            const auditv1pb::GetLimitRangeTimeRequest&) {
  auditv1pb::GetLimitRangeTimeResponse out;
  // The same number of days that CheckWindow names when it refuses a window. It is a constant, so
  // no service is needed to answer.
  out.set_day(domain::kAuditLimitRangeDays);
  return out;
}

namespace {
// The client address a record of this call carries: "x-real-ip", which the
// server sets for every call (from the connection's peer, or what a listed
// proxy forwarded), never what a caller chose.
std::string ExternalAuditCallerAddress(const Context& ctx) {
  // Without incoming metadata the address is empty, so such calls all reach the limiter under the
  // same empty key.
  const IncomingMetadata* in = ctx.Value<IncomingMetadata>();
  return in == nullptr ? std::string() : in->md.First("x-real-ip");
}

Result<void> CheckExternalAuditInput(const auditv1pb::ExternalAuditRequest& req) {
  const std::string& name = req.resourcename();
  if (name.size() > kExternalAuditMaxNameBytes) {
    return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "resourceName is longer than " +
                                                                  std::to_string(kExternalAuditMaxNameBytes) + " bytes"));
  }
  // The cast matters where char is signed: the UTF-8 byte 0xE4 would compare as -28, below 0x20,
  // and names outside ASCII would be refused. The length check before it bounds this scan.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "resourceName holds a control character"));
  }
  // 0 passes because ExternalAudit reads it as 200.
  if (req.code() < 0 || req.code() > 999) {
    return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "code is not an HTTP status"));
  }
  return Ok();
}
}  // namespace

Result<auditv1pb::ExternalAuditResponse> AuditHandler::ExternalAudit(const Context& ctx,
                                                                    const auditv1pb::ExternalAuditRequest& req) {
  if (auto on = Enabled(); !on) return Fail(on.error());
  if (auto ok = CheckExternalAuditInput(req); !ok) return Fail(ok.error());
  // Asked only after the input check, so a malformed request does not count against its address.
  if (publicLimiter_ && !publicLimiter_->Allow(ExternalAuditCallerAddress(ctx))) {
    return Fail(rpc::StatusError(rpc::Code::kResourceExhausted,
                                 "too many audit records from this address; try again later"));
  }
  const auto info = domain::ExternalAuditType(static_cast<int32_t>(req.externaltype()));
  // A proto3 number left unset reads as 0, so a request that names no code is recorded as a
  // success.
  const int32_t code = req.code() == 0 ? 200 : req.code();
  // With no recorder the call still succeeds and records nothing.
  if (record_) {
    auto r = record_(ctx, "keycloak", std::string(info.Verb), code, types::Time::Now(), req.resourcename(),
                     std::string(info.ResourceType));
    if (!r) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, r.error().text()));
  }
  return auditv1pb::ExternalAuditResponse();
}

namespace {
// Serves both report requests, which have the same start and end texts. The bounds are in seconds,
// unlike the milliseconds CheckWindow takes, and a fault in start is reported before one in end.
template <class Req>
Result<std::pair<int64_t, int64_t>> ReportWindow(const Req& req) {
  auto start = ListBound(req.start(), true);
  if (!start) return std::unexpected(start.error());
  auto end = ListBound(req.end(), false);
  if (!end) return std::unexpected(end.error());
  if (auto ok = CheckStorableTime(*start, false, "start"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckStorableTime(*end, false, "end"); !ok) return std::unexpected(ok.error());
  return std::make_pair(*start, *end);
}
}  // namespace

Result<auditv1pb::GetAuditUserReportResponse> AuditHandler::GetAuditUserReport(
    const Context& ctx, const auditv1pb::GetAuditUserReportRequest& req) {
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto window = ReportWindow(req);
  if (!window) return Fail(window.error());
  auto rows = AuditService->GetUserReport(ctx, window->first, window->second);
  if (!rows) return Fail(ServiceError(rows.error()));
  auditv1pb::GetAuditUserReportResponse out;
  for (const auto& r : *rows) {
    auto* item = out.add_items();
    item->set_username(r.UserName);
    item->set_totalcount(static_cast<int32_t>(r.TotalCount));
    item->set_successcount(static_cast<int32_t>(r.SuccessCount));
    item->set_failedcount(static_cast<int32_t>(r.FailedCount));
  }
  return out;
}

Result<auditv1pb::GetAuditResourceReportResponse> AuditHandler::GetAuditResourceReport(
    const Context& ctx, const auditv1pb::GetAuditResourceReportRequest& req) {
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto window = ReportWindow(req);
  if (!window) return Fail(window.error());
  auto rows = AuditService->GetResourceReport(ctx, window->first, window->second);
  if (!rows) return Fail(ServiceError(rows.error()));
  auditv1pb::GetAuditResourceReportResponse out;
  for (const auto& r : *rows) {
    auto* item = out.add_items();
    item->set_resourcetype(r.ResourceType);
    item->set_eventname(r.AuditName);
    item->set_count(static_cast<int32_t>(r.Count));
  }
  return out;
}

AuditRecordFunc AuditClientRecorder(std::shared_ptr<auditsdk::v1alpha1::types::AuditInterface> client) {
  if (!client) return nullptr;
  // The recorder holds its own reference to the client, which therefore lives as long as any copy
  // of the recorder.
  return [client](const Context& ctx, const std::string& requestUri, const std::string& verb, int32_t code,
                  types::Time received, const std::string& resourceName, const std::string& resourceType) -> Result<void> {
    // Seconds and the nanoseconds within the second are joined into one count: 1 s and 500000000
    // ns give 1500000000.
    const auto receivedAt = auditsdk::v1alpha1::types::Timestamp::FromUnixNano(
        received.UnixSeconds() * 1'000'000'000 + received.Nanosecond());
    return audit::CreateAudit(ctx, *client, requestUri, verb, code, receivedAt, resourceName, resourceType);
  };
}

std::shared_ptr<IHandler> MakeAuditHandler(std::shared_ptr<domain::IAuditQueryService> audits,
                                           std::shared_ptr<auditsdk::v1alpha1::types::AuditInterface> client,
                                           const config::AuditExports& exports) {
  auto h = std::make_shared<AuditHandler>(std::move(audits), AuditClientRecorder(std::move(client)));
  AuditExportOptions options;
  // A limit of 0 or less keeps the default of 2. For the wait below, 0 is a real setting: an
  // export that finds all turns taken is then refused at once; only a negative wait keeps the
  // default of 10 seconds.
  if (exports.maxConcurrentExports > 0) options.maxConcurrent = static_cast<size_t>(exports.maxConcurrentExports);
  if (exports.exportWaitSeconds >= 0) options.wait = std::chrono::seconds(exports.exportWaitSeconds);
  options.tempDir = exports.exportTempDir;
  h->SetExportOptions(options);
  // The external-audit route's anonymous callers, held to the deployment's limits.
  h->SetPublicLimiter(std::make_shared<PublicAuditLimiter>(PublicAuditLimitsFromEnv()));
  return h;
}

}  // namespace orvane::apiserver::handler
