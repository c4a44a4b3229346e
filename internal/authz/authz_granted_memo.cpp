#include "internal/authz/authz_granted_memo.h"

#include <algorithm>
#include <string_view>

namespace orvane::repository::authz {

namespace {

uint64_t memoMix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// The list of every platform permission is one object for the life of the
// process: asked for by its address, it needs no hashing or comparing of its
// texts (no other list can have that address).
bool isPlatformList(const types::Permissions& requested) { return &requested == &types::GlobalPermissions(); }

uint64_t memoKeyOf(std::span<const uint32_t> roles, const types::Permissions& requested, bool platformList) {
  uint64_t h = roles.size();
  for (uint32_t r : roles) h = memoMix(h, r);
  if (platformList) return memoMix(h, 0x706c6174666f726dULL);
  h = memoMix(h, requested.size());
  for (const auto& p : requested) h = memoMix(h, std::hash<std::string_view>{}(p.String()));
  return h;
}

}  // namespace

types::Permissions grantedPermissionsMemo::granted(std::span<const uint32_t> roles,
                                                   const types::Permissions& requested,
                                                   const grantsFn& grants) const {
  const bool platformList = isPlatformList(requested);
  const uint64_t key = memoKeyOf(roles, requested, platformList);
  shard& s = shards_[key % kShards];
  std::shared_ptr<const types::Permissions> remembered;
  {
    std::lock_guard lock(s.mu);
    // Equal keys are compared in full: a remembered answer is only ever
    // given for the very same roles and list.
    auto [begin, end] = s.entries.equal_range(key);
    for (auto it = begin; it != end; ++it) {
      const entry& e = it->second;
      const bool sameList = platformList ? e.platformList : !e.platformList && e.requested == requested;
      if (sameList && std::equal(e.roles.begin(), e.roles.end(), roles.begin(), roles.end())) {
        remembered = e.granted;
        break;
      }
    }
  }
  if (remembered) return *remembered;
  // Computed outside the lock: two requests of a new set may both compute
  // it, and both get the same answer.
  types::Permissions out;
  for (const auto& p : requested) {
    if (grants(p)) out.push_back(p);
  }
  std::lock_guard lock(s.mu);
  if (s.entries.size() >= kEntriesPerShard) s.entries.clear();
  s.entries.emplace(key, entry{std::vector<uint32_t>(roles.begin(), roles.end()), platformList,
                               platformList ? types::Permissions{} : requested,
                               std::make_shared<const types::Permissions>(out)});
  return out;
}

}  // namespace orvane::repository::authz
