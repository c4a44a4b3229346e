#include "internal/service/init_admin.h"

#include <algorithm>

#include "internal/domain/role.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::service {

Result<void> InitOrvaneAdmin(domain::IUserService& users, const config::KeycloakConfig& kc, std::string* adminId) {
  const Context ctx = Context::Background();
  const std::string& name = kc.adminUsername;

  // An exact look-up: an account whose name merely contains the
  // administrator's name is somebody else.
  auto exists = users.CheckUserName(ctx, name);
  if (!exists) {
    log::Warnf("get %v user failed: %v", name, exists.error().text());
    return Ok();
  }
  std::string id;
  if (*exists) {
    auto user = users.GetUserByUsername(ctx, name);
    if (!user) {
      log::Warnf("get %v user failed: %v", name, user.error().text());
      return Ok();
    }
    id = user->ID;
    log::Debugf("admin user exists, id: %v", id);
  } else {
    auto created = users.CreateUser(ctx, name, kc.adminPassword, "", false, {});
    if (!created) return Fail(gofmt::Sprintf("create user %v failed: %v", name, created.error().text()));
    id = *created;
  }

  if (adminId) *adminId = id;
  // "Admin" by its exact name: a held role whose name only contains the
  // word (a custom "Audit Admin") grants nothing of it.
  const std::string admin(domain::kAdminRoleName);
  auto held = users.ListUserRoles(ctx, id, admin, "", true, 1, -1);
  if (!held) return Fail(gofmt::Sprintf("list user roles failed: %v", held.error().text()));
  const bool hasAdmin = std::any_of(held->Roles.begin(), held->Roles.end(), [](const domain::CheckedGlobalRole& r) {
    return r.Role->Name == domain::kAdminRoleName;
  });
  if (hasAdmin) return Ok();
  if (auto r = users.UpdateUserRoles(ctx, id, {admin}, {}); !r) {
    return Fail(gofmt::Sprintf("update user roles failed: %v", r.error().text()));
  }
  return Ok();
}

}  // namespace orvane::service
