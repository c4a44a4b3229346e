#include "internal/repository/user_info_db.h"

#include "internal/infra/db/soci_types.h"

namespace orvane::repository {
namespace {

// A row keyed by the empty id would be every id-less caller's at once.
Result<void> CheckID(const std::string& id) {
  if (id.empty()) return Fail("user info id cannot be empty");
  return Ok();
}

// Inserts the row unless one with its id exists; an existing row is left as
// it is. One statement, so a racing insert of the same id is no error.
std::string InsertUserInfoIfAbsent(db::Dialect d) {
  const std::string insert =
      "INSERT INTO user_infos (id, locale, created_at, updated_at) VALUES (:id, :locale, :created_at, :updated_at)";
  if (d == db::Dialect::kPostgres) return insert + " ON CONFLICT (id) DO NOTHING";
  return insert + " ON DUPLICATE KEY UPDATE id = id";
}

// Sets the locale of the row, or inserts the row when there is none, in one
// statement: an update that finds no row and an insert that then meets a row
// another writer just made cannot happen.
std::string Upsert(db::Dialect d) {
  const std::string insert =
      "INSERT INTO user_infos (id, locale, created_at, updated_at) VALUES (:id, :locale, :created_at, :updated_at)";
  if (d == db::Dialect::kPostgres) {
    return insert + " ON CONFLICT (id) DO UPDATE SET locale = EXCLUDED.locale, updated_at = EXCLUDED.updated_at";
  }
  return insert + " ON DUPLICATE KEY UPDATE locale = VALUES(locale), updated_at = VALUES(updated_at)";
}

Result<domain::UserInfo> Read(db::Session& s, const std::string& id) {
  domain::UserInfo info;
  bool found = false;
  // Read on every request of the signed-in user: kept prepared.
  auto r = s.RunKept(
      "SELECT id, locale, created_at, updated_at FROM user_infos WHERE id = :id",
      [&](soci::statement& st) {
        st.exchange(soci::use(id));
        st.exchange(soci::into(info.ID));
        st.exchange(soci::into(info.Locale));
        st.exchange(soci::into(info.CreatedAt));
        st.exchange(soci::into(info.UpdatedAt));
      },
      [&](soci::statement& st) { found = st.execute(true); });
  if (!r) return std::unexpected(r.error());
  if (!found) return Fail(domain::ErrUserInfoRecordNotFound());
  return info;
}

}  // namespace

Result<domain::UserInfo> UserInfoDBRepository::CreateUserInfo(const Context& ctx, const domain::UserInfo& record) {
  if (auto ok = CheckID(record.ID); !ok) return std::unexpected(ok.error());
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const types::Time now = types::Time::Now();
  if (auto r = s->Exec(InsertUserInfoIfAbsent(s->dialect()), record.ID, record.Locale, now, now); !r) {
    return std::unexpected(r.error());
  }
  // Whichever writer inserted it, the stored row is the answer.
  return Read(*s, record.ID);
}

Result<domain::UserInfo> UserInfoDBRepository::GetUserInfo(const Context& ctx, const std::string& id) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return Read(*s, id);
}

Result<void> UserInfoDBRepository::UpdateUserInfo(const Context& ctx, const domain::UserInfo& record) {
  if (auto ok = CheckID(record.ID); !ok) return ok;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const types::Time now = types::Time::Now();
  return s->Exec(Upsert(s->dialect()), record.ID, record.Locale, now, now);
}

}  // namespace orvane::repository
