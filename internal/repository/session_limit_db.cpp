/*
 * Reads and updates the one session_limits row through short SQL statements, each run on a session
 * taken from db_ for that call. InsureSessionLimit has to run first on an empty table: the setters
 * are plain UPDATEs that succeed without storing anything when the row is missing, and
 * GetSessionLimit then reports not found. The two number setters share setLimit, while the time
 * setter picks its statement by which bounds are present.
 */
#include "internal/repository/session_limit_db.h"

#include "internal/infra/db/soci_types.h"

namespace orvane::repository {
namespace {

// Lives as long as the program, which matters because soci::use binds a reference, not a copy.
const std::string kSessionLimitRowID(domain::kSessionLimitID);

// Inserts the default row unless the id is taken; an existing row, however
// it differs from the defaults, stays as it is.
std::string InsertSessionLimitIfAbsent(db::Dialect d) {
  const std::string insert =
      "INSERT INTO session_limits (id, user_limit, system_limit, start_limit, end_limit, user_limit_enabled, "
      "system_limit_enabled, time_limit_enabled) VALUES (:id, :user_limit, :system_limit, :start_limit, :end_limit, "
      ":user_limit_enabled, :system_limit_enabled, :time_limit_enabled)";
  if (d == db::Dialect::kPostgres) return insert + " ON CONFLICT (id) DO NOTHING";
  // Assigning id to itself changes nothing, yet turns the duplicate key from an error into a
  // success.
  return insert + " ON DUPLICATE KEY UPDATE id = id";
}

// The first and last instants both engines store and read back
// (1000-01-01 00:00:00.000 and 9999-12-31 23:59:59.999 UTC).
constexpr int64_t kEarliestWindowMS = -30'610'224'000'000;
constexpr int64_t kLatestWindowMS = 253'402'300'799'999;

// Both ends are inclusive: 253402300799999 passes, one millisecond more is refused.
bool StorableWindowBound(const types::Time& t) {
  if (t.IsZero()) return true;  // not written
  const int64_t ms = t.UnixMS();
  return ms >= kEarliestWindowMS && ms <= kLatestWindowMS;
}

// The bool means something only when the indicator is i_ok; a NULL column becomes nullopt, which
// keeps "never set" apart from "off".
std::optional<bool> SessionLimitSwitch(bool value, soci::indicator ind) {
  if (ind != soci::i_ok) return std::nullopt;
  return value;
}

}  // namespace

Result<domain::SessionLimit> SessionLimitDBRepository::GetSessionLimit(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  domain::SessionLimit out;
  long long user_limit = 0, system_limit = 0;
  bool user_on = false, system_on = false, time_on = false;
  // SOCI throws on a NULL fetched without an indicator, so the bounds and switches each get one.
  // The bounds' indicators are not looked at afterwards.
  soci::indicator user_ind = soci::i_null, system_ind = soci::i_null, time_ind = soci::i_null;
  soci::indicator start_ind = soci::i_null, end_ind = soci::i_null;
  bool found = false;
  auto r = s->Run([&](soci::session& sql) {
    sql << "SELECT id, user_limit, system_limit, start_limit, end_limit, user_limit_enabled, system_limit_enabled, "
           "time_limit_enabled FROM session_limits WHERE id = :id ORDER BY id",
        soci::use(kSessionLimitRowID), soci::into(out.ID), soci::into(user_limit), soci::into(system_limit),
        soci::into(out.StartLimit, start_ind), soci::into(out.EndLimit, end_ind), soci::into(user_on, user_ind),
        soci::into(system_on, system_ind), soci::into(time_on, time_ind);
    // Has to follow the full statement above, since SOCI runs the query at its semicolon.
    found = sql.got_data();
  });
  // Checked before found, so a failed query is not reported as a missing row.
  if (!r) return std::unexpected(r.error());
  if (!found) return Fail(domain::ErrSessionLimitNotFound());
  out.UserLimit = user_limit;
  out.SystemLimit = system_limit;
  out.UserLimitEnabled = SessionLimitSwitch(user_on, user_ind);
  out.SystemLimitEnabled = SessionLimitSwitch(system_on, system_ind);
  out.TimeLimitEnabled = SessionLimitSwitch(time_on, time_ind);
  return out;
}

Result<void> SessionLimitDBRepository::InsureSessionLimit(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const types::Time now = types::Time::Now();
  const long long user_limit = kDefaultUserLimit, system_limit = kDefaultSystemLimit;
  const bool off = false;
  // Values bind by position and must keep the order of the INSERT's placeholders: id, two numbers,
  // two bounds, three switches.
  return s->Exec(InsertSessionLimitIfAbsent(s->dialect()), kSessionLimitRowID, user_limit, system_limit, now, now, off,
                 off, off);
}

// The column names are joined into the SQL text, so they must be literals from this code; only
// values are bound. With 9 and true for the system limit it sets system_limit = 9 and
// system_limit_enabled = true in one UPDATE.
Result<void> SessionLimitDBRepository::setLimit(const Context& ctx, const char* numberColumn,
                                                const char* switchColumn, int64_t number, bool enabled) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const std::string sw(switchColumn);
  if (number == 0) return s->Exec("UPDATE session_limits SET " + sw + " = :enabled WHERE id = :id", enabled,
                                  kSessionLimitRowID);
  const long long n = number;
  return s->Exec("UPDATE session_limits SET " + std::string(numberColumn) + " = :number, " + sw +
                     " = :enabled WHERE id = :id",
                 n, enabled, kSessionLimitRowID);
}

Result<void> SessionLimitDBRepository::SetSystemSessionLimit(const Context& ctx, int64_t number, bool enabled) {
  return setLimit(ctx, "system_limit", "system_limit_enabled", number, enabled);
}

Result<void> SessionLimitDBRepository::SetUserSessionLimit(const Context& ctx, int64_t number, bool enabled) {
  return setLimit(ctx, "user_limit", "user_limit_enabled", number, enabled);
}

Result<void> SessionLimitDBRepository::SetTimeSessionLimit(const Context& ctx, const types::Time& start,
                                                           const types::Time& end, bool enabled) {
  // Runs before a session is taken; one bad bound rejects the whole call, switch included.
  if (!StorableWindowBound(start) || !StorableWindowBound(end)) {
    return Fail("the session time window must lie between the years 1000 and 9999 (UTC)");
  }
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // Only the bounds that carry a time are written, each bound as its own
  // statement part; the switch always.
  std::string set = "time_limit_enabled = :enabled";
  // Both bounds go in one UPDATE, so no reader sees a new start beside an old end. The switch text
  // comes last in each variant, hence enabled is bound after the bounds.
  if (!start.IsZero() && !end.IsZero()) {
    return s->Exec("UPDATE session_limits SET start_limit = :start_limit, end_limit = :end_limit, " + set +
                       " WHERE id = :id",
                   start, end, enabled, kSessionLimitRowID);
  }
  if (!start.IsZero()) {
    return s->Exec("UPDATE session_limits SET start_limit = :start_limit, " + set + " WHERE id = :id", start, enabled,
                   kSessionLimitRowID);
  }
  if (!end.IsZero()) {
    return s->Exec("UPDATE session_limits SET end_limit = :end_limit, " + set + " WHERE id = :id", end, enabled,
                   kSessionLimitRowID);
  }
  // Both bounds are zero here: only the switch changes.
  return s->Exec("UPDATE session_limits SET " + set + " WHERE id = :id", enabled, kSessionLimitRowID);
}

}  // namespace orvane::repository
