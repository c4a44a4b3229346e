#include "internal/auditserver/intake_store_db.h"

#include "internal/repository/audit_db.h"

namespace orvane::auditserver {
namespace {

template <class Row>
Row ToRecord(const AuditRow& r) {
  Row row;
  row.AuditName = r.AuditName;
  row.ResourceType = r.ResourceType;
  row.ResourceName = r.ResourceName;
  row.ClusterName = r.ClusterName;
  row.Status = r.Status;
  row.User = r.User;
  row.Client = r.Client;
  row.Ip = r.Ip;
  if constexpr (requires { row.QProduct; }) row.QProduct = r.QProduct;
  row.CreatedAt = types::Time::Unix(r.CreatedAtUnix, 0, types::Time::Zone::kUTC);
  row.Detail = r.Detail;
  return row;
}

template <class Row>
std::vector<Row> ToRecords(const std::vector<AuditRow>& rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ToRecord<Row>(r));
  return out;
}

class DbIntakeStore final : public IntakeStore {
 public:
  DbIntakeStore(db::DBPtr db, std::shared_ptr<domain::ClusterMemRepository> clusters)
      : db_(db), server_(db), common_(db), clusters_(std::move(clusters)) {}

  Result<void> BatchInsertAudits(const Context& ctx, const std::vector<AuditRow>& rows) override {
    return server_.BatchInsertAudits(ctx, ToRecords<domain::Audit>(rows));
  }
  Result<void> BatchInsertKubeAudits(const Context& ctx, const std::vector<AuditRow>& rows) override {
    return server_.BatchInsertKubeAudits(ctx, ToRecords<domain::KubeAudit>(rows));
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
