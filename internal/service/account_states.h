// The states of accounts as the identity server has them (exists and
// enabled, disabled, deleted), kept for a short lifetime so that checking
// every request's account costs a hash look-up. A state older than its
// lifetime is read again from the identity server (one read per account at a
// time, however many requests wait for it; after an invalidation the next
// request starts a fresh one). The event intake and this
// system's own deletes and disables drop or set a state at once; the
// lifetime bounds how long a change made elsewhere takes to count.
//
// An invalidation or a set counts for its own account only: a read in flight
// for that account does not keep its answer for a lifetime (the account
// changed while it ran), while reads of other accounts are cached as usual.
//
// When the identity server cannot be read, a state learnt within
// kStaleGrace is still used (logged); an account never seen is refused.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // is not enough, all of them but those of accounts being read.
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
  // One account: its last known state (none after an invalidation, or while
  // its first read runs) and what a read in flight needs to tell whether the
  // account changed under it.
  struct Entry {
    std::optional<AccountState> state;
    Clock::time_point learnt;
    Clock::time_point expires;
    // Counts this account's invalidations and sets.
    uint64_t generation = 0;
    // Reads of this account in flight; while there are any, the entry stays.
    int reading = 0;
  };
  Result<AccountState> refresh(const std::string& accountId) const;
  // Ends a read that began at startGeneration; state is what it learnt
  // (none when the identity server could not be read).
  void endRead(const std::string& accountId, uint64_t startGeneration, std::optional<AccountState> state) const;
  // The account's entry, making room first when it is new and the map full.
  Entry& entryFor(const std::string& accountId) const;

  std::shared_ptr<domain::IUserRepository> users_;
  std::chrono::milliseconds lifetime_;
  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::string, Entry> entries_;
  mutable singleflight::Group<Result<AccountState>> reads_;
};

}  // namespace orvane::service
