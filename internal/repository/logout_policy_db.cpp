/*
 * Reads and writes one on/off switch, the enabled column of a single config row found by its fixed
 * name.
 */
#include "internal/repository/logout_policy_db.h"

#include "internal/infra/db/soci_types.h"

namespace orvane::repository {

Result<bool> LogoutPolicyDBRepository::GetLogoutPolicy(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const std::string name(kLogoutPolicyName);
  bool enabled = false;
  // Lets a NULL enabled read as false; without an indicator SOCI throws on a NULL value. Only a
  // row that really holds true gives true.
  soci::indicator ind = soci::i_null;
  auto r = s->Run([&](soci::session& sql) {
    sql << "SELECT enabled FROM config WHERE name = :name", soci::use(name), soci::into(enabled, ind);
  });
  if (!r) return std::unexpected(r.error());
  return ind == soci::i_ok && enabled;
}

Result<void> LogoutPolicyDBRepository::SetLogoutPolicy(const Context& ctx, bool enabled) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const std::string name(kLogoutPolicyName);
  return s->Exec("UPDATE config SET enabled = :enabled WHERE name = :name", enabled, name);
}

}  // namespace orvane::repository
