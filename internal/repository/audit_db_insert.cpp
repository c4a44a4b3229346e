// The audit server's writes: record batches as multi-row inserts and the
// retention row at start-up.
#include <algorithm>
#include <span>

#include "internal/repository/audit_db.h"
#include "internal/repository/audit_db_rows.h"

namespace orvane::repository {
namespace {

using audit_db::CleanText;

// Rows per insert statement: 12 bound values a row stays far below
// PostgreSQL's limit of 65535 per statement. A longer batch is written as
// several statements in one transaction.
constexpr size_t kAuditInsertChunk = 1000;

// Column widths of the migrations, in characters.
constexpr size_t kAuditNameChars = 255;
constexpr size_t kAuditLongChars = 1024;

template <class Row>
std::string AuditInsertHead(db::Dialect d) {
  std::string head = std::string("INSERT INTO ") + std::string(audit_db::TableOf<Row>()) +
                     " (audit_name, resource_type, resource_name, cluster_name, status, " + audit_db::UserColumn(d) +
                     ", client, ip, ";
  if constexpr (audit_db::kHasProduct<Row>) head += "q_product, ";
  return head + "created_at, detail) VALUES ";
}

template <class Row>
std::string AuditRowValues(const Row& row, sql::Args& args) {
  std::string v = "(";
  v += args.Add(CleanText(row.AuditName, kAuditNameChars)) + ", ";
  v += args.Add(CleanText(row.ResourceType, kAuditNameChars)) + ", ";
  v += args.Add(CleanText(row.ResourceName, kAuditLongChars)) + ", ";
  v += args.Add(CleanText(row.ClusterName, kAuditNameChars)) + ", ";
  v += args.Add(static_cast<long long>(row.Status)) + ", ";
  v += args.Add(CleanText(row.User, kAuditNameChars)) + ", ";
  v += args.Add(CleanText(row.Client, kAuditLongChars)) + ", ";
  v += args.Add(CleanText(row.Ip, kAuditNameChars)) + ", ";
  if constexpr (audit_db::kHasProduct<Row>) v += args.Add(CleanText(row.QProduct, kAuditNameChars)) + ", ";
  v += args.Add(row.CreatedAt.UTC()) + ", ";
  v += args.Add(CleanText(row.Detail, 0)) + ")";
  return v;
}

template <class Row>
Result<void> InsertAuditChunk(db::Session& s, std::span<const Row> rows) {
  sql::Args args;
  std::string text = AuditInsertHead<Row>(s.dialect());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text += ", ";
    text += AuditRowValues(rows[i], args);
  }
  return sql::Execute(s, text, args);
}

template <class Row>
Result<void> BatchInsertAuditRows(db::DB& db, const Context& ctx, const std::vector<Row>& rows) {
  if (rows.empty()) return Ok();
  auto all = [&](db::Session& s) -> Result<void> {
    for (size_t at = 0; at < rows.size(); at += kAuditInsertChunk) {
      const size_t n = std::min(kAuditInsertChunk, rows.size() - at);
      if (auto r = InsertAuditChunk<Row>(s, std::span<const Row>(rows).subspan(at, n)); !r) return r;
    }
    return Ok();
  };
  if (rows.size() <= kAuditInsertChunk) {
    auto s = db.Session(ctx);
    if (!s) return std::unexpected(s.error());
    return all(*s);
  }
  return db.Transaction(ctx, all);
}

}  // namespace

Result<void> AuditServerDBRepository::BatchInsertAudits(const Context& ctx, const std::vector<domain::Audit>& rows) {
  return BatchInsertAuditRows(*db_, ctx, rows);
}

Result<void> AuditServerDBRepository::BatchInsertKubeAudits(const Context& ctx,
                                                            const std::vector<domain::KubeAudit>& rows) {
  return BatchInsertAuditRows(*db_, ctx, rows);
}

Result<void> AuditServerDBRepository::InsureAutoClearAudit(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const std::string id(domain::kAutoClearAuditId);
  const long long kube = domain::kDefaultKubeRetentionDays;
  const long long orvane = domain::kDefaultOrvaneRetentionDays;
  // One statement, so servers starting together insert the row once and
  // none of them fails or overwrites a changed period.
  std::string text = "INSERT INTO auto_clear_audits (id, kube, orvane) VALUES (:id, :kube, :orvane)";
  text += s->dialect() == db::Dialect::kPostgres ? " ON CONFLICT (id) DO NOTHING" : " ON DUPLICATE KEY UPDATE id = id";
  return s->Exec(text, id, kube, orvane);
}

}  // namespace orvane::repository
