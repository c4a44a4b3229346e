// The id sets the workspace and folder listings cut their pages from: the
// workspaces where the caller holds a permission and the folders the caller
// may see, ascending and distinct, computed over one load of the snapshots
// and kept for those snapshots (authz_list_set_cache.h), so that the next
// page of the same caller reads no snapshot at all.
//
// The first page after a build computes the set, so the sets that grow with
// the installation are held whole by the snapshots and shared, not copied:
// every workspace (a platform role), every folder and every workspace of
// the hierarchy (a binding on the root; authz_workspace_list_index.h), and
// a member's whole list of workspaces. Below the root, a subtree's
// workspaces are one run of the list index, so no folder is searched.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "internal/authz/authz_cache_mem.h"
#include "internal/infra/log/log.h"

namespace orvane::repository {

namespace {

using authz::requestedPermission;

const Error& errWildcard() {
  static const Error e("permission cannot contain *");
  return e;
}

const authz::rolesAuthorizer& noRoles() {
  static const authz::rolesAuthorizer empty;
  return empty;
}

// Sorts ids and drops repeats. A large set of ids that lie close together
// (a tree's workspaces, whose ids the store hands out in turn) is put in
// order through a bitmap of its range: one pass instead of a sort, which for
// a hundred thousand ids was most of a listing's cost.
void ascendingOnce(std::vector<int64_t>& ids) {
  if (ids.size() < 2) return;
  if (std::is_sorted(ids.begin(), ids.end())) {
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return;
  }
  const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
  const int64_t low = *lo;
  const uint64_t width = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(low);  // exact, even across 0
  if (ids.size() >= 256 && width / 64 <= ids.size() * 4) {
    std::vector<uint64_t> bits(width / 64 + 1, 0);
    for (int64_t id : ids) {
      const uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(low);
      bits[at >> 6] |= uint64_t{1} << (at & 63);
    }
    size_t n = 0;
    for (size_t w = 0; w < bits.size(); ++w) {
      for (uint64_t b = bits[w]; b != 0; b &= b - 1) {
        ids[n++] = static_cast<int64_t>(static_cast<uint64_t>(low) + w * 64 + static_cast<uint64_t>(std::countr_zero(b)));
      }
    }
    ids.resize(n);
    return;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Whether each role grants p, asked once per role (a member's bindings
// often repeat one).
class roleGrants {
 public:
  roleGrants(const authz::rolesAuthorizer& roles, const requestedPermission& p) : roles_(roles), p_(p) {}
  bool operator()(uint32_t role) {
    for (const auto& [r, granted] : seen_) {
      if (r == role) return granted;
    }
    const uint32_t one[] = {role};
    const bool granted = roles_.grantsOrAnyone(one, p_);
    seen_.emplace_back(role, granted);
    return granted;
  }

 private:
  const authz::rolesAuthorizer& roles_;
  const requestedPermission& p_;
  std::vector<std::pair<uint32_t, bool>> seen_;
};

// The folders a member's bindings reach (each binding's own and every one
// below it) whose role is accepted: in no order, repeated where bindings
// nest. The caller puts the whole set in order once.
template <class Accept>
void appendReached(const authz::folderAuthorizer& folders, uint32_t member, Accept&& accept, std::vector<int64_t>& out) {
  const auto bindings = folders.bindingsOf(member);
  const int64_t* folder = folders.foldersOf(member);
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (!accept(bindings[i].role)) continue;
    out.push_back(folder[i]);
    if (const uint32_t node = folders.nodeOf(bindings[i]); node != authz::kNone) folders.graph->appendBelow(node, out);
  }
}

domain::NodeIdSet listSetOf(std::vector<int64_t> ids) {
  return std::make_shared<const std::vector<int64_t>>(std::move(ids));
}

// base (ascending, distinct) with extra added, ascending and distinct:
// base itself when extra adds nothing, so that a set of the whole
// hierarchy (or of a member's whole list) stays the shared one.
domain::NodeIdSet withExtraIds(const domain::NodeIdSet& base, std::vector<int64_t>& extra) {
  if (extra.size() * 16 < base->size()) {
    // A few: each looked up.
    extra.erase(std::remove_if(extra.begin(), extra.end(),
                               [&](int64_t id) { return std::binary_search(base->begin(), base->end(), id); }),
                extra.end());
    if (extra.empty()) return base;
  }
  ascendingOnce(extra);
  if (std::includes(base->begin(), base->end(), extra.begin(), extra.end())) return base;
  std::vector<int64_t> ids;
  ids.reserve(base->size() + extra.size());
  std::set_union(base->begin(), base->end(), extra.begin(), extra.end(), std::back_inserter(ids));
  return listSetOf(std::move(ids));
}

// The workspaces that inherit p from the member's folder bindings (the
// folder role acting as the workspace role of its level): in no order,
// repeated where bindings nest. Through the index when it is of these
// snapshots: a binding on the root sets wholeHierarchy (the index's whole
// set holds its workspaces), one below it in a tree adds its subtree's
// pre-order interval to subtrees; the rest (and every binding without the
// index, or in another graph) finds its folders' workspaces in the pairs.
struct inheritedParts {
  bool wholeHierarchy = false;
  std::vector<std::pair<uint32_t, uint32_t>> subtrees;  // [from, to) of pre-order numbers
};

void appendInherited(const authz::workspaceAuthorizer& snapshot, const authz::folderAuthorizer& folders,
                     const authz::workspaceListIndex* lists, uint32_t member, const authz::rolesAuthorizer& roles,
                     const requestedPermission& p, inheritedParts& parts, std::vector<int64_t>& out) {
  roleGrants granted(roles, p);
  std::vector<int64_t> reached;
  const auto bindings = folders.bindingsOf(member);
  const int64_t* folder = folders.foldersOf(member);
  const size_t nodes = folders.graph->ids.size();
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (!granted(snapshot.acting(bindings[i].role))) continue;
    const uint32_t node = folders.nodeOf(bindings[i]);
    if (lists && node == 0) {  // the root reaches every node, in any graph
      parts.wholeHierarchy = true;
    } else if (lists && node != authz::kNone && lists->byPreorder()) {
      // A tree binding holds its pre-order number and the size of its subtree.
      const uint32_t from = bindings[i].place;
      if (bindings[i].span == nodes) {
        parts.wholeHierarchy = true;
      } else {
        parts.subtrees.emplace_back(from, from + bindings[i].span);
      }
    } else {
      reached.push_back(folder[i]);
      if (node != authz::kNone) folders.graph->appendBelow(node, reached);
    }
  }
  const auto& byParent = snapshot.byParent;
  for (int64_t f : reached) {
    auto it = std::lower_bound(byParent.begin(), byParent.end(), std::make_pair(f, INT64_MIN));
    for (; it != byParent.end() && it->first == f; ++it) out.push_back(it->second);
  }
}

// The subtrees' workspaces from the index, each subtree once (nested
// intervals are dropped). Subtrees that together hold every workspace of the
// hierarchy give the index's whole set; subtrees that hold most of them give
// the whole set without the few outside them, ascending as it stands; else
// their runs are appended to out (null returned), every id copied once.
domain::NodeIdSet subtreesSet(const authz::workspaceListIndex& lists,
                              std::vector<std::pair<uint32_t, uint32_t>>& subtrees, std::vector<int64_t>& out) {
  std::sort(subtrees.begin(), subtrees.end());
  uint32_t covered = 0;  // the end of the last interval taken
  size_t held = 0;
  auto taken = subtrees.begin();
  for (const auto& [from, to] : subtrees) {
    if (to <= covered) continue;  // within one taken before (intervals of a tree nest or are apart)
    held += lists.below(from, to).size();
    *taken++ = {from, to};
    covered = to;
  }
  subtrees.erase(taken, subtrees.end());
  const auto& all = lists.all();
  if (held == all->size()) return all;
  if (held * 2 > all->size()) {
    // The workspaces between the intervals, then the whole set without them.
    std::vector<int64_t> outside;
    outside.reserve(all->size() - held);
    uint32_t at = 0;
    for (const auto& [from, to] : subtrees) {
      const auto gap = lists.below(at, from);
      outside.insert(outside.end(), gap.begin(), gap.end());
      at = to;
    }
    const auto last = lists.below(at, lists.nodes());
    outside.insert(outside.end(), last.begin(), last.end());
    std::sort(outside.begin(), outside.end());
    std::vector<int64_t> ids;
    ids.reserve(held);
    std::set_difference(all->begin(), all->end(), outside.begin(), outside.end(), std::back_inserter(ids));
    return listSetOf(std::move(ids));
  }
  out.reserve(out.size() + held);
  for (const auto& [from, to] : subtrees) {
    const auto run = lists.below(from, to);
    out.insert(out.end(), run.begin(), run.end());
  }
  return nullptr;
}

// The workspaces where one of the caller's keys holds p: a platform role
// grants every workspace; otherwise each key's own workspace bindings, and
// the workspaces below the folders its folder bindings reach, the folder
// role acting as the workspace role of its level (as the per-permission
// listing gives them). lists, when not null, is of snapshot and folders'
// hierarchy.
Result<domain::NodeIdSet> workspacesOf(std::span<const authz::hashedKey> keys, const types::Permission& permission,
                                       const authz::rolesAuthorizer& roles,
                                       const authz::workspaceAuthorizer* snapshot,
                                       const authz::folderAuthorizer* folders,
                                       const authz::workspaceListIndex* lists) {
  const requestedPermission p(permission);
  std::vector<uint32_t> held;
  roles.rolesOf(keys, held);
  std::vector<int64_t> ids;
  if (roles.grants(held, p)) {
    if (snapshot && snapshot->ascendingWorkspaces) return snapshot->ascendingWorkspaces;
    if (snapshot) ids = snapshot->workspaces;
    ascendingOnce(ids);
    return listSetOf(std::move(ids));
  }
  if (permission.IsWildcard()) return std::unexpected(errWildcard());
  if (!snapshot) return listSetOf(std::move(ids));
  if (snapshot->byParent.empty() || (folders && !folders->graph)) folders = nullptr;  // nothing inherits
  if (!folders) lists = nullptr;
  // Every key's hits, then the whole in order once. A single key's own
  // bindings come ascending and distinct, and are then taken as they are.
  // Sets that come ascending whole (a member's whole list, the whole
  // hierarchy's, most of it) are taken as they stand: the largest is the
  // base the rest is added to.
  inheritedParts parts;
  std::vector<domain::NodeIdSet> wholes;
  for (const auto& k : keys) {
    if (const uint32_t m = snapshot->members.find(k).idx; m != authz::kNone) {
      if (auto every = snapshot->everyWorkspaceGranting(m, roles, p)) {
        wholes.push_back(std::move(every));
      } else if (ids.empty()) {
        ids = snapshot->workspacesGranting(m, roles, p);
      } else {
        auto hits = snapshot->workspacesGranting(m, roles, p);
        ids.insert(ids.end(), hits.begin(), hits.end());
      }
    }
    if (!folders) continue;
    if (const uint32_t m = folders->members.find(k).idx; m != authz::kNone)
      appendInherited(*snapshot, *folders, lists, m, roles, p, parts, ids);
  }
  if (parts.wholeHierarchy) {
    wholes.push_back(lists->all());
  } else if (!parts.subtrees.empty()) {
    if (auto most = subtreesSet(*lists, parts.subtrees, ids)) wholes.push_back(std::move(most));
  }
  if (!wholes.empty()) {
    auto base = std::max_element(wholes.begin(), wholes.end(),
                                 [](const auto& a, const auto& b) { return a->size() < b->size(); });
    for (auto it = wholes.begin(); it != wholes.end(); ++it) {
      if (it != base) ids.insert(ids.end(), (*it)->begin(), (*it)->end());
    }
    return withExtraIds(*base, ids);
  }
  ascendingOnce(ids);
  return listSetOf(std::move(ids));
}

// The folders the caller's keys see ("orvane.folder.get" through a folder
// binding), ascending, each once. A binding on the root sees every node of
// the hierarchy: the hierarchy's own ascending list, with any folder outside
// it that another binding names.
domain::NodeIdSet visibleFoldersOf(std::span<const authz::hashedKey> keys, const authz::rolesAuthorizer& roles,
                                   const authz::folderAuthorizer* snapshot) {
  static const types::Permission kFolderGet("orvane.folder.get");
  std::vector<int64_t> ids;
  if (!snapshot) return listSetOf(std::move(ids));
  const requestedPermission p(kFolderGet);
  roleGrants granted(roles, p);
  const auto& whole = snapshot->graph ? snapshot->graph->ascendingIds : nullptr;
  bool wholeHierarchy = false;
  std::vector<int64_t> outside;  // accepted bindings' folders that are not nodes
  for (const auto& k : keys) {
    const uint32_t m = snapshot->members.find(k).idx;
    if (m == authz::kNone) continue;
    const auto bindings = snapshot->bindingsOf(m);
    const int64_t* folder = snapshot->foldersOf(m);
    for (size_t i = 0; i < bindings.size(); ++i) {
      if (!granted(bindings[i].role)) continue;
      const uint32_t node = snapshot->nodeOf(bindings[i]);
      if (node == authz::kNone) outside.push_back(folder[i]);
      wholeHierarchy = wholeHierarchy || (whole && node == 0);
    }
  }
  if (wholeHierarchy) return withExtraIds(whole, outside);
  for (const auto& k : keys) {
    if (const uint32_t m = snapshot->members.find(k).idx; m != authz::kNone)
      appendReached(*snapshot, m, granted, ids);
  }
  ascendingOnce(ids);
  return listSetOf(std::move(ids));
}

}  // namespace

// The index joins exactly the workspace snapshot and the hierarchy of the
// folder snapshot a listing reads; any other pair (a build just published,
// the index not yet made again) is listed from the snapshots alone.
namespace {

const authz::workspaceListIndex* listIndexFor(const authz::workspaceListIndex* lists,
                                              const authz::workspaceAuthorizer* workspaces,
                                              const authz::folderAuthorizer* folders) {
  if (!lists || !workspaces || !folders || !lists->madeFrom(workspaces, folders->graph.get())) return nullptr;
  return lists;
}

}  // namespace

// Each refresh task calls this after its own publication and reads both
// slots under the lock, so the last call makes the index of the latest
// pair; a folder build that kept its hierarchy finds it current.
void AuthzCacheRepository::refreshWorkspaceLists() {
  try {
    std::lock_guard lock(listsMu_);
    auto workspaces = workspaceAuthorizer_.load();
    auto folders = folderAuthorizer_.load();
    if (!workspaces || !folders || !folders->graph) return;
    if (auto current = workspaceLists_.load(); current && current->madeFrom(workspaces.get(), folders->graph.get()))
      return;
    workspaceLists_.publish(authz::buildWorkspaceListIndex(std::move(workspaces), folders->graph));
  } catch (const std::exception& e) {
    log::Errorf("build workspace list index error: %s", e.what());
  }
}

Result<std::vector<int64_t>> AuthzCacheRepository::ListWorkspaceIdsByPermission(
    const domain::AuthzCallerKeys& caller, const types::Permission& permission) {
  auto roles = roleAuthorizer_.load();
  auto workspaces = workspaceAuthorizer_.load();
  auto folders = folderAuthorizer_.load();
  auto lists = workspaceLists_.load();
  auto ids = workspacesOf(caller.Keys(), permission, roles ? *roles : noRoles(), workspaces.get(), folders.get(),
                          listIndexFor(lists.get(), workspaces.get(), folders.get()));
  if (!ids) return std::unexpected(ids.error());
  return std::vector<int64_t>(**ids);
}

Result<domain::NodeIdSet> AuthzCacheRepository::WorkspaceIdSetByPermission(const domain::AuthzCallerKeys& caller,
                                                                           const types::Permission& permission) {
  // The snapshots are loaded once: the set found or computed, and the
  // snapshots it is kept for, are the same.
  auto roles = roleAuthorizer_.load();
  auto workspaces = workspaceAuthorizer_.load();
  auto folders = folderAuthorizer_.load();
  const authz::listSetCache::sources from{roles, folders, workspaces};
  const std::string key = authz::listSetCache::keyOf('w', permission.String(), caller.Keys());
  if (auto kept = listSets_.find(from, key)) return kept;
  auto lists = workspaceLists_.load();
  auto set = workspacesOf(caller.Keys(), permission, roles ? *roles : noRoles(), workspaces.get(), folders.get(),
                          listIndexFor(lists.get(), workspaces.get(), folders.get()));
  if (!set) return std::unexpected(set.error());
  listSets_.keep(from, key, *set);
  return *set;
}

Result<domain::NodeIdSet> AuthzCacheRepository::VisibleFolderIdSet(const domain::AuthzCallerKeys& caller) {
  // Platform roles play no part here, but the role snapshot says which
  // folder roles grant "orvane.folder.get". The workspace snapshot only
  // names the generation, which the two kinds of set share.
  auto roles = roleAuthorizer_.load();
  auto folders = folderAuthorizer_.load();
  const authz::listSetCache::sources from{roles, folders, workspaceAuthorizer_.load()};
  const std::string key = authz::listSetCache::keyOf('f', {}, caller.Keys());
  if (auto kept = listSets_.find(from, key)) return kept;
  auto set = visibleFoldersOf(caller.Keys(), roles ? *roles : noRoles(), folders.get());
  listSets_.keep(from, key, set);
  return set;
}

}  // namespace orvane::repository
