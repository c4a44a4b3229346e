// The security policies as the API and the login flow use them: the realm's
// password, lockout and session-timeout settings, and the two settings kept
// in the main database, the session limits and the logout policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/account_lockout_policy_repository.h"
#include "internal/domain/security_policy_repository.h"
#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// The fixed id of the one session-limit row; every read and write names it.
inline constexpr std::string_view kSessionLimitID = "1s0342022-32ss-a329-1tsw-1ss4gcx96vv";

// What GetSessionLimit fails with when the row is missing: "record not
// found", the database layer's not-found text. Test for it with Error::Is.
inline const Error& ErrSessionLimitNotFound() {
  static const Error e("record not found");
  return e;
}

// The one row of `session_limits`: three independent limits, each with its
// own switch. An absent switch reads as off.
struct SessionLimit {
  std::string ID;
  int64_t UserLimit = 0;    // most sessions one user may hold
  int64_t SystemLimit = 0;  // most sessions of all users together
  types::Time StartLimit;   // the time window
  types::Time EndLimit;
  std::optional<bool> UserLimitEnabled;
  std::optional<bool> SystemLimitEnabled;
  std::optional<bool> TimeLimitEnabled;

  bool UserLimitOn() const { return UserLimitEnabled.value_or(false); }
  bool SystemLimitOn() const { return SystemLimitEnabled.value_or(false); }
  bool TimeLimitOn() const { return TimeLimitEnabled.value_or(false); }
};

class ISessionLimitRepository {
 public:
  virtual ~ISessionLimitRepository() = default;

  // The row; a missing row is the store's not-found error.
  virtual Result<SessionLimit> GetSessionLimit(const Context& ctx) = 0;
  // Creates the row with its defaults when it is missing; an existing row
  // stays as it is (also when another process inserts it at the same time).
  virtual Result<void> InsureSessionLimit(const Context& ctx) = 0;
  virtual Result<void> SetSystemSessionLimit(const Context& ctx, int64_t number, bool enabled) = 0;
  virtual Result<void> SetTimeSessionLimit(const Context& ctx, const types::Time& start, const types::Time& end,
                                           bool enabled) = 0;
  virtual Result<void> SetUserSessionLimit(const Context& ctx, int64_t number, bool enabled) = 0;
};

// The "logout-policy" switch of the table `config`.
class ILogoutPolicyRepository {
 public:
  virtual ~ILogoutPolicyRepository() = default;

  // False when the row is missing.
  virtual Result<bool> GetLogoutPolicy(const Context& ctx) = 0;
  virtual Result<void> SetLogoutPolicy(const Context& ctx, bool enabled) = 0;
};

// Passes each operation through to its store unchanged.
class ISecurityPolicyService {
 public:
  virtual ~ISecurityPolicyService() = default;

  virtual Result<AccountLockoutPolicy> GetAccountLockoutPolicy(const Context& ctx) = 0;
  virtual Result<bool> GetLogoutPolicy(const Context& ctx) = 0;
  virtual Result<std::vector<PasswordPolicy>> GetPasswordPolicy(const Context& ctx) = 0;
  virtual Result<SessionLimit> GetSessionLimit(const Context& ctx) = 0;
  virtual Result<int64_t> GetSessionTimeoutPolicy(const Context& ctx) = 0;
  virtual Result<void> InsureSessionLimit(const Context& ctx) = 0;
  virtual Result<void> SetAccountLockoutPolicy(const Context& ctx, const AccountLockoutPolicy& policy) = 0;
  virtual Result<void> SetLogoutPolicy(const Context& ctx, bool enabled) = 0;
  virtual Result<void> SetPasswordPolicy(const Context& ctx, const std::vector<PasswordPolicy>& params) = 0;
  virtual Result<void> SetSessionTimeoutPolicy(const Context& ctx, int64_t timeoutSeconds) = 0;
  virtual Result<void> SetSystemSessionLimit(const Context& ctx, int64_t number, bool enabled) = 0;
  virtual Result<void> SetTimeSessionLimit(const Context& ctx, const types::Time& start, const types::Time& end,
                                           bool enabled) = 0;
  virtual Result<void> SetUserSessionLimit(const Context& ctx, int64_t number, bool enabled) = 0;
};

}  // namespace orvane::domain
