// What a set of platform roles grants of a list of requested permissions,
// remembered for the life of one roles snapshot. The console asks for the
// same list (every platform permission) on each of its page loads, and its
// callers hold few distinct sets of roles, so after the first request of a
// set the answer is a look-up instead of some forty permission checks with
// their pattern matches. The memo lives inside the snapshot it answers for:
// a rebuilt snapshot (a role changed, a binding revoked) starts empty, so a
// remembered answer never outlives the grants it was computed from.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "internal/infra/types/permission.h"

namespace orvane::repository::authz {

class grantedPermissionsMemo {
 public:
  // Decides whether one requested permission is granted to the roles.
  using grantsFn = std::function<bool(const types::Permission&)>;

  grantedPermissionsMemo() = default;
  // A copy starts empty: what is remembered belongs to the snapshot that
  // computed it.
  grantedPermissionsMemo(const grantedPermissionsMemo&) {}
  grantedPermissionsMemo& operator=(const grantedPermissionsMemo&) { return *this; }

  // The permissions of `requested` that `roles` (sorted, each once) are
  // granted, in request order with duplicates as requested: remembered, or
  // computed with `grants` and remembered.
  types::Permissions granted(std::span<const uint32_t> roles, const types::Permissions& requested,
                             const grantsFn& grants) const;

  // The entries kept at most (in all shards): a full shard is emptied and
  // refilled, so a flood of distinct role sets costs recomputation, not memory.
  static constexpr size_t kShards = 16;
  static constexpr size_t kEntriesPerShard = 64;

 private:
  struct entry {
    std::vector<uint32_t> roles;
    bool platformList = false;  // requested is types::GlobalPermissions() itself (then not copied)
    types::Permissions requested;
    // Shared, so that the answer is copied out after the shard's lock is let go.
    std::shared_ptr<const types::Permissions> granted;
  };
  struct shard {
    std::mutex mu;
    std::unordered_multimap<uint64_t, entry> entries;
  };
  mutable std::array<shard, kShards> shards_;
};

}  // namespace orvane::repository::authz
