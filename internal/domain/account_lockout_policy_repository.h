// The account lockout and session timeout policies. They are settings of the
// product realm in the identity server (brute-force protection and the SSO
// session idle timeout), read and written there whole.
#pragma once

#include <cstdint>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// Lockout after repeated failed logins. A disabled policy reads as zeros.
struct AccountLockoutPolicy {
  bool Enabled = false;
  int64_t MaxLoginFailures = 0;       // failed logins before the account is locked
  int64_t MaxFailureWaitSeconds = 0;  // how long a locked account waits
  int64_t FailureResetSeconds = 0;    // after this long the failure count starts again
  bool operator==(const AccountLockoutPolicy&) const = default;
};

class IAccountLockoutPolicyRepository {
 public:
  virtual ~IAccountLockoutPolicyRepository() = default;

  virtual Result<AccountLockoutPolicy> GetAccountLockoutPolicy(const Context& ctx) = 0;
  // The SSO session idle timeout in seconds (0 when the realm has none).
  virtual Result<int64_t> GetSessionTimeoutPolicy(const Context& ctx) = 0;
  // Switches the lockout on or off; the numbers are written only when the
  // policy is enabled, a disabled one leaves them as they were.
  virtual Result<void> SetAccountLockoutPolicy(const Context& ctx, const AccountLockoutPolicy& policy) = 0;
  // Sets both the session idle timeout and the access-token lifespan.
  virtual Result<void> SetSessionTimeoutPolicy(const Context& ctx, int64_t timeoutSeconds) = 0;
};

}  // namespace orvane::domain
