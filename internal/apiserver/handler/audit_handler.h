// The audit log API in both versions: v1alpha1.audit.Audit (retention
// periods, query window, reports, identity-server page events) and
// v1alpha3.audit.Audit (lists, records, CSV and XLSX exports, clean-ups and
// retention settings). The REST routes are bound through the in-process
// path, so REST calls pass the gRPC interceptors as direct calls do.
//
// Beyond the schemas' rules the handler refuses: v1alpha3 query parameters
// that name no field (the gateway checks them), pages of more than
// kAuditMaxPageSize records, and retention periods or clean-ups of 0 days
// or less. Without an audit database (auditing off) every method but the
// limit-range lookup answers FailedPrecondition.
//
// The external-audit route is open to anonymous callers (the identity
// server's pages), so it bounds what they send: a resource name of at most
// kExternalAuditMaxNameBytes without control characters and a code of three
// digits at most, else InvalidArgument (400); and, with a limiter, records
// per client address and in all, else ResourceExhausted (429). Nothing
// refused is recorded. What is taken is cut to the columns by the client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/protogen/v1alpha1/audit/audit.pb.h"
#include "api/protogen/v1alpha3/audit/audit.pb.h"
#include "google/api/httpbody.pb.h"
#include "internal/apiserver/handler/audit_public_limit.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/audit_store_service.h"
#include "internal/infra/types/time.h"

namespace orvane::auditsdk::v1alpha1::types {
class AuditInterface;
}  // namespace orvane::auditsdk::v1alpha1::types

namespace orvane::apiserver::handler {

namespace auditv1pb = ::v1alpha1::audit;
namespace auditv3pb = ::v1alpha3::audit;

inline constexpr std::string_view kAuditV1ServiceName = "v1alpha1.audit.Audit";
inline constexpr std::string_view kAuditV3ServiceName = "v1alpha3.audit.Audit";
// The largest page a list answers.
inline constexpr int32_t kAuditMaxPageSize = 1000;
// The largest export file a direct gRPC call gets in its one answer: below
// the 100 MiB a gRPC message may carry, so that a file too large is refused
// with a clear text rather than lost in the transport. REST exports stream
// and have no such bound.
inline constexpr size_t kAuditMaxExportBytes = size_t{96} << 20;

// Exports running at once, and how long one more waits for a turn before it
// is answered ResourceExhausted (429).
struct AuditExportOptions {
  size_t maxConcurrent = 2;
  std::chrono::milliseconds wait{std::chrono::seconds(10)};
  // Where workbooks are written before they are sent; empty: the system's
  // temporary directory.
  std::string tempDir;
};

class AuditExportSlots;
// The longest resource name the external-audit route takes; it is stored
// cut to its column.
inline constexpr size_t kExternalAuditMaxNameBytes = size_t{128} << 10;

// Records one platform audit event of the calling request: request URI,
// verb, HTTP status, receive time, resource name and resource type. The
// audit client completes it from the call's metadata or drops it.
using AuditRecordFunc = std::function<Result<void>(const Context&, const std::string& requestUri,
                                                   const std::string& verb, int32_t code, types::Time received,
                                                   const std::string& resourceName, const std::string& resourceType)>;

namespace auditsdk_types = ::orvane::auditsdk::v1alpha1::types;

// Records through the audit client as the platform's own events: kind,
// version, level and stage set, the user, addresses and client left to the
// client library. Null for a null client.
AuditRecordFunc AuditClientRecorder(std::shared_ptr<auditsdk_types::AuditInterface> client);

class AuditHandler : public IHandler, public std::enable_shared_from_this<AuditHandler> {
 public:
  // A null service stands for auditing off; a null recorder records no
  // page events.
  AuditHandler(std::shared_ptr<domain::IAuditQueryService> service, AuditRecordFunc record,
               size_t exportByteLimit = kAuditMaxExportBytes)
      : AuditService(std::move(service)), record_(std::move(record)), exportByteLimit_(exportByteLimit) {
    SetExportOptions({});
  }

  void SetExportOptions(const AuditExportOptions& options);

  // Holds the records of anonymous callers to `limiter`; none: no limit.
  void SetPublicLimiter(std::shared_ptr<PublicAuditLimiter> limiter) { publicLimiter_ = std::move(limiter); }

  // Adds both services' methods to the method table and binds their REST
  // routes through the in-process path. Must be held by a shared_ptr.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // v1alpha1
  Result<auditv1pb::GetAutoClearAuditTimeResponse> GetAutoClearAuditTime(
      const Context& ctx, const auditv1pb::GetAutoClearAuditTimeRequest& req);
  Result<auditv1pb::GetLimitRangeTimeResponse> GetLimitRangeTime(const Context& ctx,
                                                                 const auditv1pb::GetLimitRangeTimeRequest& req);
  Result<auditv1pb::ExternalAuditResponse> ExternalAudit(const Context& ctx, const auditv1pb::ExternalAuditRequest& req);
  Result<auditv1pb::GetAuditUserReportResponse> GetAuditUserReport(const Context& ctx,
                                                                   const auditv1pb::GetAuditUserReportRequest& req);
  Result<auditv1pb::GetAuditResourceReportResponse> GetAuditResourceReport(
      const Context& ctx, const auditv1pb::GetAuditResourceReportRequest& req);

  // v1alpha3
  Result<auditv3pb::ListAuditsResponse> ListAudits(const Context& ctx, const auditv3pb::ListAuditsRequest& req);
  Result<auditv3pb::GetAuditDetailResponse> GetAuditDetail(const Context& ctx,
                                                           const auditv3pb::GetAuditDetailRequest& req);
  Result<auditv3pb::ListKubeAuditsResponse> ListKubeAudits(const Context& ctx,
                                                           const auditv3pb::ListKubeAuditsRequest& req);
  Result<auditv3pb::GetKubeAuditDetailResponse> GetKubeAuditDetail(const Context& ctx,
                                                                   const auditv3pb::GetKubeAuditDetailRequest& req);
  Result<google::api::HttpBody> ExportKubeAudits(const Context& ctx, const auditv3pb::ExportKubeAuditsRequest& req);
  Result<google::api::HttpBody> ExportAudits(const Context& ctx, const auditv3pb::ExportAuditsRequest& req);
  Result<auditv3pb::ClearKubeAuditsNowResponse> ClearKubeAuditsNow(const Context& ctx,
                                                                   const auditv3pb::ClearKubeAuditsNowRequest& req);
  Result<auditv3pb::SetAutoClearKubeAuditSettingResponse> SetAutoClearKubeAuditSetting(
      const Context& ctx, const auditv3pb::SetAutoClearKubeAuditSettingRequest& req);
  Result<auditv3pb::ClearAuditsNowResponse> ClearAuditsNow(const Context& ctx,
                                                           const auditv3pb::ClearAuditsNowRequest& req);
  Result<auditv3pb::SetAutoClearAuditSettingResponse> SetAutoClearAuditSetting(
      const Context& ctx, const auditv3pb::SetAutoClearAuditSettingRequest& req);
  Result<auditv3pb::GetExportURIResponse> GetExportURI(const Context& ctx, const auditv3pb::GetExportURIRequest& req);

  const std::shared_ptr<domain::IAuditQueryService> AuditService;

 private:
  Result<void> Enabled() const;
  AuditRecordFunc record_;
  size_t exportByteLimit_;
  std::shared_ptr<AuditExportSlots> exportSlots_;
  std::string exportTempDir_;
  std::shared_ptr<PublicAuditLimiter> publicLimiter_;
};

}  // namespace orvane::apiserver::handler
