// The state value of the console's code sign-in: the login address carries a
// state that this process signed, and the code sign-in takes back only such
// a state, only once and only while it is fresh. A forged or replayed state
// is refused before the code is exchanged, so a code that an attacker
// obtained cannot be planted in someone else's console (login CSRF).
//
// The state is "<nonce>.<issued at>.<mac>": 16 random bytes (base64url), the
// issuing time in Unix seconds, and the HMAC-SHA256 of the first two parts
// under the signer's key (base64url). The console only echoes it.
//
// Replicas that share one login address need the same key: the setting
// ORVANE_LOGIN_STATE_KEY. Without it each process draws its own key at start,
// and a state is then good only at the replica that issued it. A used state
// is remembered by the process that took it back (until it would have
// expired); another replica does not know it, but the identity server takes
// each code only once, so a replay there cannot sign anyone in twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

class LoginStateSigner {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds

  static constexpr int64_t kDefaultLifetimeSeconds = 600;

  // `key`: the secret; an empty key is replaced by 32 random bytes.
  explicit LoginStateSigner(std::string key, int64_t lifetimeSeconds = kDefaultLifetimeSeconds, Clock clock = {});

  // The key from ORVANE_LOGIN_STATE_KEY, or a random one.
  static std::shared_ptr<LoginStateSigner> FromEnvironment();

  // A new state.
  std::string Issue();
  // Takes a state back: fails with "login state is missing", "login state is
  // not valid" (not one this key signed), "login state has expired" (or
  // dated in the future) or "login state was already used". A state that
  // passes counts as used from then on.
  Result<void> Redeem(std::string_view state);

 private:
  std::string Mac(std::string_view signed_part) const;
  int64_t Now() const;
  void ForgetExpiredLocked(int64_t now);

  std::string key_;
  int64_t lifetime_;
  Clock clock_;
  std::mutex mu_;
  // The nonces taken back, and the same by issuing time for forgetting
  // them once they would have expired anyway.
  std::set<std::string, std::less<>> used_;
  std::multimap<int64_t, std::string> usedByTime_;
};

}  // namespace orvane::apiserver::handler
