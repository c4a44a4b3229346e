// The groups an account belongs to now, as the identity server has them: by
// id, with their path (a subgroup "/dev/ops" is never the top-level "/ops").
// A group binding holds the id of the group it was made for, so these ids,
// and never the group names a token carries, are what the permission checks
// match: a member removed from a group loses its rights with every token
// issued before, and a subgroup that shares a top-level group's name holds
// nothing of it.
//
// Each account's groups are kept for a short lifetime (the account-state
// interval), so that a check costs a hash look-up; an older entry is read
// again (one read per account at a time, however many requests wait for it).
// This system's own membership changes drop the account's entry at once; the
// lifetime bounds how long a change made in the identity server itself takes
// to count. A read that an invalidation overtook is not kept for a lifetime.
//
// When the identity server cannot be read, the groups learnt within
// kStaleGrace (the bound the account states use) stand in, logged; an
// account whose groups were never learnt is in none. Rights are never wider
// than the last answer of the identity server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/singleflight/singleflight.h"

namespace orvane::keycloak {
class KeycloakInterface;
}

namespace orvane::service {

struct AccountGroup {
  std::string id;
  std::string path;  // "/parent/child"
  bool operator==(const AccountGroup&) const = default;
};

class AccountGroups {
 public:
  using Clock = std::chrono::steady_clock;
  using Groups = std::vector<AccountGroup>;
  // Every group the account is a member of; an empty list for an account
  // the identity server does not know.
  using Read = std::function<Result<Groups>(const Context& ctx, const std::string& accountId)>;
  static constexpr std::chrono::seconds kDefaultLifetime{2};
  static constexpr std::chrono::minutes kStaleGrace{5};
  // Beyond this many accounts the expired entries are dropped, and when that
  // is not enough, all of them but those being read.
  static constexpr size_t kMaxAccounts = 100000;

  // A lifetime of zero or less is the default.
  AccountGroups(Read read, std::chrono::milliseconds lifetime, std::function<Clock::time_point()> now = {});

  // The account's groups; an error only when they were never learnt (or
  // learnt too long ago) and cannot be read now.
  Result<Groups> GroupsOf(const std::string& accountId) const;
  // Their ids, in the identity server's order; none on an error (logged).
  std::vector<std::string> IdsOf(const std::string& accountId) const;

  // The account's memberships changed: the next check reads them again.
  void Invalidate(const std::string& accountId) const;

 private:
  struct Entry {
    std::optional<Groups> groups;  // none after an invalidation, or while the first read runs
    Clock::time_point learnt;
    Clock::time_point expires;
    uint64_t generation = 0;  // counts this account's invalidations
    int reading = 0;          // reads in flight; while there are any, the entry stays
  };
  Result<Groups> refresh(const std::string& accountId) const;
  Entry& entryFor(const std::string& accountId) const;

  Read read_;
  std::chrono::milliseconds lifetime_;
  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::string, Entry> entries_;
  mutable singleflight::Group<Result<Groups>> reads_;
};

// The reader of the identity server's groups of an account (its
// users/{id}/groups, page by page); a 404 (no such account) is no group.
AccountGroups::Read IdentityServerAccountGroups(std::shared_ptr<keycloak::KeycloakInterface> identity);

}  // namespace orvane::service
