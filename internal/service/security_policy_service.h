// The security policies: the realm's password, lockout and session-timeout
// settings through the identity-server stores, and the session limits and
// the logout policy through the database stores. Every operation passes
// straight through to its store; nothing is kept between calls.
#pragma once

#include <memory>

#include "internal/domain/account_lockout_policy_repository.h"
#include "internal/domain/security_policy_repository.h"
#include "internal/domain/security_policy_service.h"

namespace orvane::service {

// The only state is four repository pointers that cannot change after construction, so concurrent
// calls share nothing else in this class. Their constness also rules out assigning one service to
// another.
class SecurityPolicyService : public domain::ISecurityPolicyService {
 public:
  // Shares ownership of the repositories, which therefore live at least as long as the service.
  // None may be null: the methods dereference them without a check. The initializers follow the
  // field order, which is the order C++ runs them in.
  SecurityPolicyService(std::shared_ptr<domain::ISecurityPolicyRepository> securityPolicyRepo,
                        std::shared_ptr<domain::IAccountLockoutPolicyRepository> accountLockoutPolicyRepo,
                        std::shared_ptr<domain::ILogoutPolicyRepository> logoutPolicyRepo,
                        std::shared_ptr<domain::ISessionLimitRepository> sessionLimitRepo)
      : SecurityPolicyRepo(std::move(securityPolicyRepo)),
        AccountLockoutPolicyRepo(std::move(accountLockoutPolicyRepo)),
        LogoutPolicyRepo(std::move(logoutPolicyRepo)),
        SessionLimitRepo(std::move(sessionLimitRepo)) {}

  Result<domain::AccountLockoutPolicy> GetAccountLockoutPolicy(const Context& ctx) override;
  Result<bool> GetLogoutPolicy(const Context& ctx) override;
  Result<std::vector<domain::PasswordPolicy>> GetPasswordPolicy(const Context& ctx) override;
  Result<domain::SessionLimit> GetSessionLimit(const Context& ctx) override;
  Result<int64_t> GetSessionTimeoutPolicy(const Context& ctx) override;
  // Reports only success or failure; a caller that needs the limit itself reads it with
  // GetSessionLimit.
  Result<void> InsureSessionLimit(const Context& ctx) override;
  Result<void> SetAccountLockoutPolicy(const Context& ctx, const domain::AccountLockoutPolicy& policy) override;
  Result<void> SetLogoutPolicy(const Context& ctx, bool enabled) override;
  Result<void> SetPasswordPolicy(const Context& ctx, const std::vector<domain::PasswordPolicy>& params) override;
  Result<void> SetSessionTimeoutPolicy(const Context& ctx, int64_t timeoutSeconds) override;
  // The number travels even when the limit is switched off: (5, false) passes both values on, and
  // the repository decides what becomes of the 5.
  Result<void> SetSystemSessionLimit(const Context& ctx, int64_t number, bool enabled) override;
  Result<void> SetTimeSessionLimit(const Context& ctx, const types::Time& start, const types::Time& end,
                                   bool enabled) override;
  Result<void> SetUserSessionLimit(const Context& ctx, int64_t number, bool enabled) override;

  // The const covers the pointer, not the repository behind it, which is why the setters can still
  // write through it.
  const std::shared_ptr<domain::ISecurityPolicyRepository> SecurityPolicyRepo;
  // Serves both the lockout policy and the session timeout, so a replacement has to support the
  // two.
  const std::shared_ptr<domain::IAccountLockoutPolicyRepository> AccountLockoutPolicyRepo;
  const std::shared_ptr<domain::ILogoutPolicyRepository> LogoutPolicyRepo;
  const std::shared_ptr<domain::ISessionLimitRepository> SessionLimitRepo;
};

// Returns the concrete class rather than the interface, so the caller can also reach the public
// repository fields.
std::shared_ptr<SecurityPolicyService> NewSecurityPolicyService(
    std::shared_ptr<domain::ISecurityPolicyRepository> securityPolicyRepo,
    std::shared_ptr<domain::IAccountLockoutPolicyRepository> accountLockoutPolicyRepo,
    std::shared_ptr<domain::ILogoutPolicyRepository> logoutPolicyRepo,
    std::shared_ptr<domain::ISessionLimitRepository> sessionLimitRepo);

}  // namespace orvane::service
