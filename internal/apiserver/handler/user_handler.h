// The administrators' user API (gRPC service v1alpha1.user.Users and its 20
// REST routes under /apis/orvane.io/v1alpha1/users): accounts, passwords,
// one-time-password credentials, platform roles, personal access tokens
// issued for a user, SSH-key checks for other components and the
// certification records.
//
// The handler checks no platform permission itself: the REST authorization
// middleware guards the routes and the server's direct-call check applies the
// same table to gRPC callers. Methods are implemented by concern:
//   user_handler.cpp          registration and the account methods
//   user_handler_tokens.cpp   personal access tokens
//   user_handler_ssh.cpp      SSH public keys
//   user_handler_certify.cpp  real-name certification
#pragma once

#include <memory>
#include <string_view>

#include "api/protogen/v1alpha1/user/user.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/infra/config/config.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {
class IUserService;
class ILoginService;
class IMFAService;
class ISSHService;
class IUserCertifyService;
class IFeatureGateService;
}  // namespace orvane::domain

namespace orvane::service {
class MemberLifeService;
}  // namespace orvane::service

namespace orvane::apiserver::handler {

namespace userpb = ::v1alpha1::user;

inline constexpr std::string_view kUsersServiceName = "v1alpha1.user.Users";

class UserHandler : public IHandler, public std::enable_shared_from_this<UserHandler> {
 public:
  UserHandler(std::shared_ptr<domain::IUserService> userService, config::KeycloakConfig keycloakConfig,
              std::shared_ptr<domain::ILoginService> loginService, std::shared_ptr<domain::IMFAService> mfaService,
              std::shared_ptr<domain::ISSHService> sshService,
              std::shared_ptr<domain::IUserCertifyService> certifyService,
              std::shared_ptr<domain::IFeatureGateService> featureGateService,
              std::shared_ptr<domain::IMemberLifeService> memberLife);

  // Adds the 22 methods to the server's method table, then registers the
  // REST routes through the gRPC server's in-process path (GRPCDialOpt.server), so
  // REST calls pass the same interceptors as direct gRPC calls. The handler
  // must be held by a shared_ptr: the method table keeps it alive.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // Accounts (user_handler.cpp).
  Result<userpb::ListUsersResponse> ListUsers(const Context& ctx, const userpb::ListUsersRequest& req);
  Result<userpb::CheckUserResponse> CheckUser(const Context& ctx, const userpb::CheckUserRequest& req);
  Result<userpb::CheckUserEmailResponse> CheckUserEmail(const Context& ctx, const userpb::CheckUserEmailRequest& req);
  Result<userpb::GetUserResponse> GetUser(const Context& ctx, const userpb::GetUserRequest& req);
  Result<userpb::GetUserResponse> GetUserByName(const Context& ctx, const userpb::GetUserByNameRequest& req);
  Result<userpb::CreateUserResponse> CreateUser(const Context& ctx, const userpb::CreateUserRequest& req);
  Result<userpb::CreateUserWithoutPasswordResponse> CreateUserWithoutPassword(
      const Context& ctx, const userpb::CreateUserWithoutPasswordRequest& req);
  Result<userpb::DeleteUserResponse> DeleteUser(const Context& ctx, const userpb::DeleteUserRequest& req);
  Result<userpb::UpdateUserResponse> UpdateUser(const Context& ctx, const userpb::UpdateUserRequest& req);
  Result<userpb::SetUserPasswordResponse> SetUserPassword(const Context& ctx,
                                                          const userpb::SetUserPasswordRequest& req);
  Result<userpb::ResetUserMFAResponse> ResetUserMFA(const Context& ctx, const userpb::ResetUserMFARequest& req);
  Result<userpb::ListUserGroupsResponse> ListUserGroups(const Context& ctx, const userpb::ListUserGroupsRequest& req);
  Result<userpb::ListUserRolesResponse> ListUserRoles(const Context& ctx, const userpb::ListUserRolesRequest& req);
  Result<userpb::ListUserSubjectResponse> ListUserSubjects(const Context& ctx,
                                                           const userpb::ListUserSubjectRequest& req);
  Result<userpb::UpdateUserRolesResponse> UpdateUserRoles(const Context& ctx,
                                                          const userpb::UpdateUserRolesRequest& req);

  // Personal access tokens (user_handler_tokens.cpp).
  Result<userpb::ListUserAccessTokensResponse> ListUserAccessTokens(const Context& ctx,
                                                                    const userpb::ListUserAccessTokensRequest& req);
  Result<userpb::CreateUserAccessTokenResponse> CreateUserAccessToken(const Context& ctx,
                                                                      const userpb::CreateUserAccessTokenRequest& req);
  Result<userpb::DeleteUserAccessTokenResponse> DeleteUserAccessToken(const Context& ctx,
                                                                      const userpb::DeleteUserAccessTokenRequest& req);

  // SSH public keys (user_handler_ssh.cpp).
  Result<userpb::VerifyUserSSHPublicKeyResponse> VerifyUserSSHPublicKey(
      const Context& ctx, const userpb::VerifyUserSSHPublicKeyRequest& req);
  Result<userpb::ListUsersSSHPublicKeysResponse> ListUsersSSHPublicKeys(
      const Context& ctx, const userpb::ListUsersSSHPublicKeysRequest& req);

  // Real-name certification (user_handler_certify.cpp).
  Result<userpb::UpdateUserCertifyResponse> UpdateUserCertify(const Context& ctx,
                                                              const userpb::UpdateUserCertifyRequest& req);
  Result<userpb::GetUserCertifyInfoResponse> GetUserCertifyInfo(const Context& ctx,
                                                                const userpb::GetUserCertifyInfoRequest& req);

  // Set once at construction.
  const std::shared_ptr<domain::IUserService> UserService;
  // Of it only adminUsername is read: the configured administrator.
  const config::KeycloakConfig keycloakConfig;
  const std::shared_ptr<domain::ILoginService> LoginService;  // held; no method uses it
  const std::shared_ptr<domain::IMFAService> MFAService;
  const std::shared_ptr<domain::ISSHService> SSHService;
  const std::shared_ptr<domain::IUserCertifyService> CertifyService;
  const std::shared_ptr<domain::IFeatureGateService> FeatureGateService;
  // Deletes and updates accounts, each under the account's lock (the
  // assembly hands it in; never null).
  const std::shared_ptr<domain::IMemberLifeService> MemberLife;
};

}  // namespace orvane::apiserver::handler
