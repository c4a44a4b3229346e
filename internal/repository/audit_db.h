// The stores of the audit database: the audit server's batch inserts, the
// retention operations both processes use, and the API server's reads.
// Every call leases one connection bound to the caller's context; the stores
// hold nothing else and may be used by any number of callers at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/domain/audit_store.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

class AuditServerDBRepository : public domain::IAuditServerRepository {
 public:
  explicit AuditServerDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<void> BatchInsertAudits(const Context& ctx, const std::vector<domain::Audit>& rows) override;
  Result<void> BatchInsertKubeAudits(const Context& ctx, const std::vector<domain::KubeAudit>& rows) override;
  Result<void> InsureAutoClearAudit(const Context& ctx) override;

  // What the audit server's clash check reads (audit_db_event_keys.cpp):
  // the keys among `keys` that the table holds, and stored keys under the
  // sender-scoped ids (at least one for each id that has any, unless an id
  // with many keys takes the room of others on MySQL), in no order. An id
  // that holds nothing but lower-case hex digits reads only its own keys.
  Result<std::vector<std::string>> StoredEventKeys(const Context& ctx, domain::AuditTable table,
                                                   const std::vector<std::string>& keys,
                                                   const std::vector<std::string>& scopedIds);

 private:
  db::DBPtr db_;
};

// How a clean-up paces itself: the ids deleted by one statement and the
// pause before each further full chunk, so that a long clean-up leaves the
// table to the inserts in between. `onChunk` (optional) hears the size of
// every chunk once it is deleted.
struct AuditClearPacing {
  size_t chunk = domain::IAuditCommonRepository::kClearChunk;
  std::chrono::milliseconds pause{1000};
  std::function<void(size_t)> onChunk;
};

class AuditCommonDBRepository : public domain::IAuditCommonRepository {
 public:
  explicit AuditCommonDBRepository(db::DBPtr db, AuditClearPacing pacing = {})
      : db_(std::move(db)), pacing_(std::move(pacing)) {}

  // The cut-off is formed in UTC, the zone of created_at. The pause ends
  // early when the context is cancelled, and the run ends with its error.
  Result<void> ClearAuditsNow(const Context& ctx, int64_t days, domain::AuditTable table) override;
  Result<domain::AutoClearAudit> GetAutoClearAuditSetting(const Context& ctx) override;

 private:
  db::DBPtr db_;
  AuditClearPacing pacing_;
};

class AuditOrvaneDBRepository : public domain::IAuditOrvaneRepository {
 public:
  // An export of more than `exportRowLimit` matching rows is refused.
  explicit AuditOrvaneDBRepository(db::DBPtr db, int64_t exportRowLimit = domain::kExportRowLimit)
      : db_(std::move(db)), exportRowLimit_(exportRowLimit) {}

  Result<domain::AuditPage<domain::Audit>> ListAudits(const Context& ctx, const domain::AuditQuery& q,
                                                      int64_t offset, int64_t size) override;
  Result<domain::AuditPage<domain::KubeAudit>> ListKubeAudits(const Context& ctx, const domain::AuditQuery& q,
                                                              int64_t offset, int64_t size) override;
  Result<std::vector<domain::Audit>> ExportAudits(const Context& ctx, const domain::AuditQuery& q) override;
  Result<std::vector<domain::KubeAudit>> ExportKubeAudits(const Context& ctx, const domain::AuditQuery& q) override;
  // Keyset pages on the export's order, one statement and one leased
  // connection per batch.
  Result<void> ExportAuditsInBatches(const Context& ctx, const domain::AuditQuery& q, size_t batch,
                                     const domain::AuditBatchSink<domain::Audit>& sink) override;
  Result<void> ExportKubeAuditsInBatches(const Context& ctx, const domain::AuditQuery& q, size_t batch,
                                         const domain::AuditBatchSink<domain::KubeAudit>& sink) override;
  Result<domain::Audit> GetAuditDetail(const Context& ctx, const std::string& id) override;
  Result<domain::KubeAudit> GetKubeAuditDetail(const Context& ctx, const std::string& id) override;
  Result<std::vector<domain::UserReport>> GetUserReport(const Context& ctx, int64_t start, int64_t end) override;
  Result<std::vector<domain::ResourceReport>> GetResourceReport(const Context& ctx, int64_t start,
                                                                int64_t end) override;
  Result<void> SetAutoClearAuditSetting(const Context& ctx, int64_t days) override;
  Result<void> SetAutoClearKubeAuditSetting(const Context& ctx, int64_t days) override;

 private:
  db::DBPtr db_;
  int64_t exportRowLimit_;
};

}  // namespace orvane::repository
