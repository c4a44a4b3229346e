#include "internal/service/user_service.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "internal/domain/role.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/account_state_check.h"
#include "internal/infra/utils/token.h"
#include "internal/service/authz_verify.h"
#include "internal/service/int_range.h"
#include "internal/service/member_guard.h"
#include "pkg/base/gofmt.h"

namespace orvane::service {
namespace {

// The folder id of the root: a user's folder and workspace bindings may lie
// anywhere, so their removal makes the folder authorization be rebuilt from
// there.
constexpr int64_t kFolderTreeRoot = 1;

// How many groups go into an access token at most when the account record
// lists none of its own.
constexpr int64_t kTokenGroupsPageSize = 10000;

// The platform role the configured administrator always keeps.

// The display sources that name an identity provider; the alias of the
// account's linked identity is appended to them.
constexpr std::string_view kSourceOIDC = "OIDC";
constexpr std::string_view kSourceWeChatWork = "WeChatWork";

constexpr std::string_view kWorkspaceGet = "orvane.workspace.get";

// Whether a role name is the administrator's role in some letter case.
bool isAdminRole(std::string_view name) {
  return name.size() == domain::kAdminRoleName.size() &&
         std::equal(name.begin(), name.end(), domain::kAdminRoleName.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// User names compare as the identity server keeps them: in lower case.
bool sameUserName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// An assembly without the access-token store issues and lists no tokens.
Error noTokenStore() { return Error("access token store is not available"); }

const std::string& userType() {
  static const std::string t(domain::kMemberTypeUser);
  return t;
}

}  // namespace

std::shared_ptr<UserService> NewUserService(std::shared_ptr<domain::IUserRepository> userRepo,
                                            std::shared_ptr<domain::IMessageRepository> messageRepo,
                                            std::shared_ptr<domain::IMembersRolesRepository> membersRolesRepo,
                                            std::shared_ptr<domain::IFolderAuthzRepository> authzRepo,
                                            std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
                                            std::shared_ptr<domain::IAccessTokenRepository> accessTokenRepo,
                                            std::shared_ptr<domain::IFolderRepository> folderRepo,
                                            std::shared_ptr<domain::IFeatureGateRepository> featureGateRepo,
                                            std::shared_ptr<domain::IUserInfoRepository> userInfoRepo,
                                            std::shared_ptr<const crd::client::Interface> clientset,
                                            config::KeycloakConfig kconfig,
                                            std::shared_ptr<const openapi::SigningKey> openApiKey) {
  return std::make_shared<UserService>(std::move(userRepo), std::move(messageRepo), std::move(membersRolesRepo),
                                       std::move(authzRepo), std::move(authzCacheRepo), std::move(accessTokenRepo),
                                       std::move(userInfoRepo), std::move(kconfig), std::move(folderRepo),
                                       std::move(featureGateRepo), std::move(clientset), std::move(openApiKey));
}

// ---- accounts ----

Result<bool> UserService::CheckUserEmailByNameOrEmail(const Context& ctx, const std::string& nameOrEmail) {
  return UserRepo->CheckUserEmailByNameOrEmail(ctx, nameOrEmail);
}

Result<bool> UserService::CheckUserName(const Context& ctx, const std::string& username) {
  return UserRepo->CheckUserName(ctx, username);
}

Result<std::string> UserService::CreateUser(const Context& ctx, const std::string& username,
                                            const std::string& password, const std::string& description, bool temporary,
                                            const domain::UserAttributes& attributes) {
  return UserRepo->CreateUser(ctx, username, password, description, temporary, attributes);
}

Result<std::string> UserService::CreateUserWithoutPassword(const Context& ctx, const std::string& username) {
  return UserRepo->CreateUserWithoutPassword(ctx, username);
}

void UserService::refineSource(const Context& ctx, domain::User& user) {
  const bool oidc = user.Source == kSourceOIDC;
  if (!oidc && user.Source != kSourceWeChatWork) return;
  std::string alias;
  if (auto linked = UserRepo->GetUserFederatedIdentities(ctx, user.ID); linked) {
    alias = std::move(*linked);
  } else {
    log::Errorf("get user federated identities failed: %v", linked.error());
  }
  // An OIDC account names its provider even when the alias is unknown (the
  // source then ends in the dash); a WeChatWork one only with an alias.
  if (oidc || !alias.empty()) user.Source += "-" + alias;
}

Result<domain::User> UserService::GetUser(const Context& ctx, const std::string& id) {
  auto user = UserRepo->GetUser(ctx, id);
  if (!user) return user;
  refineSource(ctx, *user);
  // The language chosen in the console wins over the identity server's
  // attribute; without a stored one the attribute stays.
  if (auto info = userInfoRepo->GetUserInfo(ctx, id); !info) {
    log::Warnf("Get user local info failed: %v", info.error());
  } else if (!info->Locale.empty()) {
    user->Locale = info->Locale;
  }
  return user;
}

Result<std::optional<domain::User>> UserService::GetUserByAttributes(const Context& ctx,
                                                                     const domain::UserAttributes& attributes) {
  return UserRepo->GetUserByAttributes(ctx, attributes);
}

Result<domain::User> UserService::GetUserByUsername(const Context& ctx, const std::string& username) {
  return UserRepo->GetUserByUsername(ctx, username);
}

Result<std::string> UserService::GetUserExternalIdentityEndSessionEndpoint(const Context& ctx, const std::string& uid) {
  return UserRepo->GetUserExternalIdentityEndSessionEndpoint(ctx, uid);
}

Result<domain::GroupPage> UserService::GetUserGroups(const Context& ctx, const std::string& userId,
                                                     const std::string& search, int64_t page, int64_t pageSize) {
  return UserRepo->GetUserGroups(ctx, userId, search, page, pageSize);
}

Result<domain::UserPage> UserService::ListUsers(const Context& ctx, const std::string& search, int64_t offset,
                                                int64_t pageSize, const domain::UserAttributes& attributes) {
  auto page = UserRepo->ListUsers(ctx, search, offset, pageSize, attributes);
  if (!page) return page;
  for (auto& user : page->Users) refineSource(ctx, user);
  return page;
}

Result<bool> UserService::PasswordExist(const Context& ctx, const std::string& uid) {
  return UserRepo->PasswordExist(ctx, uid);
}

Result<void> UserService::SetUserPassword(const Context& ctx, const std::string& id, const std::string& password) {
  return UserRepo->SetUserPassword(ctx, id, password);
}

Result<void> UserService::UpdateUser(const Context& ctx, const std::string& id, const std::optional<std::string>& email,
                                     const std::optional<std::string>& description,
                                     const std::optional<std::string>& firstname,
                                     const std::optional<std::string>& lastname, std::optional<bool> enabled) {
  auto r = UserRepo->UpdateUser(ctx, id, email, description, firstname, lastname, enabled);
  // Requests with the account's tokens read its new state at once.
  utils::InvalidateAccountState(id);
  return r;
}

Result<void> UserService::UpdateUserAttributes(const Context& ctx, const std::string& uid,
                                               const domain::UserAttributes& attributes) {
  return UserRepo->UpdateUserAttributes(ctx, uid, attributes);
}

Result<void> UserService::UpdateUserEmail(const Context& ctx, const std::string& uid, const std::string& email) {
  return UserRepo->UpdateUserEmail(ctx, uid, email);
}

Result<void> UserService::UpdateUserLanguage(const Context& ctx, const std::string& uid, const std::string& locale) {
  // A row keyed by the empty id would belong to nobody.
  if (uid.empty()) return Fail(domain::ErrUIDEmpty());
  domain::UserInfo info;
  info.ID = uid;
  info.Locale = locale;
  return userInfoRepo->UpdateUserInfo(ctx, info);
}

Result<void> UserService::UpdateUserLastLoginTime(const Context& ctx, const std::string& uid, int64_t tm) {
  return UserRepo->UpdateUserLastLoginTime(ctx, uid, tm);
}

// ---- deletion cascade ----

Result<void> UserService::DeleteUser(const Context& ctx, const std::string& id, const std::string& username) {
  return WithMemberLock(Guard, ctx, domain::kMemberTypeUser, id, [&](const Context& c) -> Result<void> {
    // The account is keyed by id: a name that is not the account's says the
    // caller means someone else. The identity server says whose id it is
    // before anything goes.
    auto account = UserRepo->GetUser(c, id);
    if (!account) return Fail(account.error());
    if (!sameUserName(account->Name, username)) {
      return Fail(gofmt::Sprintf("user %s is not named %s: nothing deleted", id, username));
    }
    if (auto r = MessageRepo->DeleteMessagesByUserID(c, id); !r) return r;

    // The bindings of the account's id, and those of its name that carry no
    // id yet, in one transaction; the account goes only when they went.
    auto removed = MembersRolesRepo->DeleteMemberBindings(c, userType(), id, account->Name);
    if (!removed) return Fail(removed.error());
    if (removed->Platform > 0) {
      if (auto t = AuthzCacheRepo->TriggerMembersRolesChange(c, account->Name, userType()); !t) {
        log::Errorf("Trigger members roles change failed: %v", t.error());
      }
    }
    if (removed->Folders > 0) {
      if (auto t = AuthzCacheRepo->TriggerFoldersAuthzChange(c, kFolderTreeRoot); !t) {
        log::Errorf("Trigger folders authz change failed: %v", t.error());
      }
    }
    auto r = UserRepo->DeleteUser(c, id);
    utils::InvalidateAccountState(id);
    return r;
  });
}

// ---- platform roles and permissions ----

Result<void> UserService::UpdateUserRoles(const Context& ctx, const std::string& id,
                                          const std::vector<std::string>& addRoles,
                                          const std::vector<std::string>& removeRoles) {
  // Under the account's lock, with the account as it is now: an unknown or
  // deleted account touches nothing, and its current name goes into the new
  // bindings.
  return withLiveUser(ctx, id, [&](const Context& c, const domain::User& user) -> Result<void> {
    // Any letter case counts: MariaDB compares role names without regard to
    // case, so removing "admin" there would take the "Admin" binding too.
    if (IsConfiguredAdmin(kconfig, user.Name) && std::any_of(removeRoles.begin(), removeRoles.end(), isAdminRole)) {
      return Fail(domain::ErrCannotRemoveAdminRole());
    }
    if (auto r = MembersRolesRepo->UpdateUserGlobalRoles(c, id, user.Name, addRoles, removeRoles); !r) return r;
    if (auto t = AuthzCacheRepo->TriggerMembersRolesChange(c, user.Name, userType()); !t) {
      log::Errorf("failed to trigger members roles change, err: %s", t.error().text());
    }
    return Ok();
  });
}

Result<void> UserService::withLiveUser(const Context& ctx, const std::string& id,
                                       const std::function<Result<void>(const Context&, const domain::User&)>& fn) {
  if (Guard) return Guard->WithLiveUser(ctx, id, false, fn);
  auto user = UserRepo->GetUser(ctx, id);
  if (!user) return Fail(user.error());
  return fn(ctx, *user);
}

Result<domain::CheckedGlobalRolePage> UserService::ListUserRoles(const Context& ctx, const std::string& id,
                                                                 const std::string& search, const std::string& roleType,
                                                                 bool authorized, int64_t page, int64_t pageSize) {
  if (authorized) {
    return MembersRolesRepo->ListUserAuthorizedGlobalRoles(ctx, id, search, roleType, toInt(page), toInt(pageSize));
  }
  return MembersRolesRepo->ListUserGlobalRoles(ctx, id, search, roleType, toInt(page), toInt(pageSize));
}

Result<domain::RoleSubjectPage> UserService::ListUserSubjects(const Context& ctx, const std::string& id,
                                                              const std::string& search, int64_t offset,
                                                              int64_t pageSize) {
  // Every group of the user (page 1 of size -1): the subjects reached
  // through a group the read left out would be missing from the list.
  auto groups = UserRepo->GetUserGroups(ctx, id, "", 1, -1);
  if (!groups) return Fail(groups.error());
  std::vector<std::string> groupIds;
  groupIds.reserve(groups->Groups.size());
  for (const auto& g : groups->Groups) groupIds.push_back(g.Id);
  return MembersRolesRepo->ListUserGlobalSubjects(ctx, id, groupIds, search, toInt(offset), toInt(pageSize));
}

Result<types::Permissions> UserService::ListUserGlobalPermissions(const Context& ctx) {
  auto caller = AuthzCallerOf(ctx, Groups.get());
  if (!caller) return Fail(caller.error());

  auto granted =
      AuthzCacheRepo->VerifyAndFilterGlobalRoles(**caller, types::GlobalPermissions());
  if (!granted) return granted;
  types::Permissions out = std::move(*granted);

  // Anyone bound on a folder or workspace may open the workspace pages,
  // whatever the platform roles say.
  if (std::find(out.begin(), out.end(), types::Permission(kWorkspaceGet)) == out.end()) {
    auto bound = AuthzRepo->HasWorkspacePermission(ctx, (*caller)->UserId(), (*caller)->GroupIds());
    if (!bound) return Fail(bound.error());
    if (*bound) out.emplace_back(kWorkspaceGet);
  }

  auto operations = AuthzCacheRepo->VerifyMemberRoleFolderAndWorkspacePermissions(
      **caller, types::TovrelaPermissions(), types::VerifyMode(types::kVerifyModeOneOf));
  if (!operations) return Fail(operations.error());
  if (*operations) {
    out.emplace_back("orvane.accounting-billing.get");
    out.emplace_back("orvane.report-management.get");
  }
  return out;
}

// ---- access tokens ----

Result<std::vector<domain::AccessTokenInfo>> UserService::ListUserAccessTokenInfos(const Context& ctx,
                                                                                   const std::string& uid) {
  if (auto user = UserRepo->GetUser(ctx, uid); !user) return Fail(user.error());
  if (!AccessTokenRepo) return Fail(noTokenStore());
  return AccessTokenRepo->ListUserAccessTokenInfos(ctx, uid);
}

Result<domain::IssuedAccessToken> UserService::CreateUserAccessTokenInfo(const Context& ctx, const std::string& uid,
                                                                         const std::string& name, int64_t expiredAt) {
  domain::IssuedAccessToken issued;
  // Under the account's lock: a token is never issued to an account that a
  // delete running at the same time has already removed, and its record
  // takes the account's enabled state as a disable or enable left it.
  auto done = withLiveUser(ctx, uid, [&](const Context& c, const domain::User& user) -> Result<void> {
    std::vector<std::string> groups = user.Groups;
    if (groups.empty()) {
      auto page = UserRepo->GetUserGroups(c, uid, "", 1, kTokenGroupsPageSize);
      if (!page) return Fail(page.error());
      for (const auto& g : page->Groups) groups.push_back(g.Name);
    }

    if (!openApiKey) return Fail("open api signing key is not loaded");
    if (!AccessTokenRepo) return Fail(noTokenStore());
    issued.Id = openapi::GenUuid();
    auto token = openApiKey->GenOpenApiUserToken(uid, user.Name, issued.Id, groups, expiredAt);
    if (!token) return Fail(token.error());

    // The record goes in last: a token is handed out only once it is
    // revocable, and a failed insert leaves nothing behind.
    if (auto r = AccessTokenRepo->CreateUserAccessTokenInfo(c, issued.Id, uid, name, expiredAt, user.Enabled); !r) {
      return Fail(r.error());
    }
    issued.Token = std::move(*token);
    return Ok();
  });
  if (!done) return Fail(done.error());
  return issued;
}

Result<void> UserService::DeleteUserAccessTokenInfo(const Context& ctx, const std::string& uid, const std::string& id) {
  if (auto user = UserRepo->GetUser(ctx, uid); !user) return Fail(user.error());
  if (!AccessTokenRepo) return Fail(noTokenStore());
  return AccessTokenRepo->DeleteUserAccessTokenInfo(ctx, uid, id);
}

Result<void> UserService::DeleteUserAccessTokenInfos(const Context& ctx, const std::string& uid) {
  // Without a token store no token was issued: nothing to revoke.
  if (!AccessTokenRepo) return Ok();
  return AccessTokenRepo->DeleteUserAccessTokenInfos(ctx, uid);
}

Result<void> UserService::UpdateUserAccessTokenInfos(const Context& ctx, const std::string& uid, bool enabled) {
  if (auto user = UserRepo->GetUser(ctx, uid); !user) return Fail(user.error());
  if (!AccessTokenRepo) return Ok();
  return AccessTokenRepo->UpdateUserAccessTokenInfos(ctx, uid, enabled);
}

}  // namespace orvane::service
