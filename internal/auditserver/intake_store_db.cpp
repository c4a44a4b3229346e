#include "internal/auditserver/intake_store_db.h"

#include <span>
#include <string_view>

#include "internal/auditserver/event_clashes.h"
#include "internal/auditserver/event_rows.h"
#include "internal/auditserver/merged_writer.h"
#include "internal/infra/log/log.h"
#include "internal/repository/audit_db.h"
#include "internal/repository/audit_db_write.h"

namespace orvane::auditserver {
namespace {

template <class Row>
Row ToRecord(AuditRow&& r) {
  Row row;
  row.AuditName = std::move(r.AuditName);
  row.ResourceType = std::move(r.ResourceType);
  row.ResourceName = std::move(r.ResourceName);
  row.ClusterName = std::move(r.ClusterName);
  row.Status = r.Status;
  row.User = std::move(r.User);
  row.Client = std::move(r.Client);
  row.Ip = std::move(r.Ip);
  if constexpr (requires { row.QProduct; }) row.QProduct = std::move(r.QProduct);
  row.CreatedAt = types::Time::Unix(r.CreatedAtUnix, 0, types::Time::Zone::kUTC);
  row.Detail = std::move(r.Detail);
  row.EventId = std::move(r.EventId);
  return row;
}

template <class Row>
std::vector<Row> ToRecords(std::vector<AuditRow>&& rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(ToRecord<Row>(std::move(r)));
  return out;
}

// One COPY of the pieces (batches in COPY's text format) on a session of its own.
template <class Row>
MergedWriter::WriteFn CopyPieces(const db::DBPtr& db) {
  return [db](const Context& ctx, std::span<const std::string_view> pieces) -> Result<void> {
    auto s = db->Session(ctx);
    if (!s) return std::unexpected(s.error());
    return repository::audit_db::CopyEncodedAuditRows<Row>(*s, pieces);
  };
}

// Clashes of one batch logged one by one; further ones are only counted.
constexpr size_t kClashesLogged = 10;

std::string_view TableName(domain::AuditTable t) { return t == domain::AuditTable::kAudits ? "audits" : "kube_audits"; }

class DbIntakeStore final : public IntakeStore {
 public:
  DbIntakeStore(db::DBPtr db, std::shared_ptr<domain::ClusterMemRepository> clusters)
      : db_(db),
        server_(db),
        common_(db),
        clusters_(std::move(clusters)),
        audits_(CopyPieces<domain::Audit>(db)),
        kube_audits_(CopyPieces<domain::KubeAudit>(db)) {}

  Result<void> BatchInsertAudits(const Context& ctx, std::vector<AuditRow> rows) override {
    const auto clashes = Clashes(ctx, domain::AuditTable::kAudits, rows);
    auto stored = Store(ctx, ToRecords<domain::Audit>(std::move(rows)), audits_,
                        [&](const std::vector<domain::Audit>& r) { return server_.BatchInsertAudits(ctx, r); });
    if (stored) LogClashes(domain::AuditTable::kAudits, clashes);
    return stored;
  }
  Result<void> BatchInsertKubeAudits(const Context& ctx, std::vector<AuditRow> rows) override {
    const auto clashes = Clashes(ctx, domain::AuditTable::kKubeAudits, rows);
    auto stored = Store(ctx, ToRecords<domain::KubeAudit>(std::move(rows)), kube_audits_,
                        [&](const std::vector<domain::KubeAudit>& r) { return server_.BatchInsertKubeAudits(ctx, r); });
    if (stored) LogClashes(domain::AuditTable::kKubeAudits, clashes);
    return stored;
  }
  std::string GetClusterName(const std::string& kubeSystemId) override {
    return clusters_ ? clusters_->GetClusterName(kubeSystemId) : domain::kUnknownClusterName;
  }
  Result<void> InsureAutoClearAudit(const Context& ctx) override { return server_.InsureAutoClearAudit(ctx); }
  Result<RetentionDays> GetAutoClearAuditSetting(const Context& ctx) override {
    auto row = common_.GetAutoClearAuditSetting(ctx);
    if (!row) return Fail(row.error());
    return RetentionDays{row->Kube, row->Orvane};
  }
  Result<void> ClearAuditsNow(const Context& ctx, int64_t days) override {
    return common_.ClearAuditsNow(ctx, days, domain::AuditTable::kAudits);
  }
  Result<void> ClearKubeAuditsNow(const Context& ctx, int64_t days) override {
    return common_.ClearAuditsNow(ctx, days, domain::AuditTable::kKubeAudits);
  }
  Result<void> Close() override {
    db_->Close();
    return Ok();
  }

 private:
  // The rows' keys that clash with a stored event or an earlier row. Read
  // before the batch is stored; a batch stored at the same time under the
  // same id goes unnoticed, which costs a log line, never a record.
  std::vector<std::string> Clashes(const Context& ctx, domain::AuditTable table, const std::vector<AuditRow>& rows) {
    const ClashLookup lookup = ClashLookupOf(rows);
    if (lookup.keys.empty()) return {};
    auto stored = server_.StoredEventKeys(ctx, table, lookup.keys, lookup.scoped_ids);
    if (!stored) {
      // The batch is stored all the same (or fails on its own).
      log::Warnw("the stored audit event keys could not be read, clashes of the batch go unlogged", "table",
                 TableName(table), "error", stored.error());
      return {};
    }
    return ClashingKeys(rows, *stored);
  }

  // Once per clash, when its event was stored; neither the sender's id nor
  // anything else of the event is logged, only its keys, by which the
  // events under the id are found in the table (event_id LIKE '<scopedId>%').
  static void LogClashes(domain::AuditTable table, const std::vector<std::string>& clashes) {
    for (size_t i = 0; i < clashes.size() && i < kClashesLogged; ++i) {
      log::Warnw("audit event id clash: another event under a stored sender and id, stored as an event of its own",
                 "table", TableName(table), "scopedId", clashes[i].substr(0, kScopedIdChars), "key", clashes[i]);
    }
    if (clashes.size() > kClashesLogged) {
      log::Warnw("audit event id clashes in one batch", "table", TableName(table), "clashes", clashes.size());
    }
  }

  // On PostgreSQL the records are put in COPY's text format here, on the
  // calling thread, and the batch joins the table's merged writes; on MySQL
  // the store's own batch write takes them.
  template <class Row, class Insert>
  Result<void> Store(const Context& ctx, const std::vector<Row>& records, MergedWriter& merged, Insert&& insert) {
    if (db_->dialect() != db::Dialect::kPostgres) return insert(records);
    if (records.empty()) return Ok();
    std::string text;
    text.reserve(records.size() * kCopyRowBytesGuess);
    repository::audit_db::AppendCopyRows<Row>(text, records);
    return merged.Write(ctx, text);
  }

  // Room taken for each row's COPY text up front: about a usual record's.
  static constexpr size_t kCopyRowBytesGuess = 1024;

  db::DBPtr db_;
  repository::AuditServerDBRepository server_;
  repository::AuditCommonDBRepository common_;
  std::shared_ptr<domain::ClusterMemRepository> clusters_;
  MergedWriter audits_;
  MergedWriter kube_audits_;
};

}  // namespace

std::shared_ptr<IntakeStore> NewDbIntakeStore(db::DBPtr db, std::shared_ptr<domain::ClusterMemRepository> clusters) {
  return std::make_shared<DbIntakeStore>(std::move(db), std::move(clusters));
}

}  // namespace orvane::auditserver
