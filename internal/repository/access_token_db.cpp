/*
 * Stores access-token records in access_token_infos and reads them back. Each method opens a
 * session for its context and returns that failure before running any SQL. Writes are single
 * statements, and name uniqueness rests on the table's unique key, whose violation is turned into
 * AT003. Both reads go through SelectAccessTokens, which binds one AccessTokenRow and copies it
 * out for each fetched row.
 */
#include "internal/repository/access_token_db.h"

#include <algorithm>
#include <cctype>

#include "internal/infra/db/soci_types.h"
#include "internal/infra/errs/code_error.h"
#include "internal/repository/db_time.h"

namespace orvane::repository {
namespace {

// AccessTokenRecords::Find compares against this code to tell a missing record from a failing
// store, so the two values must change together.
constexpr const char* kAccessTokenNotFound = "AT001";

Error AccessTokenInfoNotFound() { return errs::New(kAccessTokenNotFound, "not found access token info"); }
Error AccessTokenNameExists() { return errs::New("AT003", "name exited"); }

// 1000-01-01 00:00:00.000 and 9999-12-31 23:59:59.999 UTC: what a MySQL
// DATETIME keeps (PostgreSQL keeps more).
constexpr int64_t kEarliestExpiryMS = -30610224000000;
constexpr int64_t kLatestExpiryMS = 253402300799999;

// AccessTokenRow::Bind takes these columns by position; a column added or moved here must be added
// or moved there too.
const std::string kAccessTokenColumns = "id, name, user_id, enabled, created_at, updated_at, expired_at";

// Matches on the error text, ignoring case, as a second test beside IsUniqueViolationError. The
// unsigned char parameter matters because tolower is undefined for negative values.
bool MentionsDuplicate(const Error& err) {
  std::string text = err.text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("duplicate") != std::string::npos;
}

// The buffers one statement fetches into, reused from row to row.
struct AccessTokenRow {
  std::string id, name, user_id;
  bool enabled = false;
  // Optional so that a NULL reads as absent instead of the previous row's value.
  std::optional<types::Time> created_at, updated_at, expired_at;

  void Bind(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(name));
    st.exchange(soci::into(user_id));
    st.exchange(soci::into(enabled));
    st.exchange(soci::into(created_at));
    st.exchange(soci::into(updated_at));
    st.exchange(soci::into(expired_at));
  }
  // Copies the strings, since the row stays bound for the next fetch, and clears the times so that
  // none carries over. A NULL creation or update time becomes a default Time, but a NULL expiry
  // stays absent, meaning the token does not expire.
  domain::AccessTokenInfo Take() {
    domain::AccessTokenInfo info;
    info.Id = id;
    info.Name = name;
    info.UserId = user_id;
    info.Enabled = enabled;
    info.CreatedAt = created_at.value_or(types::Time{});
    info.UpdatedAt = updated_at.value_or(types::Time{});
    info.ExpiredAt = expired_at;
    created_at.reset();
    updated_at.reset();
    expired_at.reset();
    return info;
  }
};

// The rows of `where` (a condition on one bound value), in database order.
Result<std::vector<domain::AccessTokenInfo>> SelectAccessTokens(db::Session& s, const std::string& where,
                                                                const std::string& value) {
  std::vector<domain::AccessTokenInfo> out;
  auto r = s.Run([&](soci::session& sql) {
    // The statement keeps references to row and bound, so both are declared before it and outlive
    // it.
    AccessTokenRow row;
    std::string bound = value;
    soci::statement st(sql);
    st.exchange(soci::use(bound));
    row.Bind(st);
    st.alloc();
    // The condition becomes part of the SQL text, so callers pass a fixed string with one
    // placeholder; the value itself travels only through the bind.
    st.prepare("SELECT " + kAccessTokenColumns + " FROM access_token_infos WHERE " + where);
    st.define_and_bind();
    // execute(true) already fetches the first row, hence the do-while: a plain fetch loop would
    // lose that row. It returns false when nothing matches, leaving the list empty.
    if (st.execute(true)) {
      do {
        out.push_back(row.Take());
      } while (st.fetch());
    }
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

Result<void> AccessTokenDBRepository::CreateUserAccessTokenInfo(const Context& ctx, const std::string& id,
                                                                const std::string& userId, const std::string& name,
                                                                int64_t expiredAt, bool enabled) {
  // Checked before a session is opened. Zero and negative values lie inside the range: -1 is kept
  // as a moment in 1969, while 253402300800000, one past the upper limit, is refused.
  if (expiredAt < kEarliestExpiryMS || expiredAt > kLatestExpiryMS) {
    return Fail("expired_at is out of range: it must lie between the years 1000 and 9999");
  }
  // Zero means no expiry and leaves this empty, which is stored as NULL.
  std::optional<types::Time> expiry;
  if (expiredAt != 0) expiry = types::Time::NewTimeMS(expiredAt);
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // Read once, so that a new record's creation and update times are equal.
  const types::Time now = NowMS();
  auto r = s->Exec(
      "INSERT INTO access_token_infos (id, name, user_id, enabled, created_at, updated_at, expired_at) "
      "VALUES (:id, :name, :user_id, :enabled, :created_at, :updated_at, :expired_at)",
      id, name, userId, enabled, now, now, expiry);
  // The insert itself decides whether the name is taken. Looking first and inserting afterwards
  // would let two racing creations both pass the look.
  if (!r && (db::IsUniqueViolationError(r.error()) || MentionsDuplicate(r.error()))) {
    return Fail(AccessTokenNameExists());
  }
  return r;
}

Result<void> AccessTokenDBRepository::DeleteUserAccessTokenInfo(const Context& ctx, const std::string& userId,
                                                                const std::string& id) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // The owner is part of the condition, so another user's token id matches no row. Matching no row
  // is still a success.
  return s->Exec("DELETE FROM access_token_infos WHERE id = :id AND user_id = :user_id", id, userId);
}

Result<void> AccessTokenDBRepository::DeleteUserAccessTokenInfos(const Context& ctx, const std::string& userId) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec("DELETE FROM access_token_infos WHERE user_id = :user_id", userId);
}

Result<domain::AccessTokenInfo> AccessTokenDBRepository::GetAccessTokenInfo(const Context& ctx,
                                                                            const std::string& id) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto rows = SelectAccessTokens(*s, "id = :id", id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(AccessTokenInfoNotFound());
  return std::move(rows->front());
}

Result<std::vector<domain::AccessTokenInfo>> AccessTokenDBRepository::ListUserAccessTokenInfos(
    const Context& ctx, const std::string& userId) {
  auto s = db_->Session(ctx);
  // Unlike the other methods, a failed session is answered here with AT001 as well. A user without
  // tokens is not a failure and gets an empty list.
  if (!s) return Fail(AccessTokenInfoNotFound());
  auto rows = SelectAccessTokens(*s, "user_id = :user_id", userId);
  // The database's own error is not passed on.
  if (!rows) return Fail(AccessTokenInfoNotFound());
  return rows;
}

Result<void> AccessTokenDBRepository::UpdateUserAccessTokenInfos(const Context& ctx, const std::string& userId,
                                                                 bool enabled) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // Touches all of the user's tokens at once and leaves created_at alone. The arguments follow the
  // order of the placeholders.
  return s->Exec("UPDATE access_token_infos SET enabled = :enabled, updated_at = :updated_at WHERE user_id = :user_id",
                 enabled, NowMS(), userId);
}

}  // namespace orvane::repository
