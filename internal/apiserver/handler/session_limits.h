// The session limits of the security policy, applied to every sign-in: the
// console's two sign-ins and the OIDC facade's token route.
//
// A sign-in is decided after the identity server opened its session, in one
// fixed order that every API server sees alike: the user's sessions sorted by
// start time (ties by session id). A new session stays only when fewer than
// the limit sort before it; otherwise it is ended again and the sign-in
// refused. So of sign-ins released together exactly as many succeed as the
// limit leaves room for, and the limit is never exceeded.
//
// The identity server records a session's start in whole seconds, so a
// session opened later in the same second may still sort before one already
// decided. A decision therefore waits until the start's second has passed
// (ORVANE_SESSION_ORDER_SETTLE_MS after the start, default 1100, at most a
// few seconds) and reads the sessions then.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/login_service.h"
#include "internal/domain/security_policy_service.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

struct SessionStart {
  std::string id;
  int64_t startMs = 0;  // Unix milliseconds, as the identity server gives it
};

// The identity-server calls of the login flow, over the product realm.
class ILoginIdentityServer {
 public:
  virtual ~ILoginIdentityServer() = default;
  // Whether the product client can be looked up (its secret included).
  virtual Result<void> CheckProductClient(const Context& ctx) = 0;
  // The refresh grant of the product client.
  virtual Result<domain::LoginTokens> RefreshUserToken(const Context& ctx, const std::string& refreshToken) = 0;
  // The user's sessions in the product realm.
  virtual Result<std::vector<SessionStart>> UserSessions(const Context& ctx, const std::string& userId) = 0;
  // Active sessions of the product client.
  virtual Result<int64_t> ClientSessionCount(const Context& ctx) = 0;
  // Not-found errors keep the form keycloak::IsNotFound recognises.
  virtual Result<void> DeleteUserSession(const Context& ctx, const std::string& sessionId) = 0;
};

class SessionLimits {
 public:
  static constexpr std::chrono::milliseconds kDefaultSettle{1100};
  // ORVANE_SESSION_ORDER_SETTLE_MS, else the default.
  static std::chrono::milliseconds SettleFromEnvironment();

  // `security` null: every sign-in is refused when `refuseWithoutLimits`,
  // else none is limited.
  SessionLimits(std::shared_ptr<ILoginIdentityServer> identity, std::shared_ptr<domain::ISecurityPolicyService> security,
                bool refuseWithoutLimits, std::chrono::milliseconds settle);

  // Before a sign-in: nothing, or the translated refusal when the limits
  // leave no room for one more session.
  Result<void> Check(const Context& ctx, const std::string& userId) const;

  // After a sign-in opened `sessionId`: nothing, or the refusal, in which
  // case the session has been ended again.
  Result<void> Admit(const Context& ctx, const std::string& userId, const std::string& sessionId) const;

  bool Enforced() const { return security_ != nullptr || refuseWithoutLimits_; }

 private:
  Result<void> Decide(const Context& ctx, const std::string& userId, const std::string& sessionId) const;
  // The limits a sign-in meets: none when nothing is limited, or the
  // refusal when they cannot be read.
  Result<std::optional<domain::SessionLimit>> limits(const Context& ctx) const;

  std::shared_ptr<ILoginIdentityServer> identity_;
  std::shared_ptr<domain::ISecurityPolicyService> security_;
  bool refuseWithoutLimits_;
  std::chrono::milliseconds settle_;
};

}  // namespace orvane::apiserver::handler
