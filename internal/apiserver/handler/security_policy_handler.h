// The security-policy API (gRPC service v1alpha1.securitypolicy.SecurityPolicy
// and its 16 REST routes under /apis/orvane.io/v1alpha1/securitypolicy): the
// password rules, the account lockout, the session timeout, the logout
// policy, the three session limits and two-factor login.
//
// The password, lockout, session-timeout and session-limit setters check
// their request with ValidateAll first; every failure, of a rule or of a
// store, is InvalidArgument carrying the failure's text unchanged. The routes
// are bound through the in-process path, so REST calls pass the gRPC
// interceptors.
#pragma once

#include <memory>
#include <string_view>

#include "api/protogen/v1alpha1/securitypolicy/securitypolicy.pb.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/mfa_service.h"
#include "internal/domain/security_policy_service.h"

namespace orvane::apiserver::handler {

namespace sppb = ::v1alpha1::securitypolicy;

inline constexpr std::string_view kSecurityPolicyServiceName = "v1alpha1.securitypolicy.SecurityPolicy";

class SecurityPolicyHandler : public IHandler, public std::enable_shared_from_this<SecurityPolicyHandler> {
 public:
  SecurityPolicyHandler(std::shared_ptr<domain::ISecurityPolicyService> securityPolicyService,
                        std::shared_ptr<domain::IMFAService> mfaService)
      : SecurityPolicyService(std::move(securityPolicyService)), MFAService(std::move(mfaService)) {}

  // Adds the 16 methods to the method table and binds the REST routes
  // through the in-process path. Must be held by a shared_ptr.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<sppb::GetPasswordPolicyResponse> GetPasswordPolicy(const Context& ctx,
                                                            const sppb::GetPasswordPolicyRequest& req);
  Result<sppb::SetPasswordPolicyResponse> SetPasswordPolicy(const Context& ctx,
                                                            const sppb::SetPasswordPolicyRequest& req);
  Result<sppb::GetAccountLockoutPolicyResponse> GetAccountLockoutPolicy(
      const Context& ctx, const sppb::GetAccountLockoutPolicyRequest& req);
  Result<sppb::SetAccountLockoutPolicyResponse> SetAccountLockoutPolicy(
      const Context& ctx, const sppb::SetAccountLockoutPolicyRequest& req);
  Result<sppb::GetLogoutPolicyResponse> GetLogoutPolicy(const Context& ctx, const sppb::GetLogoutPolicyRequest& req);
  Result<sppb::SetLogoutPolicyResponse> SetLogoutPolicy(const Context& ctx, const sppb::SetLogoutPolicyRequest& req);
  Result<sppb::GetSessionTimeoutResponse> GetSessionTimeout(const Context& ctx,
                                                            const sppb::GetSessionTimeoutRequest& req);
  Result<sppb::SetSessionTimeoutResponse> SetSessionTimeout(const Context& ctx,
                                                            const sppb::SetSessionTimeoutRequest& req);
  Result<sppb::GetUserSessionLimitResponse> GetUserSessionLimit(const Context& ctx,
                                                                const sppb::GetUserSessionLimitRequest& req);
  Result<sppb::SetUserSessionLimitResponse> SetUserSessionLimit(const Context& ctx,
                                                                const sppb::SetUserSessionLimitRequest& req);
  Result<sppb::GetSystemSessionLimitResponse> GetSystemSessionLimit(const Context& ctx,
                                                                    const sppb::GetSystemSessionLimitRequest& req);
  Result<sppb::SetSystemSessionLimitResponse> SetSystemSessionLimit(const Context& ctx,
                                                                    const sppb::SetSystemSessionLimitRequest& req);
  Result<sppb::GetTimeSessionLimitResponse> GetTimeSessionLimit(const Context& ctx,
                                                                const sppb::GetTimeSessionLimitRequest& req);
  Result<sppb::SetTimeSessionLimitResponse> SetTimeSessionLimit(const Context& ctx,
                                                                const sppb::SetTimeSessionLimitRequest& req);
  Result<sppb::GetMFAResponse> GetMFA(const Context& ctx, const sppb::GetMFARequest& req);
  Result<sppb::SetMFAResponse> SetMFA(const Context& ctx, const sppb::SetMFARequest& req);

  const std::shared_ptr<domain::ISecurityPolicyService> SecurityPolicyService;
  const std::shared_ptr<domain::IMFAService> MFAService;
};

// Builds the handler and makes sure the session-limit row exists; a failure
// there is fatal ("insure  session limit failed"), before anything serves.
std::shared_ptr<SecurityPolicyHandler> NewSecurityPolicyHandler(
    std::shared_ptr<domain::ISecurityPolicyService> securityPolicyService,
    std::shared_ptr<domain::IMFAService> mfaService);

// The failure of every method: InvalidArgument with the error's text.
Error SecurityPolicyFailure(const Error& err);

}  // namespace orvane::apiserver::handler
