// The states of accounts as the identity server has them (exists and
// enabled, disabled, deleted), kept for a short lifetime so that checking
// every request's account costs a hash look-up. A state older than its
// lifetime is read again from the identity server (one read per account at a
// time, however many requests wait for it). The event intake and this
// system's own deletes and disables drop or set a state at once; the
// lifetime bounds how long a change made elsewhere takes to count.
//
// When the identity server cannot be read, a state learnt within
// kStaleGrace is still used (logged); an account never seen is refused.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal/domain/user_repository.h"
#include "internal/infra/utils/account_state_check.h"
#include "pkg/singleflight/singleflight.h"

namespace orvane::service {

enum class AccountState { kActive, kDisabled, kDeleted };

class AccountStates : public utils::IAccountStateCheck {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultLifetime{2};
  static constexpr std::chrono::minutes kStaleGrace{5};
  // Beyond this many accounts the expired states are dropped, and when that
  // is not enough, all of them.
  static constexpr size_t kMaxAccounts = 100000;

  // `users` reads one account by id (GetUser; the identity server's 404
  // means deleted). A lifetime of zero or less is the default.
  AccountStates(std::shared_ptr<domain::IUserRepository> users, std::chrono::milliseconds lifetime,
                std::function<Clock::time_point()> now = {});

  Result<void> CheckActive(const Context& ctx, const std::string& accountId) const override;
  void Invalidate(const std::string& accountId) const override;
  // Records a state learnt elsewhere (an event, a comparison).
  void Set(const std::string& accountId, AccountState state) const;

  // The state, read again when older than the lifetime.
  Result<AccountState> State(const std::string& accountId) const;

 private:
  struct Entry {
    AccountState state = AccountState::kActive;
    Clock::time_point learnt;
    Clock::time_point expires;
  };
  Result<AccountState> refresh(const std::string& accountId) const;
  void store(const std::string& accountId, AccountState state, bool cacheable) const;

  std::shared_ptr<domain::IUserRepository> users_;
  std::chrono::milliseconds lifetime_;
  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::string, Entry> entries_;
  // Counts invalidations: a read that started before one does not keep its
  // answer for a lifetime, since the account changed while it ran.
  mutable uint64_t invalidations_ = 0;
  mutable singleflight::Group<Result<AccountState>> reads_;
};

}  // namespace orvane::service
