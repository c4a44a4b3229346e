// Retention: the one settings row and the deletion of old records.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/repository/audit_db.h"
#include "internal/repository/audit_db_rows.h"

namespace orvane::repository {
namespace {

const Error& ErrAutoClearNotFound() {
  static const Error e("record not found");
  return e;
}

// Waits `d` unless the context ends first; false when it did.
bool PauseUnlessDone(const Context& ctx, std::chrono::milliseconds d) {
  if (d.count() <= 0) return !ctx.Done();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Context::Clock::now() + d;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  cv.wait_until(lock, ctx.stop_token(), until, [] { return false; });
  return !ctx.Done();
}

std::string_view AuditTableName(domain::AuditTable t) {
  return t == domain::AuditTable::kAudits ? "audits" : "kube_audits";
}

// Sets one period column of the row. The one column is written alone, so
// two setters of different periods never undo each other.
Result<void> SetAuditPeriod(db::DB& db, const Context& ctx, std::string_view column, int64_t days) {
  if (auto refused = domain::RetentionDaysRefusal(days)) return Fail(*refused);
  auto s = db.Session(ctx);
  if (!s) return std::unexpected(s.error());
  const std::string id(domain::kAutoClearAuditId);
  const long long value = days;
  auto n = s->ExecCount("UPDATE auto_clear_audits SET " + std::string(column) + " = :days WHERE id = :id", value, id);
  if (!n) return std::unexpected(n.error());
  if (*n > 0) return Ok();
  // MySQL counts only changed rows: 0 is also the answer for a period set
  // to the value it had.
  sql::Args args;
  auto exists = audit_db::QueryNumber(*s, "SELECT COUNT(*) FROM auto_clear_audits WHERE id = " + args.Add(id), args);
  if (!exists) return std::unexpected(exists.error());
  if (*exists == 0) return Fail(ErrAutoClearNotFound());
  return Ok();
}

}  // namespace

Result<void> AuditCommonDBRepository::ClearAuditsNow(const Context& ctx, int64_t days, domain::AuditTable table) {
  if (auto refused = domain::RetentionDaysRefusal(days)) return Fail(*refused);
  const types::Time cutoff = audit_db::DaysAgo(days);
  const std::string name(AuditTableName(table));
  const size_t chunk = std::max<size_t>(1, pacing_.chunk);
  // Ids are read a chunk at a time, oldest id first, so memory stays bounded
  // however many rows are due; rows inserted meanwhile are newer than the
  // cut-off and never picked up.
  for (size_t round = 0;; ++round) {
    auto s = db_->Session(ctx);
    if (!s) return std::unexpected(s.error());
    sql::Args args;
    std::string select = "SELECT id FROM " + name + " WHERE created_at < " + args.Add(cutoff);
    select += " ORDER BY id LIMIT " + args.Add(static_cast<long long>(chunk));
    auto ids = audit_db::QueryNumbers(*s, select, args);
    if (!ids) return std::unexpected(ids.error());
    if (ids->empty()) return Ok();
    if (round > 0 && ids->size() == chunk && !PauseUnlessDone(ctx, pacing_.pause)) return Fail(ctx.Err());
    sql::Args del;
    if (auto r = sql::Execute(*s, "DELETE FROM " + name + " WHERE " + audit_db::IdsIn(*ids, del), del); !r) return r;
    if (pacing_.onChunk) pacing_.onChunk(ids->size());
    if (ids->size() < chunk) return Ok();
  }
}

Result<domain::AutoClearAudit> AuditCommonDBRepository::GetAutoClearAuditSetting(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  domain::AutoClearAudit row;
  bool found = false;
  const std::string id(domain::kAutoClearAuditId);
  auto r = s->Run([&](soci::session& sql) {
    std::string got;
    long long kube = 0, orvane = 0;
    soci::statement st = (sql.prepare << "SELECT id, kube, orvane FROM auto_clear_audits WHERE id = :id ORDER BY id",
                          soci::use(id), soci::into(got), soci::into(kube), soci::into(orvane));
    if (st.execute(true)) {
      found = true;
      row = {.Id = got, .Kube = kube, .Orvane = orvane};
    }
  });
  if (!r) return std::unexpected(r.error());
  if (!found) return Fail(ErrAutoClearNotFound());
  return row;
}

Result<void> AuditOrvaneDBRepository::SetAutoClearAuditSetting(const Context& ctx, int64_t days) {
  return SetAuditPeriod(*db_, ctx, "orvane", days);
}

Result<void> AuditOrvaneDBRepository::SetAutoClearKubeAuditSetting(const Context& ctx, int64_t days) {
  return SetAuditPeriod(*db_, ctx, "kube", days);
}

}  // namespace orvane::repository
