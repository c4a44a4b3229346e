#include "internal/authz/authz_cache_mem.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/authz/authz_cache_refresh.h"
#include "internal/authz/authz_change_trigger_kubeclient.h"
#include "internal/infra/log/log.h"
#include "internal/repository/folder_db.h"

namespace orvane::repository {


namespace {

using authz::requestedPermission;

const Error& errPermissionWildcard() {
  static const Error e("permission cannot contain *");
  return e;
}

const authz::rolesAuthorizer& emptyRoles() {
  static const authz::rolesAuthorizer empty;
  return empty;
}

template <class K>
Result<std::vector<authz::Ref<K>>> listAll(const AuthzCacheSources::ListFunc<K>& list) {
  if (!list) return Fail("no source is configured for this kind");
  return list();
}

std::vector<domain::AuthzFolder> toAuthzFolders(const std::vector<int64_t>& ids) {
  std::vector<domain::AuthzFolder> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(domain::AuthzFolder{id});
  return out;
}

// Runs a build, turning an exception into a logged failure: a refresh task
// must outlive any bad input.
template <class F>
void guarded(const char* what, F&& build) {
  try {
    build();
  } catch (const std::exception& e) {
    log::Errorf("build %s snapshot error: %s", what, e.what());
  }
}

}  // namespace

AuthzCacheSources AuthzCacheSources::FromListers(crd::client::listers::v1alpha1::OrvaneRolesLister rolesLister,
                                                 crd::client::listers::v1alpha1::MembersRolesLister membersRolesLister,
                                                 crd::client::listers::v1alpha1::FoldersAuthzLister folderLister,
                                                 crd::client::listers::v1alpha1::FolderTreeLister folderTreeLister,
                                                 crd::client::listers::v1alpha1::WorkspaceLister workspaceLister) {
  AuthzCacheSources s;
  s.listOrvaneRoles = [l = std::move(rolesLister)] { return l.List(); };
  s.listMembersRoles = [l = std::move(membersRolesLister)] { return l.List(); };
  s.listFoldersAuthz = [l = std::move(folderLister)] { return l.List(); };
  s.listFolderTrees = [l = std::move(folderTreeLister)] { return l.List(); };
  s.listWorkspaces = [l = std::move(workspaceLister)] { return l.List(); };
  return s;
}

AuthzCacheRepository::AuthzCacheRepository(AuthzCacheSources sources,
                                           std::shared_ptr<domain::IFolderRepository> folders,
                                           std::shared_ptr<domain::IAuthzChangeTrigger> triggers)
    : sources_(std::move(sources)),
      folders_(std::move(folders)),
      triggers_(std::move(triggers)),
      refresher_(std::make_unique<AuthzCacheRefresher>()) {}

AuthzCacheRepository::~AuthzCacheRepository() { StopRefresh(); }

// --- refresh

namespace {

// A context that is cancelled when stop is requested, for the store reads of
// a build.
template <class F>
void withStopContext(std::stop_token stop, F&& run) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::stop_callback onStop(stop, cancel);
  run(ctx);
}

}  // namespace

void AuthzCacheRepository::StartRefresh(crd::client::informers::v1alpha1::Interface informers) {
  refresher_->RegisterHandlers(informers);
  refresher_->Start([this](std::stop_token) { refreshRoles(); },
                    [this](std::stop_token stop) {
                      withStopContext(stop, [this](const Context& ctx) { refreshFolders(ctx); });
                    },
                    [this](std::stop_token stop) {
                      withStopContext(stop, [this](const Context& ctx) { refreshWorkspaces(ctx); });
                    });
}

void AuthzCacheRepository::StopRefresh() { refresher_->Stop(); }

void AuthzCacheRepository::notifyRoles() { refresher_->notifyRoles(); }
void AuthzCacheRepository::notifyFolders() { refresher_->notifyFolders(); }
void AuthzCacheRepository::notifyWorkspaces() { refresher_->notifyWorkspaces(); }

void AuthzCacheRepository::MarkSourcesSynced() {
  for (buildSequence* b : {&roleBuilds_, &folderBuilds_, &workspaceBuilds_}) b->atSync.store(b->begun.load());
  notifyRoles();
  notifyFolders();
  notifyWorkspaces();
}

bool AuthzCacheRepository::SnapshotsBuiltSinceSync() const {
  return roleBuilds_.builtSinceSync() && folderBuilds_.builtSinceSync() && workspaceBuilds_.builtSinceSync();
}

void AuthzCacheRepository::RequestSnapshotBuilds() {
  notifyRoles();
  notifyFolders();
  notifyWorkspaces();
}

void AuthzCacheRepository::HoldAdministratorUntilMirrored(std::string adminId,
                                                          domain::AdministratorBindingsFunc read) {
  auto hold = std::make_shared<authz::administratorHold>();
  hold->id = std::move(adminId);
  hold->read = std::move(read);
  adminHold_.store(std::move(hold));
}

std::shared_ptr<domain::IAuthzEngine> NewAuthzCacheRepository(
    db::DBPtr db, std::shared_ptr<const crd::client::Clientset> orvaneClient,
    const std::shared_ptr<crd::client::informers::SharedInformerFactory>& informerFactory) {
  auto informers = informerFactory->Orvane().V1alpha1();
  auto sources = AuthzCacheSources::FromListers(informers.OrvaneRoleses().Lister(), informers.MembersRoleses().Lister(),
                                                informers.FoldersAuthzes().Lister(), informers.FolderTrees().Lister(),
                                                informers.Workspaces().Lister());
  auto repo = std::make_shared<AuthzCacheRepository>(std::move(sources),
                                                     std::make_shared<FolderDBRepository>(std::move(db)),
                                                     std::make_shared<AuthzChangeTriggerKubeClient>(std::move(orvaneClient)));
  repo->StartRefresh(informers);
  return repo;
}

// --- builds

void AuthzCacheRepository::refreshRoles() {
  const uint64_t seq = ++roleBuilds_.begun;
  guarded("roles", [&] {
    auto roles = listAll(sources_.listOrvaneRoles);
    if (!roles) {
      log::Errorf("list orvaneroles error: %+v", roles.error());
      return;
    }
    auto members = listAll(sources_.listMembersRoles);
    if (!members) {
      log::Errorf("list membersroles error: %+v", members.error());
      return;
    }
    if (auto hold = adminHold_.load(); hold && !hold->released.load()) {
      if (authz::mirrorsCarryAdministrator(*roles, *members, hold->id)) {
        hold->released.store(true);
        log::Info("the mirrors carry the administrator's binding: the database's copy is no longer added");
      } else {
        std::string failure;
        auto rows = hold->current(failure);
        // Without any read yet the build goes without it: readiness waits
        // for the administrator and asks for builds again.
        if (!failure.empty()) log::Warnf("read the administrator's platform roles error: %v", failure);
        if (rows) authz::addAdministratorFromStore(*roles, *members, hold->id, *rows);
      }
    }
    roleAuthorizer_.publish(authz::buildRoles(*roles, *members, *roleNames_, roleAuthorizer_.load().get()));
    roleBuilds_.published.store(seq);
  });
}

void AuthzCacheRepository::refreshFolders(const Context& ctx) {
  const uint64_t seq = ++folderBuilds_.begun;
  guarded("folders", [&] {
    auto bindings = listAll(sources_.listFoldersAuthz);
    if (!bindings) {
      log::Errorf("list foldersauthz error: %+v", bindings.error());
      return;
    }
    auto trees = listAll(sources_.listFolderTrees);
    if (!trees) {
      log::Errorf("list folder tree error: %+v", trees.error());
      return;
    }
    // A zero filter lists every folder (is_workspace = 0), unpaged.
    auto page = folders_ ? folders_->List(ctx, 1, -1, domain::Folder{})
                         : Result<domain::FolderPage>(Fail("no folder store is configured"));
    if (!page) {
      log::Errorf("query all folders error: %+v", page.error());
      return;
    }
    std::vector<int64_t> ids;
    ids.reserve(page->Folders.size());
    for (const auto& f : page->Folders) ids.push_back(f.Id);
    folderAuthorizer_.publish(
        authz::buildFolders(*bindings, *trees, std::move(ids), roleNames_, folderAuthorizer_.load().get()));
    folderBuilds_.published.store(seq);
  });
  refreshWorkspacePlaces();
  refreshWorkspaceLists();
}

void AuthzCacheRepository::refreshWorkspaces(const Context& ctx) {
  const uint64_t seq = ++workspaceBuilds_.begun;
  guarded("workspaces", [&] {
    auto objects = listAll(sources_.listWorkspaces);
    if (!objects) {
      log::Errorf("list workspaces error: %+v", objects.error());
      return;
    }
    auto all = folders_ ? folders_->ListAllWorkspaces(ctx)
                        : Result<std::vector<domain::Folder>>(Fail("no folder store is configured"));
    if (!all) {
      log::Errorf("query all workspaces error: %+v", all.error());
      return;
    }
    std::vector<int64_t> ids;
    ids.reserve(all->size());
    for (const auto& f : *all) ids.push_back(f.Id);
    workspaceAuthorizer_.publish(authz::buildWorkspaces(*objects, std::move(ids), roleNames_));
    workspaceBuilds_.published.store(seq);
  });
  refreshWorkspacePlaces();
  refreshWorkspaceLists();
}

// Each refresh task calls this after its own publication and reads both
// slots under the lock, so the last call makes the places of the latest
// pair; a folder build that kept its hierarchy finds them current.
void AuthzCacheRepository::refreshWorkspacePlaces() {
  guarded("workspace places", [&] {
    std::lock_guard lock(placesMu_);
    auto workspaces = workspaceAuthorizer_.load();
    auto folders = folderAuthorizer_.load();
    if (!workspaces || !folders || !folders->graph) return;
    if (auto current = workspacePlaces_.load(); current && current->madeFrom(workspaces.get(), folders->graph.get()))
      return;
    workspacePlaces_.publish(authz::buildWorkspacePlaces(std::move(workspaces), folders->graph));
  });
}

// --- internal checks

namespace {

// Sorts ids and drops repeats: a caller's roles gathered from several members.
void distinct(std::vector<uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

struct AuthzCacheRepository::view {
  std::shared_ptr<const authz::rolesAuthorizer> snapshot;
  const authz::rolesAuthorizer& roles;
};

AuthzCacheRepository::view AuthzCacheRepository::load() const {
  auto snapshot = roleAuthorizer_.load();
  const authz::rolesAuthorizer& roles = snapshot ? *snapshot : emptyRoles();
  return view{std::move(snapshot), roles};
}

namespace {

// The role numbers a check gathers, reused by every check of this thread: no
// allocation once warm.
struct checkScratch {
  std::vector<uint32_t> platform, onNode;
  std::vector<authz::hashedKey> passing;  // only for a caller of more keys than a check holds in place
};

checkScratch& checkScratchOfThread() {
  thread_local checkScratch s;
  s.platform.clear();
  s.onNode.clear();
  return s;
}

// Starts loading the texts a check of a caller given by its ids hashes
// first: the permission's, the user id's and the block of the group list
// (whose ids mostly sit in their strings). When the caller's ids are not in
// cache, the group ids are otherwise two loads apart (the list's header,
// then its block) and behind the hashing of the permission and the user, so
// their misses would follow the others instead of overlapping them.
void prefetchCallerTexts(const std::string& userId, const std::vector<std::string>& groupIds,
                         const types::Permission& permission) {
  __builtin_prefetch(permission.String().data());
  __builtin_prefetch(userId.data());
  if (groupIds.empty()) return;
  const auto first = reinterpret_cast<uintptr_t>(groupIds.data());
  const uintptr_t last = std::min(first + groupIds.size() * sizeof(std::string) - 1, first + 3 * 64);
  for (uintptr_t line = first & ~uintptr_t{63}; line <= last; line += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// Starts loading the texts of the caller's keys, which the buckets' keys
// are compared with once the buckets are in: when they are not in cache (a
// request's first check) they would otherwise be waited for after the
// buckets. A caller's keys are written one after another, so the lines from
// the first's text to the last's hold them all; a usual caller's take two or
// three, and no more than four are asked for.
void prefetchKeyTexts(std::span<const authz::hashedKey> keys) {
  const auto first = reinterpret_cast<uintptr_t>(keys.front().text.data()) & ~uintptr_t{63};
  const auto last = reinterpret_cast<uintptr_t>(keys.back().text.data() + keys.back().text.size()) - 1;
  for (uintptr_t line = first; line <= last && line < first + 4 * 64; line += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}

}  // namespace

// A check reads two steps of tables: the buckets of the caller's keys and of
// the permission's keys in every table it asks, which mostly hold the
// answer (the caller's roles and bindings, the roles holding the text, the
// patterns under each start of it), then the records of the few that keep
// them apart. The loads of one step are all started before any is read, so
// that the check waits for about one cache miss per step instead of one per
// load; and each is started as soon as its key is known: the caller's keys
// are, so their buckets are asked for first, then the folder's, then the
// permission's once its text is hashed.
Result<bool> AuthzCacheRepository::verifyNode(bool workspace, memberKeys keys, int64_t nodeId,
                                              const types::Permission& permission) const {
  const authz::readSection reading;
  const authz::rolesAuthorizer* published = roleAuthorizer_.read();
  const authz::rolesAuthorizer& roles = published ? *published : emptyRoles();
  const authz::workspaceAuthorizer* workspaces = workspace ? workspaceAuthorizer_.read() : nullptr;
  // The loads that need only the node's id start first, beside the load of
  // the caller's keys that everything else waits for: the workspace's place
  // (its folder's filter is asked for once the place is in), or the folder's
  // slot in the hierarchy.
  const authz::workspacePlaces* places = workspaces ? workspacePlaces_.read() : nullptr;
  if (places) places->prefetch(nodeId);
  // A workspace that lies in a folder takes the roles it inherits from the
  // folder snapshot, as a folder check would at that folder.
  const bool inherits = !workspace || (workspaces && !workspaces->byParent.empty());
  const authz::folderAuthorizer* folders = inherits ? folderAuthorizer_.read() : nullptr;
  if (folders && !workspace) folders->graph->index.prefetch(nodeId);
  // The workspace's folder and its place in the hierarchy in one load, when
  // the places are those of this very workspace snapshot and hierarchy.
  if (places && (!folders || !places->madeFrom(workspaces, folders->graph.get()))) places = nullptr;
  prefetchKeyTexts(keys);
  roles.prefetchMembers(keys);
  // With the places, the folder members' table is asked only for the keys
  // that the filter at the workspace's folder passes (below).
  if (folders && !places) folders->prefetchMembers(keys);
  if (workspaces) {
    workspaces->prefetch(keys);
    if (!places) workspaces->prefetchParent(nodeId);
  }
  const requestedPermission p(permission);
  roles.prefetchPermission(p);
  roles.prefetchRecords(keys, p);
  if (folders && !places) folders->prefetchRecords(keys);
  if (workspaces) workspaces->prefetchRecords(keys);
  // The place is read only now: the permission's text was hashed and the
  // buckets' records asked for while it was loaded; reading it first would
  // hold the check until it is in. Its folder's filter is then loaded while
  // the platform roles are read.
  std::optional<authz::workspacePlaces::place> placed;
  const authz::folderAuthorizer::reachFilter* filter = nullptr;
  if (places) {
    placed = places->find(nodeId);
    if (placed && !folders->reachFilters.empty()) {
      filter = &folders->reachFilters[placed->enter];
      __builtin_prefetch(filter);
    }
  }
  int64_t folderId = nodeId;
  if (workspace && folders && !placed) {
    folderId = workspaces->parentOfWorkspace(nodeId);
    if (folderId == 0) {
      folders = nullptr;
    } else {
      folders->graph->index.prefetch(folderId);
      if (places) folders->prefetchMembers(keys);  // not started above
    }
  }
  checkScratch& held = checkScratchOfThread();
  const auto records = roles.lookUp(p);
  // The user's own roles first, on the platform and then on the node: a role
  // that grants answers the same whoever of the caller holds it. Only a
  // requested text with "*" needs every platform role before the node's.
  const auto userKey = keys.first(1), groupKeys = keys.subspan(1);
  roles.rolesOf(userKey, held.platform, true);
  if (roles.grants(held.platform, p, records)) return true;
  // The keys whose folder bindings are read: all of them, or those that the
  // filter passes, the user's first. When it passes none (the usual case)
  // the check reads nothing more of the folder snapshot.
  memberKeys folderUserKey = userKey, folderGroupKeys = groupKeys;
  authz::scratchArray<authz::hashedKey, 16> passingInline;
  if (filter) {
    authz::hashedKey* passing = passingInline.data();
    if (keys.size() > passingInline.size()) {
      held.passing.resize(keys.size());
      passing = held.passing.data();
    }
    // Each key is written and kept when it passes: no branch per key.
    passing[0] = keys[0];
    size_t n = filter->mayHold(keys[0].hash) ? 1 : 0;
    const size_t user = n;
    for (const auto& k : groupKeys) {
      passing[n] = k;
      n += filter->mayHold(k.hash) ? 1 : 0;
    }
    if (n == 0) {
      folders = nullptr;
    } else {
      folderUserKey = memberKeys(passing, user);
      folderGroupKeys = memberKeys(passing + user, n - user);
      folders->prefetchMembers(memberKeys(passing, n));
      folders->prefetchRecords(memberKeys(passing, n));
    }
  }
  std::optional<authz::folderReach> reach;
  if (folders) {
    if (placed) {
      reach.emplace(*folders->graph, placed->node, placed->enter);
    } else {
      reach.emplace(*folders->graph, folderId);
    }
  }
  // The roles of these keys on the node: on a workspace, the folder roles
  // that reach its folder act as the workspace role of their level.
  // Inlined: a call would cost about as much as the common case's work.
  auto onNode = [&](memberKeys of, memberKeys folderOf) __attribute__((always_inline)) {
    if (folders && !folderOf.empty()) {
      const size_t from = held.onNode.size();
      folders->callerRolesAt(folderOf, *reach, held.onNode);
      if (workspaces) workspaces->actingFrom(held.onNode, from);
    }
    if (workspaces) workspaces->callerRolesAt(of, nodeId, held.onNode);
  };
  if (!p.wildcard) {
    onNode(userKey, folderUserKey);
    if (roles.grants(held.onNode, p, records)) return true;
  }
  held.platform.clear();
  roles.rolesOf(groupKeys, held.platform, true);
  if (roles.grants(held.platform, p, records)) return true;
  if (p.wildcard) return Fail(errPermissionWildcard());
  held.onNode.clear();
  onNode(groupKeys, folderGroupKeys);
  return roles.grants(held.onNode, p, records);
}

Result<bool> AuthzCacheRepository::verifyGlobal(memberKeys keys, const types::Permission& permission) const {
  const authz::readSection reading;
  const authz::rolesAuthorizer* published = roleAuthorizer_.read();
  const authz::rolesAuthorizer& roles = published ? *published : emptyRoles();
  // As in verifyNode: each look-up started as soon as its key is known.
  prefetchKeyTexts(keys);
  roles.prefetchMembers(keys);
  const requestedPermission p(permission);
  roles.prefetchPermission(p);
  roles.prefetchRecords(keys, p);
  checkScratch& held = checkScratchOfThread();
  const auto records = roles.lookUp(p);
  // The user's roles first, as in verifyNode.
  roles.rolesOf(keys.first(1), held.platform, true);
  if (roles.grants(held.platform, p, records)) return true;
  held.platform.clear();
  roles.rolesOf(keys.subspan(1), held.platform, true);
  return roles.grants(held.platform, p, records);
}

Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::listNodes(bool workspace, memberKeys keys,
                                                                         const types::Permission& permission) const {
  const requestedPermission p(permission);
  const view v = load();
  std::vector<uint32_t> held;
  v.roles.rolesOf(keys, held);
  if (v.roles.grants(held, p)) {
    if (workspace) {
      auto snapshot = workspaceAuthorizer_.load();
      return snapshot ? toAuthzFolders(snapshot->workspaces) : std::vector<domain::AuthzFolder>{};
    }
    auto snapshot = folderAuthorizer_.load();
    return snapshot ? toAuthzFolders(snapshot->folders) : std::vector<domain::AuthzFolder>{};
  }
  if (permission.IsWildcard()) return Fail(errPermissionWildcard());
  // Each member's hits ascending, the user's first; an id once.
  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seen;
  auto add = [&](const std::vector<int64_t>& hits) {
    for (int64_t id : hits) {
      if (seen.insert(id).second) ids.push_back(id);
    }
  };
  if (workspace) {
    auto snapshot = workspaceAuthorizer_.load();
    if (!snapshot) return std::vector<domain::AuthzFolder>{};
    auto folders = snapshot->byParent.empty() ? nullptr : folderAuthorizer_.load();
    std::vector<int64_t> hits;
    for (const auto& k : keys) {
      hits.clear();
      if (const uint32_t m = snapshot->members.find(k).idx; m != authz::kNone)
        hits = snapshot->workspacesGranting(m, v.roles, p);
      if (folders) {
        if (const uint32_t m = folders->members.find(k).idx; m != authz::kNone) {
          const auto inherited = snapshot->inheritedGranting(*folders, m, v.roles, p);
          if (!inherited.empty()) {
            hits.insert(hits.end(), inherited.begin(), inherited.end());
            std::sort(hits.begin(), hits.end());
          }
        }
      }
      add(hits);
    }
  } else {
    auto snapshot = folderAuthorizer_.load();
    if (!snapshot) return std::vector<domain::AuthzFolder>{};
    for (const auto& k : keys) {
      if (const uint32_t m = snapshot->members.find(k).idx; m != authz::kNone) add(snapshot->foldersGranting(m, v.roles, p));
    }
  }
  return toAuthzFolders(ids);
}

Result<domain::AuthzFoldersByPermission> AuthzCacheRepository::listNodesByPermissions(
    bool workspace, memberKeys keys, const types::Permissions& permissions) const {
  domain::AuthzFoldersByPermission out;
  for (const auto& p : permissions) {
    auto& set = out[p];
    set.clear();
    auto nodes = listNodes(workspace, keys, p);
    if (!nodes) return Fail(nodes.error());
    for (const auto& n : *nodes) set[n.FolderID] = n;
  }
  return out;
}

Result<types::Permissions> AuthzCacheRepository::nodePermissions(bool workspace, memberKeys keys, int64_t nodeId,
                                                                 const types::Permissions& permissions) const {
  types::Permissions out;
  for (const auto& p : permissions) {
    auto granted = verifyNode(workspace, keys, nodeId, p);
    if (!granted) return Fail(granted.error());
    if (*granted) out.push_back(p);
  }
  return out;
}

Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::visibleFolders(memberKeys keys) const {
  static const types::Permission kFolderGet("orvane.folder.get");
  const requestedPermission p(kFolderGet);
  const view v = load();
  auto snapshot = folderAuthorizer_.load();
  if (!snapshot) return std::vector<domain::AuthzFolder>{};
  // One member's list after another: an id reached through several is repeated.
  std::vector<int64_t> ids;
  for (const auto& k : keys) {
    const uint32_t m = snapshot->members.find(k).idx;
    if (m == authz::kNone) continue;
    auto hits = snapshot->foldersGranting(m, v.roles, p);
    ids.insert(ids.end(), hits.begin(), hits.end());
  }
  return toAuthzFolders(ids);
}

Result<std::vector<std::string>> AuthzCacheRepository::globalRoles(memberKeys keys) const {
  const view v = load();
  std::vector<uint32_t> held;
  v.roles.rolesOf(keys, held);
  return v.roles.namesOf(held);
}

Result<types::Permissions> AuthzCacheRepository::filterGlobal(memberKeys keys,
                                                              const types::Permissions& permissions) const {
  // Read in a section, as the checks are: no shared count written per call.
  const authz::readSection reading;
  const authz::rolesAuthorizer* published = roleAuthorizer_.read();
  const authz::rolesAuthorizer& roles = published ? *published : emptyRoles();
  std::vector<uint32_t> held;
  roles.rolesOf(keys, held);
  distinct(held);
  return roles.filterGranted(held, permissions);
}

Result<bool> AuthzCacheRepository::verifyGlobalRoles(memberKeys keys, const std::vector<domain::GlobalRole>& roles,
                                                     const types::VerifyMode& mode) const {
  auto heldRoles = globalRoles(keys);
  const auto& held = *heldRoles;  // sorted
  auto holds = [&](const domain::GlobalRole& r) { return std::binary_search(held.begin(), held.end(), r); };
  if (types::IsOneOf(mode)) return std::any_of(roles.begin(), roles.end(), holds);
  return std::all_of(roles.begin(), roles.end(), holds);
}

Result<bool> AuthzCacheRepository::verifyAnyNode(memberKeys keys, const types::Permissions& permissions,
                                                 const types::VerifyMode& mode) const {
  const authz::readSection reading;
  const authz::rolesAuthorizer* published = roleAuthorizer_.read();
  const authz::rolesAuthorizer& roles = published ? *published : emptyRoles();
  const authz::folderAuthorizer* folders = folderAuthorizer_.read();
  const authz::workspaceAuthorizer* workspaces = workspaceAuthorizer_.read();

  std::vector<uint32_t> withFolder;
  roles.rolesOf(keys, withFolder);
  if (folders) {
    for (const auto& k : keys) {
      if (const uint32_t m = folders->members.find(k).idx; m != authz::kNone) folders->allRoles(m, withFolder);
    }
  }
  std::vector<uint32_t> all = withFolder;
  if (workspaces) {
    for (const auto& k : keys) {
      if (const uint32_t m = workspaces->members.find(k).idx; m != authz::kNone) workspaces->allRoles(m, all);
    }
    // Folder roles held above a workspace act there as workspace roles.
    if (folders && !workspaces->byParent.empty()) {
      std::vector<uint32_t> inherited;
      for (const auto& k : keys) {
        if (const uint32_t m = folders->members.find(k).idx; m != authz::kNone)
          workspaces->inheritedRoles(*folders, m, inherited);
      }
      all.insert(all.end(), inherited.begin(), inherited.end());
    }
  }
  distinct(withFolder);
  distinct(all);

  types::Permissions folderPermissions, otherPermissions;
  for (const auto& p : permissions) {
    (p.String().find("orvane.folder.") != std::string::npos ? folderPermissions : otherPermissions).push_back(p);
  }
  if (folderPermissions.empty()) return roles.grantsWithMode(all, permissions, mode);

  // Folder rights come from platform and folder roles only; a workspace role
  // never grants one.
  const bool a = roles.grantsWithMode(withFolder, folderPermissions, mode);
  const bool b = roles.grantsWithMode(all, otherPermissions, mode);
  return types::IsOneOf(mode) ? (a || b) : (a && b);
}

// --- checks and listings of a caller given by its ids: its keys built here,
// on the stack, for this one call

void AuthzCacheRepository::prefetchUserBuckets(const authz::hashedKey& user, bool folders, bool workspaces) const {
  const authz::readSection reading;
  const std::span<const authz::hashedKey> key(&user, 1);
  if (const auto* roles = roleAuthorizer_.read()) roles->prefetchMembers(key);
  const auto* w = workspaces ? workspaceAuthorizer_.read() : nullptr;
  if (const auto* f = folders || (w && !w->byParent.empty()) ? folderAuthorizer_.read() : nullptr)
    f->prefetchMembers(key);
  if (w) w->prefetch(key);
}

// The single checks hash the user's id first and start loading its buckets
// while the group ids are read and hashed: when the caller's ids have to
// come from memory, the group ids are a load further away than the user's.
Result<bool> AuthzCacheRepository::VerifyGlobalPermission(const std::string& userId,
                                                          const std::vector<std::string>& groupIds,
                                                          const types::Permission& permission) {
  prefetchCallerTexts(userId, groupIds, permission);
  authz::callerKeys caller(userId);
  prefetchUserBuckets(caller.user(), false, false);
  caller.addGroups(groupIds);
  return verifyGlobal(caller.keys(), permission);
}

Result<bool> AuthzCacheRepository::VerifyFolderPermission(const std::string& userId,
                                                          const std::vector<std::string>& groupIds, int64_t folderId,
                                                          const types::Permission& permission) {
  prefetchCallerTexts(userId, groupIds, permission);
  authz::callerKeys caller(userId);
  prefetchUserBuckets(caller.user(), true, false);
  caller.addGroups(groupIds);
  return verifyNode(false, caller.keys(), folderId, permission);
}

Result<bool> AuthzCacheRepository::VerifyWorkspacePermission(const std::string& userId,
                                                             const std::vector<std::string>& groupIds,
                                                             int64_t workspaceId,
                                                             const types::Permission& permission) {
  prefetchCallerTexts(userId, groupIds, permission);
  authz::callerKeys caller(userId);
  prefetchUserBuckets(caller.user(), false, true);
  caller.addGroups(groupIds);
  return verifyNode(true, caller.keys(), workspaceId, permission);
}

Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::ListVisibleFolders(
    const std::string& userId, const std::vector<std::string>& groupIds) {
  return visibleFolders(authz::callerKeys(userId, groupIds).keys());
}

Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::ListFoldersByPermission(
    const std::string& userId, const std::vector<std::string>& groupIds, const types::Permission& permission) {
  return listNodes(false, authz::callerKeys(userId, groupIds).keys(), permission);
}

Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::ListWorkspacesByPermission(
    const std::string& userId, const std::vector<std::string>& groupIds, const types::Permission& permission) {
  return listNodes(true, authz::callerKeys(userId, groupIds).keys(), permission);
}

Result<domain::AuthzFoldersByPermission> AuthzCacheRepository::ListFoldersByPermissions(
    const std::string& userId, const std::vector<std::string>& groupIds, const types::Permissions& permissions) {
  return listNodesByPermissions(false, authz::callerKeys(userId, groupIds).keys(), permissions);
}

Result<domain::AuthzFoldersByPermission> AuthzCacheRepository::ListWorkspacesByPermissions(
    const std::string& userId, const std::vector<std::string>& groupIds, const types::Permissions& permissions) {
  return listNodesByPermissions(true, authz::callerKeys(userId, groupIds).keys(), permissions);
}

Result<types::Permissions> AuthzCacheRepository::GetFolderPermissions(const std::string& userId,
                                                                      const std::vector<std::string>& groupIds,
                                                                      int64_t folderId,
                                                                      const types::Permissions& permissions) {
  return nodePermissions(false, authz::callerKeys(userId, groupIds).keys(), folderId, permissions);
}

Result<types::Permissions> AuthzCacheRepository::GetWorkspacePermissions(const std::string& userId,
                                                                         const std::vector<std::string>& groupIds,
                                                                         int64_t workspaceId,
                                                                         const types::Permissions& permissions) {
  return nodePermissions(true, authz::callerKeys(userId, groupIds).keys(), workspaceId, permissions);
}

Result<std::vector<std::string>> AuthzCacheRepository::GetUserGlobalRoles(const std::string& userId,
                                                                          const std::vector<std::string>& groupIds) {
  return globalRoles(authz::callerKeys(userId, groupIds).keys());
}

Result<types::Permissions> AuthzCacheRepository::VerifyAndFilterGlobalRoles(const std::string& userId,
                                                                            const std::vector<std::string>& groupIds,
                                                                            const types::Permissions& permissions) {
  return filterGlobal(authz::callerKeys(userId, groupIds).keys(), permissions);
}

Result<bool> AuthzCacheRepository::VerifyGlobalRoles(const std::string& userId,
                                                     const std::vector<std::string>& groupIds,
                                                     const std::vector<domain::GlobalRole>& roles,
                                                     const types::VerifyMode& mode) {
  return verifyGlobalRoles(authz::callerKeys(userId, groupIds).keys(), roles, mode);
}

Result<bool> AuthzCacheRepository::VerifyMemberRoleFolderAndWorkspacePermissions(
    const std::string& userId, const std::vector<std::string>& groupIds, const types::Permissions& permissions,
    const types::VerifyMode& mode) {
  return verifyAnyNode(authz::callerKeys(userId, groupIds).keys(), permissions, mode);
}

// --- the same, of a caller whose keys the request built once

Result<bool> AuthzCacheRepository::VerifyGlobalPermission(const domain::AuthzCallerKeys& caller,
                                                          const types::Permission& permission) {
  caller.PrefetchKeys();
  return verifyGlobal(caller.Keys(), permission);
}

Result<bool> AuthzCacheRepository::VerifyFolderPermission(const domain::AuthzCallerKeys& caller, int64_t folderId,
                                                          const types::Permission& permission) {
  caller.PrefetchKeys();
  return verifyNode(false, caller.Keys(), folderId, permission);
}

Result<bool> AuthzCacheRepository::VerifyWorkspacePermission(const domain::AuthzCallerKeys& caller,
                                                             int64_t workspaceId,
                                                             const types::Permission& permission) {
  caller.PrefetchKeys();
  return verifyNode(true, caller.Keys(), workspaceId, permission);
}

Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::ListVisibleFolders(
    const domain::AuthzCallerKeys& caller) {
  return visibleFolders(caller.Keys());
}

Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::ListFoldersByPermission(
    const domain::AuthzCallerKeys& caller, const types::Permission& permission) {
  return listNodes(false, caller.Keys(), permission);
}

Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::ListWorkspacesByPermission(
    const domain::AuthzCallerKeys& caller, const types::Permission& permission) {
  return listNodes(true, caller.Keys(), permission);
}

Result<domain::AuthzFoldersByPermission> AuthzCacheRepository::ListFoldersByPermissions(
    const domain::AuthzCallerKeys& caller, const types::Permissions& permissions) {
  return listNodesByPermissions(false, caller.Keys(), permissions);
}

Result<domain::AuthzFoldersByPermission> AuthzCacheRepository::ListWorkspacesByPermissions(
    const domain::AuthzCallerKeys& caller, const types::Permissions& permissions) {
  return listNodesByPermissions(true, caller.Keys(), permissions);
}

Result<types::Permissions> AuthzCacheRepository::GetFolderPermissions(const domain::AuthzCallerKeys& caller,
                                                                      int64_t folderId,
                                                                      const types::Permissions& permissions) {
  return nodePermissions(false, caller.Keys(), folderId, permissions);
}

Result<types::Permissions> AuthzCacheRepository::GetWorkspacePermissions(const domain::AuthzCallerKeys& caller,
                                                                         int64_t workspaceId,
                                                                         const types::Permissions& permissions) {
  return nodePermissions(true, caller.Keys(), workspaceId, permissions);
}

Result<std::vector<std::string>> AuthzCacheRepository::GetUserGlobalRoles(const domain::AuthzCallerKeys& caller) {
  return globalRoles(caller.Keys());
}

Result<types::Permissions> AuthzCacheRepository::VerifyAndFilterGlobalRoles(const domain::AuthzCallerKeys& caller,
                                                                            const types::Permissions& permissions) {
  return filterGlobal(caller.Keys(), permissions);
}

Result<bool> AuthzCacheRepository::VerifyGlobalRoles(const domain::AuthzCallerKeys& caller,
                                                     const std::vector<domain::GlobalRole>& roles,
                                                     const types::VerifyMode& mode) {
  return verifyGlobalRoles(caller.Keys(), roles, mode);
}

Result<bool> AuthzCacheRepository::VerifyMemberRoleFolderAndWorkspacePermissions(
    const domain::AuthzCallerKeys& caller, const types::Permissions& permissions, const types::VerifyMode& mode) {
  return verifyAnyNode(caller.Keys(), permissions, mode);
}

// --- change triggers

Result<domain::IAuthzChangeTrigger*> AuthzCacheRepository::trigger() const {
  if (!triggers_) return Fail("authorization change triggers are not configured");
  return triggers_.get();
}

Result<void> AuthzCacheRepository::TriggerFolderTreeChange(const Context& ctx, int64_t folderId) {
  auto t = trigger();
  if (!t) return Fail(t.error());
  return (*t)->TriggerFolderTreeChange(ctx, folderId);
}

Result<void> AuthzCacheRepository::TriggerFoldersAuthzChange(const Context& ctx, int64_t folderId) {
  auto t = trigger();
  if (!t) return Fail(t.error());
  return (*t)->TriggerFoldersAuthzChange(ctx, folderId);
}

Result<void> AuthzCacheRepository::TriggerMembersRolesChange(const Context& ctx, const std::string& memberName,
                                                             const std::string& memberType) {
  auto t = trigger();
  if (!t) return Fail(t.error());
  return (*t)->TriggerMembersRolesChange(ctx, memberName, memberType);
}

Result<void> AuthzCacheRepository::TriggerWorkspaceAuthzChange(const Context& ctx, const domain::Folder& params) {
  auto t = trigger();
  if (!t) return Fail(t.error());
  return (*t)->TriggerWorkspaceAuthzChange(ctx, params);
}

Result<void> AuthzCacheRepository::TriggerWorkspaceAuthzDelete(const Context& ctx, const domain::Folder& params) {
  auto t = trigger();
  if (!t) return Fail(t.error());
  return (*t)->TriggerWorkspaceAuthzDelete(ctx, params);
}

Result<void> AuthzCacheRepository::TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context& ctx,
                                                                            const domain::Folder& params) {
  auto t = trigger();
  if (!t) return Fail(t.error());
  return (*t)->TriggerWorkspaceAuthzOrFoldersAuthzChange(ctx, params);
}

Result<void> AuthzCacheRepository::TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context& ctx,
                                                                            const domain::Folder& params) {
  auto t = trigger();
  if (!t) return Fail(t.error());
  return (*t)->TriggerWorkspaceAuthzOrFoldersAuthzDelete(ctx, params);
}

}  // namespace orvane::repository
