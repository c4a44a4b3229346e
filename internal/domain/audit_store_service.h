// The API server's service over the audit database: the reads of the record
// tables with the product codes of platform records shown as localized
// product names, and the retention settings and clean-ups.
#pragma once

#include <memory>

#include "internal/domain/audit_store.h"

namespace orvane::domain {

class IAuditQueryService {
 public:
  virtual ~IAuditQueryService() = default;

  // Pages and exports as the repository gives them; platform rows carry the
  // localized name of their product module in QProduct ("-" when the
  // navigation has none for the caller's language, "en-US" when the caller
  // names none).
  virtual Result<AuditPage<Audit>> ListAudits(const Context& ctx, const AuditQuery& q, int64_t offset,
                                              int64_t size) = 0;
  virtual Result<AuditPage<KubeAudit>> ListKubeAudits(const Context& ctx, const AuditQuery& q, int64_t offset,
                                                      int64_t size) = 0;
  virtual Result<std::vector<Audit>> ExportAudits(const Context& ctx, const AuditQuery& q) = 0;
  virtual Result<std::vector<KubeAudit>> ExportKubeAudits(const Context& ctx, const AuditQuery& q) = 0;
  // The same rows handed to `sink` in batches of at most `batch` as they are
  // read (see IAuditOrvaneRepository). A service that cannot read in batches
  // hands over the whole export at once.
  virtual Result<void> ExportAuditsInBatches(const Context& ctx, const AuditQuery& q, size_t batch,
                                             const AuditBatchSink<Audit>& sink) {
    (void)batch;
    return HandOverWhole(ExportAudits(ctx, q), sink);
  }
  virtual Result<void> ExportKubeAuditsInBatches(const Context& ctx, const AuditQuery& q, size_t batch,
                                                 const AuditBatchSink<KubeAudit>& sink) {
    (void)batch;
    return HandOverWhole(ExportKubeAudits(ctx, q), sink);
  }
  virtual Result<Audit> GetAuditDetail(const Context& ctx, const std::string& id) = 0;
  virtual Result<KubeAudit> GetKubeAuditDetail(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<UserReport>> GetUserReport(const Context& ctx, int64_t start, int64_t end) = 0;
  virtual Result<std::vector<ResourceReport>> GetResourceReport(const Context& ctx, int64_t start, int64_t end) = 0;

  virtual Result<AutoClearAudit> GetAutoClearAuditSetting(const Context& ctx) = 0;
  virtual Result<void> SetAutoClearAuditSetting(const Context& ctx, int64_t days) = 0;
  virtual Result<void> SetAutoClearKubeAuditSetting(const Context& ctx, int64_t days) = 0;
  // Deletes the platform (Kubernetes) records older than `days` days now;
  // 0 days or less is refused.
  virtual Result<void> ClearAuditsNow(const Context& ctx, int64_t days) = 0;
  virtual Result<void> ClearKubeAuditsNow(const Context& ctx, int64_t days) = 0;
};

}  // namespace orvane::domain
