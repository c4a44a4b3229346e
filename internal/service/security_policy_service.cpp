/*
 * Turns each security-policy request into one call on one of four repositories and hands that
 * repository's Result back as it is, so an error reaches the caller without being wrapped or
 * logged here. Arguments are neither checked nor converted on the way. The repositories arrive
 * through the factory at the end and stay fixed, so this class itself asks for no order of calls.
 */
#include "internal/service/security_policy_service.h"

namespace orvane::service {

Result<domain::AccountLockoutPolicy> SecurityPolicyService::GetAccountLockoutPolicy(const Context& ctx) {
  return AccountLockoutPolicyRepo->GetAccountLockoutPolicy(ctx);
}

Result<bool> SecurityPolicyService::GetLogoutPolicy(const Context& ctx) {
  return LogoutPolicyRepo->GetLogoutPolicy(ctx);
}

Result<std::vector<domain::PasswordPolicy>> SecurityPolicyService::GetPasswordPolicy(const Context& ctx) {
  return SecurityPolicyRepo->GetPasswordPolicy(ctx);
}

Result<domain::SessionLimit> SecurityPolicyService::GetSessionLimit(const Context& ctx) {
  return SessionLimitRepo->GetSessionLimit(ctx);
}

Result<int64_t> SecurityPolicyService::GetSessionTimeoutPolicy(const Context& ctx) {
  // The timeout is read through the lockout repository, not the session-limit one.
  // SetSessionTimeoutPolicy writes through the same one; redirect both together, or reads stop
  // seeing what was written.
  return AccountLockoutPolicyRepo->GetSessionTimeoutPolicy(ctx);
}

Result<void> SecurityPolicyService::InsureSessionLimit(const Context& ctx) {
  return SessionLimitRepo->InsureSessionLimit(ctx);
}

Result<void> SecurityPolicyService::SetAccountLockoutPolicy(const Context& ctx,
                                                            const domain::AccountLockoutPolicy& policy) {
  return AccountLockoutPolicyRepo->SetAccountLockoutPolicy(ctx, policy);
}

Result<void> SecurityPolicyService::SetLogoutPolicy(const Context& ctx, bool enabled) {
  return LogoutPolicyRepo->SetLogoutPolicy(ctx, enabled);
}

Result<void> SecurityPolicyService::SetPasswordPolicy(const Context& ctx,
                                                      const std::vector<domain::PasswordPolicy>& params) {
  return SecurityPolicyRepo->SetPasswordPolicy(ctx, params);
}

Result<void> SecurityPolicyService::SetSessionTimeoutPolicy(const Context& ctx, int64_t timeoutSeconds) {
  // Forwarded as given: 1800 arrives as 1800, and zero or a negative number is likewise left for
  // the repository to judge.
  return AccountLockoutPolicyRepo->SetSessionTimeoutPolicy(ctx, timeoutSeconds);
}

Result<void> SecurityPolicyService::SetSystemSessionLimit(const Context& ctx, int64_t number, bool enabled) {
  return SessionLimitRepo->SetSystemSessionLimit(ctx, number, enabled);
}

Result<void> SecurityPolicyService::SetTimeSessionLimit(const Context& ctx, const types::Time& start,
                                                        const types::Time& end, bool enabled) {
  // The two times are not compared here, so a start later than its end reaches the repository in
  // that order.
  return SessionLimitRepo->SetTimeSessionLimit(ctx, start, end, enabled);
}

Result<void> SecurityPolicyService::SetUserSessionLimit(const Context& ctx, int64_t number, bool enabled) {
  return SessionLimitRepo->SetUserSessionLimit(ctx, number, enabled);
}

std::shared_ptr<SecurityPolicyService> NewSecurityPolicyService(
    std::shared_ptr<domain::ISecurityPolicyRepository> securityPolicyRepo,
    std::shared_ptr<domain::IAccountLockoutPolicyRepository> accountLockoutPolicyRepo,
    std::shared_ptr<domain::ILogoutPolicyRepository> logoutPolicyRepo,
    std::shared_ptr<domain::ISessionLimitRepository> sessionLimitRepo) {
  // Moving hands over the references these by-value parameters hold; the parameters are empty
  // afterwards.
  return std::make_shared<SecurityPolicyService>(std::move(securityPolicyRepo), std::move(accountLockoutPolicyRepo),
                                                 std::move(logoutPolicyRepo), std::move(sessionLimitRepo));
}

}  // namespace orvane::service
