#include "internal/auditserver/intake_store_db.h"

#include "internal/repository/audit_db.h"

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
  return row;
}

template <class Row>
std::vector<Row> ToRecords(std::vector<AuditRow>&& rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(ToRecord<Row>(std::move(r)));
  return out;
}

class DbIntakeStore final : public IntakeStore {
 public:
  DbIntakeStore(db::DBPtr db, std::shared_ptr<domain::ClusterMemRepository> clusters)
      : db_(db), server_(db), common_(db), clusters_(std::move(clusters)) {}

  Result<void> BatchInsertAudits(const Context& ctx, std::vector<AuditRow> rows) override {
    return server_.BatchInsertAudits(ctx, ToRecords<domain::Audit>(std::move(rows)));
  }
  Result<void> BatchInsertKubeAudits(const Context& ctx, std::vector<AuditRow> rows) override {
    return server_.BatchInsertKubeAudits(ctx, ToRecords<domain::KubeAudit>(std::move(rows)));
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
  db::DBPtr db_;
  repository::AuditServerDBRepository server_;
  repository::AuditCommonDBRepository common_;
  std::shared_ptr<domain::ClusterMemRepository> clusters_;
};

}  // namespace

std::shared_ptr<IntakeStore> NewDbIntakeStore(db::DBPtr db, std::shared_ptr<domain::ClusterMemRepository> clusters) {
  return std::make_shared<DbIntakeStore>(std::move(db), std::move(clusters));
}

}  // namespace orvane::auditserver
