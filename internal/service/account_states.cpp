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
      return Fail(Error::WithPayload("account disabled", utils::AccountInactive{}));
    case AccountState::kDeleted:
      return Fail(Error::WithPayload("account deleted", utils::AccountInactive{}));
  }
  return Fail("account state unknown");
}

Result<AccountState> AccountStates::State(const std::string& accountId) const {
  if (accountId.empty()) return AccountState::kDeleted;
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(accountId); it != entries_.end() && it->second.state && now_() < it->second.expires) {
      return *it->second.state;
    }
  }
  // The window only bounds a read that hangs; the identity server's own
  // time limit ends it sooner.
  return reads_.Do(accountId, lifetime_ * 10, [&] { return refresh(accountId); });
}

Result<AccountState> AccountStates::refresh(const std::string& accountId) const {
  uint64_t startGeneration;
  {
    std::unique_lock lock(mu_);
    Entry& entry = entryFor(accountId);
    // A request that missed the state just before the previous read stored
    // it comes here after that read ended: no second read for it.
    if (entry.state && now_() < entry.expires) return *entry.state;
    ++entry.reading;
    startGeneration = entry.generation;
  }
  // Not the request's context: the read serves every request waiting on it.
  auto user = users_->GetUser(Context::Background(), accountId);
  if (user) {
    const auto state = user->Enabled ? AccountState::kActive : AccountState::kDisabled;
    endRead(accountId, startGeneration, state);
    return state;
  }
  if (keycloak::IsNotFound(user.error())) {
    endRead(accountId, startGeneration, AccountState::kDeleted);
    return AccountState::kDeleted;
  }
  std::optional<AccountState> lastKnown;
  {
    std::unique_lock lock(mu_);
    const auto now = now_();
    if (auto it = entries_.find(accountId); it != entries_.end()) {
      if (it->second.state && now < it->second.learnt + kStaleGrace) lastKnown = it->second.state;
    }
  }
  endRead(accountId, startGeneration, std::nullopt);
  if (lastKnown) {
    log::Warnw("account state not read: the last known one is used", "accountId", accountId, "error", user.error());
    return *lastKnown;
  }
  log::Warnw("account state not read: the account is refused", "accountId", accountId, "error", user.error());
  return Fail(Error("account state unknown", user.error()));
}

void AccountStates::endRead(const std::string& accountId, uint64_t startGeneration,
                            std::optional<AccountState> state) const {
  const auto now = now_();
  std::unique_lock lock(mu_);
  auto it = entries_.find(accountId);
  if (it == entries_.end()) return;  // entries being read are never dropped
  Entry& entry = it->second;
  --entry.reading;
  if (state) {
    if (entry.generation == startGeneration) {
      entry.state = state;
      entry.learnt = now;
      entry.expires = now + lifetime_;
    } else if (!entry.state) {
      // Invalidated while read: the answer may be older than the change, so
      // it only stands in for an identity server that cannot be read.
      entry.state = state;
      entry.learnt = now;
      entry.expires = now;
    }
    // Otherwise a state set while the read ran is newer: it stays.
  }
  if (!entry.state && entry.reading == 0) entries_.erase(it);
}

AccountStates::Entry& AccountStates::entryFor(const std::string& accountId) const {
  if (entries_.size() >= kMaxAccounts && !entries_.contains(accountId)) {
    const auto now = now_();
    std::erase_if(entries_, [&](const auto& e) {
      return e.second.reading == 0 && (!e.second.state || e.second.expires <= now);
    });
    if (entries_.size() >= kMaxAccounts) std::erase_if(entries_, [](const auto& e) { return e.second.reading == 0; });
  }
  return entries_[accountId];
}

void AccountStates::Invalidate(const std::string& accountId) const {
  {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(accountId); it != entries_.end()) {
      if (it->second.reading == 0) {
        entries_.erase(it);
      } else {
        // Kept for the read in flight, which then does not cache its answer.
        it->second.state.reset();
        ++it->second.generation;
      }
    }
  }
  // A request after the invalidation reads again rather than joining a read
  // that began before it.
  reads_.Forget(accountId);
}

void AccountStates::Set(const std::string& accountId, AccountState state) const {
  const auto now = now_();
  std::unique_lock lock(mu_);
  Entry& entry = entryFor(accountId);
  ++entry.generation;  // a read in flight must not put back what it saw
  entry.state = state;
  entry.learnt = now;
  entry.expires = now + lifetime_;
}

}  // namespace orvane::service
