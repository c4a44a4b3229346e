#include "internal/repository/access_token_records.h"

#include "internal/infra/errs/code_error.h"

namespace orvane::repository {
namespace {

// The code the access-token store answers an unknown id with.
constexpr const char* kNoAccessTokenRecord = "AT001";

// Every group of the user (page 1 of size -1), by name as tokens name them.
Result<UserGroupsCache::Groups> GroupNamesOf(domain::IUserRepository& users, const Context& ctx,
                                             const std::string& userId) {
  auto page = users.GetUserGroups(ctx, userId, "", 1, -1);
  if (!page) return Fail(std::move(page.error()));
  UserGroupsCache::Groups names;
  names.reserve(page->Groups.size());
  for (auto& g : page->Groups) names.push_back(std::move(g.Name));
  return names;
}

}  // namespace

UserGroupsCache::UserGroupsCache(Fetch fetch, std::chrono::milliseconds ttl, std::size_t capacity, Clock clock)
    : fetch_(std::move(fetch)), ttl_(ttl), capacity_(capacity), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

Result<UserGroupsCache::Groups> UserGroupsCache::Get(const Context& ctx, const std::string& userId) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(userId);
    if (it != entries_.end() && clock_() - it->second.read_at < ttl_) return it->second.groups;
  }
  // A caller that joins a read in progress gets what that read finds; the
  // read began before the caller came, so the bound holds for it too.
  return reads_.Do(userId, ttl_, [&]() -> Result<Groups> {
    const auto began = clock_();
    auto groups = fetch_(ctx, userId);
    if (groups) Keep(userId, *groups, began);
    return groups;
  });
}

void UserGroupsCache::Keep(const std::string& userId, Groups groups, std::chrono::steady_clock::time_point readAt) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= capacity_ && !entries_.contains(userId)) {
    const auto now = clock_();
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.read_at >= ttl_; });
    // Still full of fresh answers: start over rather than track ages.
    if (entries_.size() >= capacity_) entries_.clear();
  }
  auto [it, added] = entries_.try_emplace(userId);
  // An older read that ends late never replaces a newer answer.
  if (!added && readAt < it->second.read_at) return;
  it->second.groups = std::move(groups);
  it->second.read_at = readAt;
}

AccessTokenRecords::AccessTokenRecords(std::shared_ptr<domain::IAccessTokenRepository> store,
                                       std::shared_ptr<domain::IUserRepository> users,
                                       std::chrono::milliseconds groupsTTL, UserGroupsCache::Clock clock)
    : store_(std::move(store)),
      users_(std::move(users)),
      groups_(
          [users = users_](const Context& ctx, const std::string& userId) -> Result<UserGroupsCache::Groups> {
            if (!users) return UserGroupsCache::Groups{};
            return GroupNamesOf(*users, ctx, userId);
          },
          groupsTTL, kGroupsCapacity, std::move(clock)) {}

Result<std::optional<utils::OpenApiTokenRecord>> AccessTokenRecords::Find(const Context& ctx,
                                                                          const openapi::AccessToken& token) {
  auto info = store_->GetAccessTokenInfo(ctx, token.id);
  if (!info) {
    const auto* code = info.error().As<errs::CodeError>();
    if (code != nullptr && code->code == kNoAccessTokenRecord) return std::optional<utils::OpenApiTokenRecord>();
    return std::unexpected(info.error());
  }
  utils::OpenApiTokenRecord record{info->UserId, info->Enabled, std::nullopt, {}};
  if (info->ExpiredAt) record.expires_at_ms = info->ExpiredAt->UnixMS();
  if (record.enabled && !record.user_id.empty() && record.user_id == token.subject) {
    auto groups = groups_.Get(ctx, record.user_id);
    if (!groups) return Fail(Error("the user's groups cannot be read", groups.error()));
    record.groups = std::move(*groups);
  }
  return std::optional<utils::OpenApiTokenRecord>(std::move(record));
}

}  // namespace orvane::repository
