// The user service's contract: every question the system asks about a
// platform user. Accounts, passwords, groups and attributes live in the
// identity server (IUserRepository); the service adds the display source of
// federated accounts, the console language kept in user_infos, the clean-up
// of a deleted user's messages and role bindings, the user's platform roles
// (the configured administrator always keeps "Admin"), the caller's global
// permissions and the user's personal access tokens.
//
// Errors of the stores are returned unchanged unless an operation says
// otherwise. A failed change trigger is logged and does not fail the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/access_token_repository.h"
#include "internal/domain/role_repository.h"
#include "internal/domain/user.h"
#include "internal/domain/user_repository.h"
#include "internal/infra/types/permission.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// UpdateUserRoles asked to take "Admin" from the configured administrator.
inline const Error& ErrCannotRemoveAdminRole() {
  static const Error e("cannot remove the admin role from the admin user");
  return e;
}

// What issuing an access token hands back: the record's id and the token
// text, which leaves the system only this once.
struct IssuedAccessToken {
  std::string Id;
  std::string Token;
};

class IUserService {
 public:
  virtual ~IUserService() = default;

  // Whether the first account found by the free-text search has an e-mail.
  virtual Result<bool> CheckUserEmailByNameOrEmail(const Context& ctx, const std::string& nameOrEmail) = 0;
  // Whether an account with exactly this user name exists.
  virtual Result<bool> CheckUserName(const Context& ctx, const std::string& username) = 0;
  // A new enabled account with the description, an empty locale and the
  // attributes, and its password; returns the id.
  virtual Result<std::string> CreateUser(const Context& ctx, const std::string& username,
                                         const std::string& password, const std::string& description,
                                         bool temporary, const UserAttributes& attributes) = 0;
  // Issues an open-API token for the user and stores its record, enabled
  // exactly when the user is. expiredAt: Unix milliseconds, 0 for none.
  virtual Result<IssuedAccessToken> CreateUserAccessTokenInfo(const Context& ctx, const std::string& uid,
                                                              const std::string& name, int64_t expiredAt) = 0;
  virtual Result<std::string> CreateUserWithoutPassword(const Context& ctx, const std::string& username) = 0;
  // The deletion cascade, in this order: the user's in-app messages (by id),
  // platform bindings, folder and workspace bindings (both by user name),
  // then the account. Not transactional: a failure stops the cascade and
  // leaves the earlier steps done; a repeat does the rest.
  virtual Result<void> DeleteUser(const Context& ctx, const std::string& id, const std::string& username) = 0;
  // Deletes one of the user's token records (none is no error).
  virtual Result<void> DeleteUserAccessTokenInfo(const Context& ctx, const std::string& uid,
                                                 const std::string& id) = 0;
  // Deletes every token record of the user, without reading the account
  // (it runs after the account is gone).
  virtual Result<void> DeleteUserAccessTokenInfos(const Context& ctx, const std::string& uid) = 0;
  // The account with its refined source and the console language of
  // user_infos where one is stored.
  virtual Result<User> GetUser(const Context& ctx, const std::string& id) = 0;
  // The first account holding every attribute value; none is no error.
  // Source as stored.
  virtual Result<std::optional<User>> GetUserByAttributes(const Context& ctx, const UserAttributes& attributes) = 0;
  // The account of exactly this user name; source as stored, no language.
  virtual Result<User> GetUserByUsername(const Context& ctx, const std::string& username) = 0;
  // The logout address of the identity provider the account is linked to;
  // empty when it is linked to none.
  virtual Result<std::string> GetUserExternalIdentityEndSessionEndpoint(const Context& ctx,
                                                                        const std::string& uid) = 0;
  // The account's groups matching search; page from 1, page 1 with
  // pageSize -1 is all.
  virtual Result<GroupPage> GetUserGroups(const Context& ctx, const std::string& userId, const std::string& search,
                                          int64_t page, int64_t pageSize) = 0;
  virtual Result<std::vector<AccessTokenInfo>> ListUserAccessTokenInfos(const Context& ctx,
                                                                        const std::string& uid) = 0;
  // The global permissions of the caller named by the request's bearer
  // token, in catalogue order, then "orvane.workspace.get" when only a
  // folder or workspace binding gives it, then the two operation-management
  // read permissions.
  virtual Result<types::Permissions> ListUserGlobalPermissions(const Context& ctx) = 0;
  // With authorized: the platform roles the user holds; without: every
  // platform role with the user's binding id (0 when not held). page from 1;
  // roleType does not narrow the list.
  virtual Result<CheckedGlobalRolePage> ListUserRoles(const Context& ctx, const std::string& id,
                                                      const std::string& search, const std::string& roleType,
                                                      bool authorized, int64_t page, int64_t pageSize) = 0;
  // The platform bindings reaching the user directly or through its groups.
  virtual Result<RoleSubjectPage> ListUserSubjects(const Context& ctx, const std::string& id,
                                                   const std::string& search, int64_t offset, int64_t pageSize) = 0;
  // One page of accounts (pageSize < 0: all after offset) with refined
  // sources, no language, and the total for the same search and filter.
  virtual Result<UserPage> ListUsers(const Context& ctx, const std::string& search, int64_t offset,
                                     int64_t pageSize, const UserAttributes& attributes) = 0;
  virtual Result<bool> PasswordExist(const Context& ctx, const std::string& uid) = 0;
  // Sets a permanent password.
  virtual Result<void> SetUserPassword(const Context& ctx, const std::string& id, const std::string& password) = 0;
  // Overwrites each given field; the configured administrator cannot be
  // disabled ("super administrator cannot be disabled").
  virtual Result<void> UpdateUser(const Context& ctx, const std::string& id, const std::optional<std::string>& email,
                                  const std::optional<std::string>& description,
                                  const std::optional<std::string>& firstname,
                                  const std::optional<std::string>& lastname, std::optional<bool> enabled) = 0;
  // Sets the enabled flag of every token record of the user.
  virtual Result<void> UpdateUserAccessTokenInfos(const Context& ctx, const std::string& uid, bool enabled) = 0;
  virtual Result<void> UpdateUserAttributes(const Context& ctx, const std::string& uid,
                                            const UserAttributes& attributes) = 0;
  // An e-mail held by another account fails with the identity server's
  // conflict ("409 Conflict: ...").
  virtual Result<void> UpdateUserEmail(const Context& ctx, const std::string& uid, const std::string& email) = 0;
  // Stores the console language in user_infos (update, else insert); the
  // identity server is not touched.
  virtual Result<void> UpdateUserLanguage(const Context& ctx, const std::string& uid, const std::string& locale) = 0;
  // tm: Unix milliseconds.
  virtual Result<void> UpdateUserLastLoginTime(const Context& ctx, const std::string& uid, int64_t tm) = 0;
  // Binds the user to addRoles and unbinds it from removeRoles in one
  // transaction; names are not checked. Refuses (ErrCannotRemoveAdminRole)
  // to remove "Admin", in any letter case, from the configured administrator.
  virtual Result<void> UpdateUserRoles(const Context& ctx, const std::string& id,
                                       const std::vector<std::string>& addRoles,
                                       const std::vector<std::string>& removeRoles) = 0;
};

}  // namespace orvane::domain
