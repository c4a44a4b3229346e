// Group names to identity-server ids, for the permission checks. A token
// names the caller's groups by name, while a group binding holds the id of
// the group it was made for: a group deleted and created again under the same
// name is a different group, and its members hold nothing of the old one's.
//
// Each name's id is kept for a short lifetime (as the account states are), so
// that a check costs a hash look-up per group; an older entry is read again
// from the identity server (one read per name at a time, however many
// requests wait for it). This system's own renames and deletes, and the event
// intake's, drop entries at once; the lifetime bounds how long a change made
// elsewhere takes to count. A name the identity server does not know maps to
// nothing. When the identity server cannot be read, an id learnt within
// kStaleGrace is still used (logged); a name never resolved maps to nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/singleflight/singleflight.h"

namespace orvane::service {

class GroupDirectory {
 public:
  using Clock = std::chrono::steady_clock;
  // The id of the group of exactly this name; nullopt when there is none.
  using Lookup = std::function<Result<std::optional<std::string>>(const Context& ctx, const std::string& name)>;
  static constexpr std::chrono::seconds kDefaultLifetime{2};
  static constexpr std::chrono::minutes kStaleGrace{5};
  // Beyond this many names the expired entries are dropped, and when that is
  // not enough, all of them.
  static constexpr size_t kMaxNames = 100000;

  // A lifetime of zero or less is the default.
  GroupDirectory(Lookup lookup, std::chrono::milliseconds lifetime, std::function<Clock::time_point()> now = {});

  // The ids of the named groups, in the order of the names; names without a
  // group (or not readable) are left out.
  std::vector<std::string> IdsOf(const std::vector<std::string>& names) const;
  // The id of one name, nullopt when it maps to nothing.
  std::optional<std::string> IdOf(const std::string& name) const;

  // The group of this name was renamed or deleted, or one was created.
  void InvalidateName(const std::string& name) const;
  // The group of this id was renamed or deleted: every name mapped to it.
  void InvalidateId(const std::string& id) const;

 private:
  struct Entry {
    std::optional<std::string> id;
    Clock::time_point learnt;
    Clock::time_point expires;
  };
  std::optional<std::string> refresh(const std::string& name) const;
  void store(const std::string& name, std::optional<std::string> id, bool cacheable) const;

  Lookup lookup_;
  std::chrono::milliseconds lifetime_;
  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::string, Entry> entries_;
  // Counts invalidations: a read that started before one does not keep its
  // answer for a lifetime, since the group changed while it ran.
  mutable uint64_t invalidations_ = 0;
  mutable singleflight::Group<std::optional<std::string>> reads_;
};

}  // namespace orvane::service
