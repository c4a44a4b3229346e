// The user service: accounts through the identity-server user store, the
// console language through user_infos, platform roles through the platform
// bindings, the deletion cascade over messages and bindings, the caller's
// global permissions from the authorization snapshots, and personal access
// tokens. It keeps no state; one instance serves every request.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/domain/access_token_repository.h"
#include "internal/domain/authz_cache.h"
#include "internal/domain/configured_admin.h"
#include "internal/domain/feature_gate.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/domain/folder_repository.h"
#include "internal/domain/message_repository.h"
#include "internal/domain/role_repository.h"
#include "internal/domain/user_info_repository.h"
#include "internal/domain/user_repository.h"
#include "internal/domain/user_service.h"
#include "internal/infra/config/config.h"
#include "internal/infra/openapi/signing_key.h"
#include "internal/service/member_guard.h"

namespace orvane::service {

class AccountGroups;

class UserService : public domain::IUserService {
 public:
  UserService(std::shared_ptr<domain::IUserRepository> userRepo,
              std::shared_ptr<domain::IMessageRepository> messageRepo,
              std::shared_ptr<domain::IMembersRolesRepository> membersRolesRepo,
              std::shared_ptr<domain::IFolderAuthzRepository> authzRepo,
              std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
              std::shared_ptr<domain::IAccessTokenRepository> accessTokenRepo,
              std::shared_ptr<domain::IUserInfoRepository> userInfoRepo, config::KeycloakConfig kconfig,
              std::shared_ptr<domain::IFolderRepository> folderRepo,
              std::shared_ptr<domain::IFeatureGateRepository> featureGateRepo,
              std::shared_ptr<const crd::client::Interface> clientset,
              std::shared_ptr<const openapi::SigningKey> openApiKey)
      : UserRepo(std::move(userRepo)),
        MessageRepo(std::move(messageRepo)),
        MembersRolesRepo(std::move(membersRolesRepo)),
        AuthzRepo(std::move(authzRepo)),
        AuthzCacheRepo(std::move(authzCacheRepo)),
        AccessTokenRepo(std::move(accessTokenRepo)),
        userInfoRepo(std::move(userInfoRepo)),
        kconfig(std::move(kconfig)),
        folderRepo(std::move(folderRepo)),
        featureGateRepo(std::move(featureGateRepo)),
        clientset(std::move(clientset)),
        openApiKey(std::move(openApiKey)) {}

  Result<bool> CheckUserEmailByNameOrEmail(const Context& ctx, const std::string& nameOrEmail) override;
  Result<bool> CheckUserName(const Context& ctx, const std::string& username) override;
  Result<std::string> CreateUser(const Context& ctx, const std::string& username, const std::string& password,
                                 const std::string& description, bool temporary,
                                 const domain::UserAttributes& attributes) override;
  Result<domain::IssuedAccessToken> CreateUserAccessTokenInfo(const Context& ctx, const std::string& uid,
                                                              const std::string& name, int64_t expiredAt) override;
  Result<std::string> CreateUserWithoutPassword(const Context& ctx, const std::string& username) override;
  Result<void> DeleteUser(const Context& ctx, const std::string& id, const std::string& username) override;
  Result<void> DeleteUserAccessTokenInfo(const Context& ctx, const std::string& uid, const std::string& id) override;
  Result<void> DeleteUserAccessTokenInfos(const Context& ctx, const std::string& uid) override;
  Result<domain::User> GetUser(const Context& ctx, const std::string& id) override;
  Result<std::optional<domain::User>> GetUserByAttributes(const Context& ctx,
                                                          const domain::UserAttributes& attributes) override;
  Result<domain::User> GetUserByUsername(const Context& ctx, const std::string& username) override;
  Result<std::string> GetUserExternalIdentityEndSessionEndpoint(const Context& ctx, const std::string& uid) override;
  Result<domain::GroupPage> GetUserGroups(const Context& ctx, const std::string& userId, const std::string& search,
                                          int64_t page, int64_t pageSize) override;
  Result<std::vector<domain::AccessTokenInfo>> ListUserAccessTokenInfos(const Context& ctx,
                                                                        const std::string& uid) override;
  Result<types::Permissions> ListUserGlobalPermissions(const Context& ctx) override;
  Result<domain::CheckedGlobalRolePage> ListUserRoles(const Context& ctx, const std::string& id,
                                                      const std::string& search, const std::string& roleType,
                                                      bool authorized, int64_t page, int64_t pageSize) override;
  Result<domain::RoleSubjectPage> ListUserSubjects(const Context& ctx, const std::string& id, const std::string& search,
                                                   int64_t offset, int64_t pageSize) override;
  Result<domain::UserPage> ListUsers(const Context& ctx, const std::string& search, int64_t offset, int64_t pageSize,
                                     const domain::UserAttributes& attributes) override;
  Result<bool> PasswordExist(const Context& ctx, const std::string& uid) override;
  Result<void> SetUserPassword(const Context& ctx, const std::string& id, const std::string& password) override;
  Result<void> UpdateUser(const Context& ctx, const std::string& id, const std::optional<std::string>& email,
                          const std::optional<std::string>& description, const std::optional<std::string>& firstname,
                          const std::optional<std::string>& lastname, std::optional<bool> enabled) override;
  Result<void> UpdateUserAccessTokenInfos(const Context& ctx, const std::string& uid, bool enabled) override;
  Result<void> UpdateUserAttributes(const Context& ctx, const std::string& uid,
                                    const domain::UserAttributes& attributes) override;
  Result<void> UpdateUserEmail(const Context& ctx, const std::string& uid, const std::string& email) override;
  Result<void> UpdateUserLanguage(const Context& ctx, const std::string& uid, const std::string& locale) override;
  Result<void> UpdateUserLastLoginTime(const Context& ctx, const std::string& uid, int64_t tm) override;
  Result<void> UpdateUserRoles(const Context& ctx, const std::string& id, const std::vector<std::string>& addRoles,
                               const std::vector<std::string>& removeRoles) override;

  const std::shared_ptr<domain::IUserRepository> UserRepo;
  const std::shared_ptr<domain::IMessageRepository> MessageRepo;
  const std::shared_ptr<domain::IMembersRolesRepository> MembersRolesRepo;
  const std::shared_ptr<domain::IFolderAuthzRepository> AuthzRepo;
  const std::shared_ptr<domain::IAuthzCacheRepository> AuthzCacheRepo;
  const std::shared_ptr<domain::IAccessTokenRepository> AccessTokenRepo;
  const std::shared_ptr<domain::IUserInfoRepository> userInfoRepo;
  // Of it only adminUsername is read: the configured administrator.
  const config::KeycloakConfig kconfig;
  // Held for the assembly's sake; no operation reads them.
  const std::shared_ptr<domain::IFolderRepository> folderRepo;
  const std::shared_ptr<domain::IFeatureGateRepository> featureGateRepo;
  const std::shared_ptr<const crd::client::Interface> clientset;
  // Signs the access tokens the service issues; without it issuing fails.
  const std::shared_ptr<const openapi::SigningKey> openApiKey;

 // Serializes the account's changes with the other changes of the same
  // member (see member_guard.h); null in assemblies that serialize nothing.
  std::shared_ptr<const MemberGuard> Guard;
  // The caller's current groups for the permission listing; without it
  // groups grant nothing.
  std::shared_ptr<const AccountGroups> Groups;

 private:
  // Appends the identity provider's alias to the OIDC and WeChatWork sources.
  void refineSource(const Context& ctx, domain::User& user);
  // Runs fn with account `id` as the identity server has it, under the
  // account's lock when there is a guard; an unknown id gives its error.
  Result<void> withLiveUser(const Context& ctx, const std::string& id,
                            const std::function<Result<void>(const Context&, const domain::User&)>& fn);
};

// Whether `username` names the configured administrator (letter case does
// not count).
using domain::IsConfiguredAdmin;

// The stores in the assembly's order: identity-server users, messages,
// platform bindings, folder bindings, the authorization cache, access
// tokens, folders, feature gates, user infos; then the custom-resource
// client, the identity-server configuration and the open-API signing key.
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
                                            std::shared_ptr<const openapi::SigningKey> openApiKey);

}  // namespace orvane::service
