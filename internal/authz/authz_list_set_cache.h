// The ascending id sets the workspace and folder listings cut their pages
// from, kept per caller while the snapshots they were computed from stand.
//
// A caller who sees a whole tree through a folder role has a set as large
// as the tree; computing it walks every node below the binding. A listing
// asks for the same set page after page, so the set is computed once for the
// published snapshots and each later page costs its own rows: the total is
// the set's size and the page a slice of it, both from one set, so a page and
// its total always agree.
//
// A set is found only while every snapshot it was computed from is still the
// published one: the first look-up after a build drops every set. The sets
// held are bounded in number and in ids (the least recently used goes
// first); a set larger than the whole bound is not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/domain/authz_member_key.h"

namespace orvane::repository::authz {

class listSetCache {
 public:
  using idSet = std::shared_ptr<const std::vector<int64_t>>;

  // The snapshots a set is computed from (any may be null).
  struct sources {
    std::shared_ptr<const void> roles, folders, workspaces;
  };

  explicit listSetCache(size_t maxSets = 256, size_t maxIds = size_t{2} << 20);

  // What identifies a set: its kind (a letter), the permission's text and
  // the caller's member keys in their order.
  static std::string keyOf(char kind, std::string_view permission,
                           std::span<const domain::authzkey::hashedKey> keys);

  // The set kept under key for these very snapshots; null when there is none.
  idSet find(const sources& from, const std::string& key);
  // Keeps set under key, for the snapshots it was computed from.
  void keep(const sources& from, const std::string& key, idSet set);

  size_t sets() const;

 private:
  struct heldSnapshot {
    const void* at = nullptr;
    std::weak_ptr<const void> alive;
    // The very object: a freed snapshot's address reused by a later one
    // fails the second test.
    bool is(const std::shared_ptr<const void>& p) const { return at == p.get() && (!at || !alive.expired()); }
  };
  struct entry {
    std::string key;
    idSet set;
  };

  // Whether the held sets are of these snapshots; if not, drops them and
  // holds these snapshots' from now on. Under mu_.
  void adopt(const sources& from);

  const size_t maxSets_, maxIds_;
  mutable std::mutex mu_;
  heldSnapshot roles_, folders_, workspaces_;
  std::list<entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<entry>::iterator> byKey_;
  size_t ids_ = 0;
};

}  // namespace orvane::repository::authz
