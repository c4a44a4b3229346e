// The id sets the workspace and folder listings cut their pages from: the
// workspaces where the caller holds a permission and the folders the caller
// may see, ascending and distinct, computed over one load of the snapshots
// and kept for those snapshots (authz_list_set_cache.h), so that the next
// page of the same caller reads no snapshot at all.
#include <algorithm>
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

void ascendingOnce(std::vector<int64_t>& ids) {
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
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
  size_t lists = 0;
  auto add = [&](std::vector<int64_t> hits) {
    if (hits.empty()) return;
    if (lists++ == 0) {
      ids = std::move(hits);
    } else {
      ids.insert(ids.end(), hits.begin(), hits.end());
    }
  };
  for (const auto& k : keys) {
    if (const uint32_t m = snapshot->members.find(k).idx; m != authz::kNone)
      add(snapshot->workspacesGranting(m, roles, p));  // ascending, distinct
    if (!folders) continue;
    if (const uint32_t m = folders->members.find(k).idx; m != authz::kNone)
      add(snapshot->inheritedGranting(*folders, m, roles, p));  // ascending
  }
  // One list is ascending already (the inherited one may repeat nothing:
  // a workspace has one folder).
  if (lists > 1) ascendingOnce(ids);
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
  size_t lists = 0;
  for (const auto& k : keys) {
    const uint32_t m = snapshot->members.find(k).idx;
    if (m == authz::kNone) continue;
    auto hits = snapshot->foldersGranting(m, roles, p);  // ascending, distinct
    if (hits.empty()) continue;
    if (lists++ == 0) {
      ids = std::move(hits);
    } else {
      ids.insert(ids.end(), hits.begin(), hits.end());
    }
  }
  if (lists > 1) ascendingOnce(ids);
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
