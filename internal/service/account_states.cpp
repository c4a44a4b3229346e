#include "internal/service/account_states.h"

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"

namespace orvane::service {

AccountStates::AccountStates(std::shared_ptr<domain::IUserRepository> users, std::chrono::milliseconds lifetime,
                             std::function<Clock::time_point()> now)
    : users_(std::move(users)), lifetime_(lifetime), now_(std::move(now)) {
  if (lifetime_ <= std::chrono::milliseconds::zero()) lifetime_ = kDefaultLifetime;
  if (!now_) now_ = [] { return Clock::now(); };
}

Result<void> AccountStates::CheckActive(const Context&, const std::string& accountId) const {
  auto state = State(accountId);
  if (!state) return Fail(state.error());
  switch (*state) {
    case AccountState::kActive:
      return Ok();
    case AccountState::kDisabled:
      return Fail("account disabled");
    case AccountState::kDeleted:
      return Fail("account deleted");
  }
  return Fail("account state unknown");
}

Result<AccountState> AccountStates::State(const std::string& accountId) const {
  if (accountId.empty()) return AccountState::kDeleted;
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(accountId); it != entries_.end() && now_() < it->second.expires) {
      return it->second.state;
    }
  }
  // The window only bounds a read that hangs; the identity server's own
  // time limit ends it sooner.
  return reads_.Do(accountId, lifetime_ * 10, [&] { return refresh(accountId); });
}

Result<AccountState> AccountStates::refresh(const std::string& accountId) const {
  uint64_t before;
  {
    std::shared_lock lock(mu_);
    before = invalidations_;
  }
  // Not the request's context: the read serves every request waiting on it.
  auto user = users_->GetUser(Context::Background(), accountId);
  AccountState state;
  if (user) {
    state = user->Enabled ? AccountState::kActive : AccountState::kDisabled;
  } else if (keycloak::IsNotFound(user.error())) {
    state = AccountState::kDeleted;
  } else {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(accountId); it != entries_.end() && now_() < it->second.learnt + kStaleGrace) {
      log::Warnw("account state not read: the last known one is used", "accountId", accountId, "error", user.error());
      return it->second.state;
    }
    log::Warnw("account state not read: the account is refused", "accountId", accountId, "error", user.error());
    return Fail(Error("account state unknown", user.error()));
  }
  bool unchanged;
  {
    std::shared_lock lock(mu_);
    unchanged = invalidations_ == before;
  }
  store(accountId, state, unchanged);
  return state;
}

void AccountStates::store(const std::string& accountId, AccountState state, bool cacheable) const {
  const auto now = now_();
  std::unique_lock lock(mu_);
  if (entries_.size() >= kMaxAccounts && !entries_.contains(accountId)) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
    if (entries_.size() >= kMaxAccounts) entries_.clear();
  }
  entries_[accountId] = Entry{state, now, cacheable ? now + lifetime_ : now};
}

void AccountStates::Invalidate(const std::string& accountId) const {
  std::unique_lock lock(mu_);
  ++invalidations_;
  entries_.erase(accountId);
}

void AccountStates::Set(const std::string& accountId, AccountState state) const {
  {
    std::unique_lock lock(mu_);
    ++invalidations_;  // a read in flight must not put back what it saw
  }
  store(accountId, state, true);
}

}  // namespace orvane::service
