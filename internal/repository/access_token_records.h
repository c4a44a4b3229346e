// The personal access-token records as the token verifier reads them, with
// the token owner's current groups.
//
// The record is read from the access-token store on every check (no cache),
// so that disabling or deleting it withdraws its tokens at once. The groups
// come from the user store through UserGroupsCache: a user's groups are read
// at most once per TTL (kGroupsTTL, 5 seconds, in production), so a user who
// leaves a group loses the group's rights for every token within that bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/domain/access_token_repository.h"
#include "internal/domain/user_repository.h"
#include "internal/infra/utils/token_verifier.h"
#include "pkg/singleflight/singleflight.h"

namespace orvane::repository {

// A user's group names, each answer used for at most `ttl` after the read
// that produced it began. Reads of one user that overlap share one read of
// the source. A failed read is not kept: the next call reads again. At most
// `capacity` users are kept. Safe for any number of callers at once.
class UserGroupsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Groups = std::vector<std::string>;
  using Fetch = std::function<Result<Groups>(const Context& ctx, const std::string& userId)>;

  UserGroupsCache(Fetch fetch, std::chrono::milliseconds ttl, std::size_t capacity, Clock clock = {});

  Result<Groups> Get(const Context& ctx, const std::string& userId);

 private:
  struct Entry {
    Groups groups;
    std::chrono::steady_clock::time_point read_at;  // when the read began
  };
  void Keep(const std::string& userId, Groups groups, std::chrono::steady_clock::time_point readAt);

  Fetch fetch_;
  std::chrono::milliseconds ttl_;
  std::size_t capacity_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  singleflight::Group<Result<Groups>> reads_;
};

class AccessTokenRecords : public utils::IOpenApiTokenRecords {
 public:
  static constexpr std::chrono::seconds kGroupsTTL{5};
  static constexpr std::size_t kGroupsCapacity = 10000;

  // Without `users`, every record carries no groups: a token then holds only
  // what its user holds directly.
  explicit AccessTokenRecords(std::shared_ptr<domain::IAccessTokenRepository> store,
                              std::shared_ptr<domain::IUserRepository> users = nullptr,
                              std::chrono::milliseconds groupsTTL = kGroupsTTL, UserGroupsCache::Clock clock = {});

  // AT001 (no such record) is "none"; any other failure, of the record or of
  // the groups, is an error, so the token is refused. The groups are read
  // only for an enabled record of the token's own subject.
  Result<std::optional<utils::OpenApiTokenRecord>> Find(const Context& ctx,
                                                        const openapi::AccessToken& token) override;

 private:
  std::shared_ptr<domain::IAccessTokenRepository> store_;
  std::shared_ptr<domain::IUserRepository> users_;
  UserGroupsCache groups_;
};

}  // namespace orvane::repository
