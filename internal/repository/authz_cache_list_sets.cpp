// The id sets the workspace and folder listings cut their pages from: the
// workspaces where the caller holds a permission and the folders the caller
// may see, ascending and distinct, computed over one load of the snapshots
// and kept for those snapshots (authz_list_set_cache.h), so that the next
// page of the same caller reads no snapshot at all.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "internal/repository/authz_cache_mem.h"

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

// The workspaces that inherit p from the member's folder bindings (the
// folder role acting as the workspace role of its level): in no order,
// repeated where bindings nest.
void appendInherited(const authz::workspaceAuthorizer& snapshot, const authz::folderAuthorizer& folders,
                     uint32_t member, const authz::rolesAuthorizer& roles, const requestedPermission& p,
                     std::vector<int64_t>& out) {
  roleGrants granted(roles, p);
  std::vector<int64_t> reached;
  appendReached(folders, member, [&](uint32_t role) { return granted(snapshot.acting(role)); }, reached);
  const auto& byParent = snapshot.byParent;
  for (int64_t folder : reached) {
    auto it = std::lower_bound(byParent.begin(), byParent.end(), std::make_pair(folder, INT64_MIN));
    for (; it != byParent.end() && it->first == folder; ++it) out.push_back(it->second);
  }
}

// The workspaces where one of the caller's keys holds p: a platform role
// grants every workspace; otherwise each key's own workspace bindings, and
// the workspaces below the folders its folder bindings reach, the folder
// role acting as the workspace role of its level (as the per-permission
// listing gives them).
Result<std::vector<int64_t>> workspacesOf(std::span<const authz::hashedKey> keys, const types::Permission& permission,
                                          const authz::rolesAuthorizer& roles,
                                          const authz::workspaceAuthorizer* snapshot,
                                          const authz::folderAuthorizer* folders) {
  const requestedPermission p(permission);
  std::vector<uint32_t> held;
  roles.rolesOf(keys, held);
  std::vector<int64_t> ids;
  if (roles.grants(held, p)) {
    if (snapshot) ids = snapshot->workspaces;
    ascendingOnce(ids);
    return ids;
  }
  if (permission.IsWildcard()) return std::unexpected(errWildcard());
  if (!snapshot) return ids;
  if (snapshot->byParent.empty()) folders = nullptr;  // nothing inherits through the folder snapshot
  // Every key's hits, then the whole in order once. A single key's own
  // bindings come ascending and distinct, and are then taken as they are.
  for (const auto& k : keys) {
    if (const uint32_t m = snapshot->members.find(k).idx; m != authz::kNone) {
      auto hits = snapshot->workspacesGranting(m, roles, p);
      if (ids.empty()) {
        ids = std::move(hits);
      } else {
        ids.insert(ids.end(), hits.begin(), hits.end());
      }
    }
    if (!folders) continue;
    if (const uint32_t m = folders->members.find(k).idx; m != authz::kNone)
      appendInherited(*snapshot, *folders, m, roles, p, ids);
  }
  ascendingOnce(ids);
  return ids;
}

// The folders the caller's keys see ("orvane.folder.get" through a folder
// binding), ascending, each once.
std::vector<int64_t> visibleFoldersOf(std::span<const authz::hashedKey> keys, const authz::rolesAuthorizer& roles,
                                      const authz::folderAuthorizer* snapshot) {
  static const types::Permission kFolderGet("orvane.folder.get");
  std::vector<int64_t> ids;
  if (!snapshot) return ids;
  const requestedPermission p(kFolderGet);
  roleGrants granted(roles, p);
  for (const auto& k : keys) {
    if (const uint32_t m = snapshot->members.find(k).idx; m != authz::kNone)
      appendReached(*snapshot, m, granted, ids);
  }
  ascendingOnce(ids);
  return ids;
}

}  // namespace

Result<std::vector<int64_t>> AuthzCacheRepository::ListWorkspaceIdsByPermission(
    const domain::AuthzCallerKeys& caller, const types::Permission& permission) {
  auto roles = roleAuthorizer_.load();
  auto workspaces = workspaceAuthorizer_.load();
  auto folders = folderAuthorizer_.load();
  return workspacesOf(caller.Keys(), permission, roles ? *roles : noRoles(), workspaces.get(), folders.get());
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
  auto ids = workspacesOf(caller.Keys(), permission, roles ? *roles : noRoles(), workspaces.get(), folders.get());
  if (!ids) return std::unexpected(ids.error());
  auto set = std::make_shared<const std::vector<int64_t>>(std::move(*ids));
  listSets_.keep(from, key, set);
  return set;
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
  auto set = std::make_shared<const std::vector<int64_t>>(
      visibleFoldersOf(caller.Keys(), roles ? *roles : noRoles(), folders.get()));
  listSets_.keep(from, key, set);
  return set;
}

}  // namespace orvane::repository
