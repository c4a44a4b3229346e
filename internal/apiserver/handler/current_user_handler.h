// The signed-in user's own account (gRPC service v1alpha1.currentuser.Account
// and its 18 REST routes under /apis/orvane.io/v1alpha1/current-user). Every
// method acts on the caller only: the subject of the request's verified
// bearer token.
//
// The routes are public at the REST authorization layer; the handler reads
// the caller from the token and refuses a request without one. Methods are
// implemented by concern:
//   current_user_handler.cpp          registration and the account methods
//   current_user_handler_tokens.cpp   personal access tokens
//   current_user_handler_ssh.cpp      SSH public keys
//   current_user_handler_certify.cpp  real-name certification
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/protogen/v1alpha1/currentuser/currentuser.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/infra/config/config.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {
class IUserService;
class ILoginService;
class ISSHService;
class IUserCertifyService;
class ISmsService;
class IAuthzVerifyService;
class IDistributedLockService;
class ISecurityPolicyService;
}  // namespace orvane::domain

namespace orvane::apiserver::handler {

namespace cupb = ::v1alpha1::currentuser;

inline constexpr std::string_view kAccountServiceName = "v1alpha1.currentuser.Account";

class CurrentUserHandler : public IHandler, public std::enable_shared_from_this<CurrentUserHandler> {
 public:
  CurrentUserHandler(std::shared_ptr<domain::IUserService> userService, config::OrvaneRealmRepresentation orvaneRealm,
                     std::shared_ptr<domain::ILoginService> loginService,
                     std::shared_ptr<domain::ISSHService> sshService,
                     std::shared_ptr<domain::IUserCertifyService> userCertify,
                     std::shared_ptr<domain::ISmsService> smsService,
                     std::shared_ptr<domain::IAuthzVerifyService> authzService, bool auditEnabled,
                     std::shared_ptr<domain::IDistributedLockService> locks,
                     std::shared_ptr<domain::ISecurityPolicyService> security = nullptr)
      : UserService(std::move(userService)),
        OrvaneRealm(std::move(orvaneRealm)),
        LoginService(std::move(loginService)),
        SSHService(std::move(sshService)),
        UserCertify(std::move(userCertify)),
        SmsService(std::move(smsService)),
        AuthzService(std::move(authzService)),
        auditEnabled(auditEnabled),
        Locks(std::move(locks)),
        Security(std::move(security)) {}

  // Adds the 18 methods to the server's method table, then registers the
  // REST routes through the gRPC server's in-process path (GRPCDialOpt.server). The
  // handler must be held by a shared_ptr: the method table keeps it alive.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // The account (current_user_handler.cpp).
  Result<cupb::UpdateEmailResponse> UpdateEmail(const Context& ctx, const cupb::UpdateEmailRequest& req);
  Result<cupb::UpdatePasswordResponse> UpdatePassword(const Context& ctx, const cupb::UpdatePasswordRequest& req);
  Result<cupb::UpdateLanguageResponse> UpdateLanguage(const Context& ctx, const cupb::UpdateLanguageRequest& req);
  Result<cupb::GetUserResponse> GetUser(const Context& ctx, const cupb::GetUserRequest& req);
  Result<cupb::GetGlobalPermissionsResponse> GetGlobalPermissions(const Context& ctx,
                                                                  const cupb::GetGlobalPermissionsRequest& req);
  Result<cupb::PasswordDescriptionResponse> PasswordDescription(const Context& ctx,
                                                                const cupb::PasswordDescriptionRequest& req);
  Result<cupb::SetCurrentUserPasswordResponse> SetCurrentUserPassword(const Context& ctx,
                                                                      const cupb::SetCurrentUserPasswordRequest& req);
  Result<cupb::UpdatePhoneResponse> UpdatePhone(const Context& ctx, const cupb::UpdatePhoneRequest& req);

  // Personal access tokens (current_user_handler_tokens.cpp).
  Result<cupb::ListAccessTokensResponse> ListAccessTokens(const Context& ctx, const cupb::ListAccessTokensRequest& req);
  Result<cupb::CreateAccessTokenResponse> CreateAccessToken(const Context& ctx,
                                                            const cupb::CreateAccessTokenRequest& req);
  Result<cupb::DeleteAccessTokenResponse> DeleteAccessToken(const Context& ctx,
                                                            const cupb::DeleteAccessTokenRequest& req);

  // SSH public keys (current_user_handler_ssh.cpp).
  Result<cupb::CreateSSHKeyResponse> CreateSSHKey(const Context& ctx, const cupb::CreateSSHKeyRequest& req);
  Result<cupb::UpdateSSHKeyResponse> UpdateSSHKey(const Context& ctx, const cupb::UpdateSSHKeyRequest& req);
  Result<cupb::DeleteSSHKeyResponse> DeleteSSHKey(const Context& ctx, const cupb::DeleteSSHKeyRequest& req);
  Result<cupb::ListSSHKeysResponse> ListSSHKeys(const Context& ctx, const cupb::ListSSHKeysRequest& req);

  // Real-name certification (current_user_handler_certify.cpp).
  Result<cupb::GetCertifyInfoResponse> GetCertifyInfo(const Context& ctx, const cupb::GetCertifyInfoRequest& req);
  Result<cupb::CertifyInitResponse> CertifyInit(const Context& ctx, const cupb::CertifyInitRequest& req);
  Result<cupb::CertifyCheckResponse> CertifyCheck(const Context& ctx, const cupb::CertifyCheckRequest& req);

  // Set once at construction.
  const std::shared_ptr<domain::IUserService> UserService;
  // Of it only supportedLocales is read: the accepted console languages.
  const config::OrvaneRealmRepresentation OrvaneRealm;
  const std::shared_ptr<domain::ILoginService> LoginService;
  const std::shared_ptr<domain::ISSHService> SSHService;
  const std::shared_ptr<domain::IUserCertifyService> UserCertify;
  const std::shared_ptr<domain::ISmsService> SmsService;
  const std::shared_ptr<domain::IAuthzVerifyService> AuthzService;  // held; no method uses it
  // When auditing is off the audit permission is not reported.
  const bool auditEnabled;
  // Phone changes hold the number's lock from the "is it free" check to the
  // write, across every API server on the database; without it they are
  // refused.
  const std::shared_ptr<domain::IDistributedLockService> Locks;
  // The realm's password policy, read to refuse a new password before the
  // old one is tried; without it only the identity server judges it.
  const std::shared_ptr<domain::ISecurityPolicyService> Security;

 private:
  // The refusal of a new password that needs no old password, or nothing.
  std::optional<Error> refuseNewPassword(const Context& ctx, const std::string& uid, const std::string& username,
                                         const std::string& newPassword, const std::string& oldPassword);
};

}  // namespace orvane::apiserver::handler
