// The audit server's writes: record batches (COPY on PostgreSQL, multi-row
// inserts on MySQL), one row per event id, and the retention row at start-up.
#include <algorithm>
#include <optional>
#include <span>
#include <type_traits>

#include "internal/repository/audit_db.h"
#include "internal/repository/audit_db_rows.h"
#include "internal/repository/audit_db_write.h"

namespace orvane::repository {
namespace audit_db {
namespace {

template <class Row>
Result<void> InsertAuditChunk(db::Session& s, std::span<const Row> rows) {
  sql::Args args;
  std::string text =
      std::string("INSERT INTO ") + std::string(TableOf<Row>()) + " (" + InsertColumns<Row>(s.dialect()) + ") VALUES ";
  text.reserve(text.size() + rows.size() * 80);
  for (size_t i = 0; i < rows.size(); ++i) {
    text += i == 0 ? "(" : ", (";
    bool first = true;
    ForEachStoredValue(rows[i], [&](auto&& value) {
      if (!first) text += ", ";
      first = false;
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::string>>) {
        text += value ? args.Add(std::move(*value)) : std::string("NULL");
      } else {
        text += args.Add(std::forward<decltype(value)>(value));
      }
    });
    text += ')';
  }
  // A row whose event id is stored already is a repeat of it: left as it is.
  text += s.dialect() == db::Dialect::kPostgres ? " ON CONFLICT (event_id) DO NOTHING"
                                                : " ON DUPLICATE KEY UPDATE event_id = event_id";
  return sql::Execute(s, text, args);
}

}  // namespace

template <class Row>
Result<void> InsertAuditStatements(db::Session& s, std::span<const Row> rows, size_t rowsPerStatement) {
  const size_t chunk = std::max<size_t>(rowsPerStatement, 1);
  for (size_t at = 0; at < rows.size(); at += chunk) {
    const size_t n = std::min(chunk, rows.size() - at);
    if (auto r = InsertAuditChunk<Row>(s, rows.subspan(at, n)); !r) return r;
  }
  return Ok();
}

template Result<void> InsertAuditStatements<domain::Audit>(db::Session&, std::span<const domain::Audit>, size_t);
template Result<void> InsertAuditStatements<domain::KubeAudit>(db::Session&, std::span<const domain::KubeAudit>,
                                                               size_t);

}  // namespace audit_db

namespace {

template <class Row>
Result<void> BatchInsertAuditRows(db::DB& db, const Context& ctx, const std::vector<Row>& rows) {
  if (rows.empty()) return Ok();
  const std::span<const Row> all(rows);
  if (db.dialect() == db::Dialect::kPostgres || rows.size() <= audit_db::kAuditInsertChunk) {
    auto s = db.Session(ctx);
    if (!s) return std::unexpected(s.error());
    // One COPY, or one INSERT, is a single statement: whole or nothing.
    if (db.dialect() == db::Dialect::kPostgres) return audit_db::CopyAuditRows(*s, all);
    return audit_db::InsertAuditStatements(*s, all);
  }
  return db.Transaction(ctx, [&](db::Session& s) { return audit_db::InsertAuditStatements(s, all); });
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
