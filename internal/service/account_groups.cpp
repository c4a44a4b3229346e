#include "internal/service/account_groups.h"

#include <mutex>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/keycloak_interface.h"
#include "internal/infra/log/log.h"

namespace orvane::service {

AccountGroups::AccountGroups(Read read, std::chrono::milliseconds lifetime, std::function<Clock::time_point()> now)
    : read_(std::move(read)), lifetime_(lifetime), now_(std::move(now)) {
  if (lifetime_ <= std::chrono::milliseconds::zero()) lifetime_ = kDefaultLifetime;
  if (!now_) now_ = [] { return Clock::now(); };
}

Result<AccountGroups::Groups> AccountGroups::GroupsOf(const std::string& accountId) const {
  if (accountId.empty()) return Groups{};
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(accountId); it != entries_.end() && it->second.groups && now_() < it->second.expires) {
      return *it->second.groups;
    }
  }
  // The window only bounds a read that hangs; the identity server's own
  // time limit ends it sooner.
  return reads_.Do(accountId, lifetime_ * 10, [&] { return refresh(accountId); });
}

std::vector<std::string> AccountGroups::IdsOf(const std::string& accountId) const {
  auto groups = GroupsOf(accountId);
  if (!groups) return {};
  std::vector<std::string> ids;
  ids.reserve(groups->size());
  for (auto& g : *groups) {
    if (!g.id.empty()) ids.push_back(std::move(g.id));
  }
  return ids;
}

Result<AccountGroups::Groups> AccountGroups::refresh(const std::string& accountId) const {
  uint64_t startGeneration;
  {
    std::unique_lock lock(mu_);
    Entry& entry = entryFor(accountId);
    // A request that missed the groups just before the previous read stored
    // them comes here after that read ended: no second read for it.
    if (entry.groups && now_() < entry.expires) return *entry.groups;
    ++entry.reading;
    startGeneration = entry.generation;
  }
  // Not the request's context: the read serves every request waiting on it.
  auto read = read_ ? read_(Context::Background(), accountId) : Result<Groups>(Groups{});
  const auto now = now_();
  std::unique_lock lock(mu_);
  auto it = entries_.find(accountId);  // entries being read are never dropped
  Entry& entry = it->second;
  --entry.reading;
  if (read) {
    if (entry.generation == startGeneration) {
      entry.groups = *read;
      entry.learnt = now;
      entry.expires = now + lifetime_;
    }
    // Invalidated while read: the answer may be older than the change. It
    // is answered to the requests that waited for it (they came before the
    // change), and not kept.
    if (!entry.groups && entry.reading == 0) entries_.erase(it);
    return std::move(*read);
  }
  if (entry.groups && now < entry.learnt + kStaleGrace) {
    log::Warnw("account groups not read: the last known ones are used", "accountId", accountId, "error",
               read.error());
    return *entry.groups;
  }
  log::Warnw("account groups not read: the account is taken to be in no group", "accountId", accountId, "error",
             read.error());
  if (!entry.groups && entry.reading == 0) entries_.erase(it);
  return Fail(Error("account groups unknown", read.error()));
}

AccountGroups::Entry& AccountGroups::entryFor(const std::string& accountId) const {
  if (entries_.size() >= kMaxAccounts && !entries_.contains(accountId)) {
    const auto now = now_();
    std::erase_if(entries_, [&](const auto& e) {
      return e.second.reading == 0 && (!e.second.groups || e.second.learnt + kStaleGrace <= now);
    });
    if (entries_.size() >= kMaxAccounts) std::erase_if(entries_, [](const auto& e) { return e.second.reading == 0; });
  }
  return entries_[accountId];
}

void AccountGroups::Invalidate(const std::string& accountId) const {
  {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(accountId); it != entries_.end()) {
      if (it->second.reading == 0) {
        entries_.erase(it);
      } else {
        // Kept for the read in flight, which then does not keep its answer.
        it->second.groups.reset();
        ++it->second.generation;
      }
    }
  }
  // A request after the invalidation reads again rather than joining a read
  // that began before it.
  reads_.Forget(accountId);
}

AccountGroups::Read IdentityServerAccountGroups(std::shared_ptr<keycloak::KeycloakInterface> identity) {
  return [identity = std::move(identity)](const Context& ctx, const std::string& accountId) -> Result<AccountGroups::Groups> {
    // Most accounts are in a few groups: one page answers them.
    constexpr int64_t kPage = 500;
    // A server that ignores "first" would answer the same full page for ever.
    constexpr int kMaxPages = 200;
    AccountGroups::Groups out;
    if (!identity) return out;
    for (int page = 0; page < kMaxPages; ++page) {
      auto groups = identity->GetUserGroups(ctx, accountId, std::nullopt, page * kPage, kPage);
      if (!groups) {
        if (keycloak::IsNotFound(groups.error())) return AccountGroups::Groups{};
        return Fail(groups.error());
      }
      for (const auto& g : *groups) {
        AccountGroup one;
        one.id = g.ID().value_or("");
        one.path = g.Path().value_or("");
        out.push_back(std::move(one));
      }
      if (static_cast<int64_t>(groups->size()) < kPage) return out;
    }
    return Fail("the account's groups do not end");
  };
}

}  // namespace orvane::service
