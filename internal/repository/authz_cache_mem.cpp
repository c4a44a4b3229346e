/*
 * Answers authorization questions (who holds which role, and on which folders and workspaces a
 * permission is granted) from in-memory snapshots instead of querying a store per check. Three
 * refresh tasks list objects through the sources, the folder and workspace tasks also read ids
 * from the folder store, and each builds a fresh authorizer and publishes it with one store call.
 * Queries load those snapshots, turn a user name and groups into role names, and match the
 * requested permission against what the roles grant. A build that fails stores nothing, so the
 * last published snapshot keeps serving. The trigger methods are apart from this path: they only
 * forward change requests to the configured trigger object.
 */
#include "internal/repository/authz_cache_mem.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <unordered_set>
#include <utility>

#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/infra/log/log.h"
#include "internal/repository/authz_cache_refresh.h"
#include "internal/repository/authz_change_trigger_kubeclient.h"
#include "internal/repository/folder_db.h"
#include "pkg/base/gofmt.h"

namespace orvane::repository {

namespace authz {
namespace {

// Stands in when no role snapshot has been stored yet, so lookups run the same code and find no
// roles. The static lives as long as the process, so callers may keep the reference.
const rolesAuthorizer& emptyRoles() {
  static const rolesAuthorizer empty;
  return empty;
}

// The decimal id in a Workspace object's name: an optional sign and digits,
// nothing else, within 64 bits.
Result<int64_t> parseWorkspaceId(const std::string& name) {
  std::string_view digits = name;
  // std::from_chars does not accept a leading plus, so it is dropped first: "+7" is read as 7.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const char* first = digits.data();
  const char* last = first + digits.size();
  if (!digits.empty() && digits.front() == '-') ++first;  // from_chars takes the minus sign itself
  // Checking all characters up front separates the two errors: "12a", "-" and an empty name are
  // invalid syntax, so a failure after this point means the number does not fit. For example,
  // 9223372036854775808 is one above the largest int64_t and is reported as out of range.
  const bool allDigits = first != last && std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; });
  if (!allDigits) return Fail(gofmt::Sprintf("parsing %q: invalid syntax", name));
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), last, id);
  if (ec != std::errc() || end != last) return Fail(gofmt::Sprintf("parsing %q: value out of range", name));
  return id;
}

}  // namespace

// The pattern is built once per request and then reused, because a single request is compared with
// every permission of every role the member holds until one matches.
requestedPermission::requestedPermission(const types::Permission& p) : permission(p), regex(p.NotMustRegex()) {}

// Matching works in both directions: the role's pattern may cover the requested text, or the
// requested pattern may cover the role's text. FullMatch needs the whole string to match, not a
// part of it. Once either side has a pattern, plain equality is no longer tried; it decides only
// when neither side has one.
bool rolePermission::check(const requestedPermission& p) const {
  if (regex || p.regex) {
    if (regex && re2::RE2::FullMatch(p.permission.String(), *regex)) return true;
    return p.regex && re2::RE2::FullMatch(permission, *p.regex);
  }
  return permission == p.permission.String();
}

rolePermission makeRolePermission(std::string text) {
  // NotMustRegex logs "parse regex err" for a pattern that does not compile
  // and gives none; the permission then grants its own text only.
  auto regex = types::Permission(text).NotMustRegex();
  // The pattern has to be built before this line, since text is moved into the result here and
  // must not be read afterwards.
  return rolePermission{std::move(text), std::move(regex)};
}

// Role names without a definition are skipped, so a binding to a role that was removed or not yet
// listed grants nothing and causes no error. The first matching permission ends the search; an
// empty name list gives false.
bool rolePermissions::checkRolesPermission(const std::vector<std::string>& roleNames,
                                           const requestedPermission& p) const {
  for (const auto& name : roleNames) {
    auto it = find(name);
    if (it == end()) continue;
    for (const auto& rp : it->second) {
      if (rp.check(p)) return true;
    }
  }
  return false;
}

// Collects the roles of the user and of each group from the global memberships. The result is
// sorted and free of duplicates, and VerifyGlobalRoles depends on that order for its binary
// search.
std::vector<std::string> rolesAuthorizer::getRoles(const std::string& username,
                                                   const std::vector<std::string>& groups) const {
  std::vector<std::string> out;
  auto add = [&](std::string_view name, std::string_view type) {
    // The key is made from the name and the type together, so a user entry and a group entry are
    // looked up separately even if the names are equal.
    auto it = membersRoles.find(domain::MemberKey(name, type));
    if (it == membersRoles.end()) return;
    out.insert(out.end(), it->second.roles.begin(), it->second.roles.end());
  };
  add(username, domain::memberTypeUser);
  for (const auto& g : groups) add(g, domain::memberTypeGroup);
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool rolesAuthorizer::checkPermission(const std::vector<std::string>& roleNames, const requestedPermission& p) const {
  if (p.permission.String() == "*.*.*") return true;
  return roles.checkRolesPermission(roleNames, p);
}

bool rolesAuthorizer::checkPermissionsWithMode(const std::vector<std::string>& roleNames,
                                               const types::Permissions& permissions,
                                               const types::VerifyMode& mode) const {
  // Each permission is wrapped in its own requestedPermission and tested against the same role
  // names; the mode decides how the single answers combine.
  return types::VerifyPermissions(permissions, mode, [&](const types::Permission& p) {
    return checkPermission(roleNames, requestedPermission(p));
  });
}

// Gathers the roles a member holds on any node of the index, without regard to which node. It
// tells what someone can do somewhere, and must not be used to decide about one particular folder
// or workspace. Roles come out in the order first met, not sorted.
std::vector<std::string> getMemberRoles(const folderIndex& index, const std::string& username,
                                        const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  // The views point at role strings inside the index, which stays unchanged during the call, so no
  // strings are copied just to detect duplicates.
  std::unordered_set<std::string_view> seen;
  auto add = [&](std::string_view name, std::string_view type) {
    auto it = index.find(domain::MemberKey(name, type));
    if (it == index.end()) return;
    for (const auto& [node, entry] : it->second) {
      for (const auto& role : entry.roles) {
        if (seen.insert(role).second) out.push_back(role);
      }
    }
  };
  add(username, domain::memberTypeUser);
  for (const auto& g : groups) add(g, domain::memberTypeGroup);
  return out;
}

// An id that is not in the tree gives an empty list. The start node is marked as visited at once,
// so it never appears in its own result: with the edges 1 to 2, 2 to 3 and 3 to 1 below the root,
// a search from 1 returns 2 and 3.
std::vector<int64_t> folderTree::searchAllSubNodes(int64_t id) const {
  auto it = nodeMap.find(id);
  if (it == nodeMap.end()) return {};
  // Every node below, each once; the visited set also ends a cycle.
  std::vector<int64_t> out;
  std::unordered_set<int64_t> visited{id};
  std::vector<const folderTreeNode*> todo{it->second.get()};
  while (!todo.empty()) {
    const folderTreeNode* node = todo.back();
    todo.pop_back();
    for (const auto& [childId, child] : node->children) {
      if (!visited.insert(childId).second) continue;
      out.push_back(childId);
      todo.push_back(child);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Turns a flat list of ancestor and descendant pairs into linked nodes, starting at kRootId. Only
// nodes that can be reached from the root enter nodeMap, so a group of edges with no path from the
// root is left out and searchAllSubNodes finds nothing for its ids.
folderTree buildFolderTree(const std::vector<crdv1::FolderTreeNode>& edges) {
  std::unordered_map<int64_t, std::vector<int64_t>> childrenOf;
  // Grouping the edges by ancestor first lets the walk below find a node's children with one
  // lookup instead of scanning the whole list for each node.
  for (const auto& e : edges) childrenOf[e.AncestorId].push_back(e.DescendantId);

  folderTree tree;
  auto root = std::make_unique<folderTreeNode>();
  root->id = folderTree::kRootId;
  // nodeMap owns the nodes, while root and the children links are plain pointers. The nodes sit on
  // the heap, so these pointers stay valid when the map grows or the tree is moved.
  tree.root = root.get();
  tree.nodeMap.emplace(folderTree::kRootId, std::move(root));

  // Built without recursion, so that a deep hierarchy cannot exhaust the
  // stack. Each id gets one node: an edge to a node that is already in the
  // tree (a repeated edge, or one closing a cycle) links to that node and is
  // not followed again.
  std::vector<folderTreeNode*> todo{tree.root};
  while (!todo.empty()) {
    folderTreeNode* node = todo.back();
    todo.pop_back();
    auto edgesOut = childrenOf.find(node->id);
    if (edgesOut == childrenOf.end()) continue;
    for (int64_t childId : edgesOut->second) {
      if (auto known = tree.nodeMap.find(childId); known != tree.nodeMap.end()) {
        node->children[childId] = known->second.get();
        continue;
      }
      auto child = std::make_unique<folderTreeNode>();
      child->id = childId;
      node->children[childId] = child.get();
      todo.push_back(child.get());
      // This must come last: the move empties child, so the pointers for the parent's link and the
      // work list are taken before it.
      tree.nodeMap.emplace(childId, std::move(child));
    }
  }
  return tree;
}

// Adds one binding to the member's entry for a node. Roles accumulate rather than replace each
// other: a member bound as viewer on a parent and as editor on its sub-folder ends up with both on
// the sub-folder. The same role can be listed twice when it arrives by two bindings;
// getMemberRoles drops such repeats.
void buildFolderMembers(folderIndex& index, int64_t nodeId, const crdv1::Folder& binding) {
  auto& nodes = index[domain::MemberKey(binding.MemberName, binding.MemberType)];
  auto it = nodes.find(nodeId);
  if (it != nodes.end()) {
    it->second.roles.push_back(binding.Role);
    return;
  }
  nodes.emplace(nodeId, memberRoles{binding.MemberName, binding.MemberType, {binding.Role}});
}

// Merges all role and membership objects into one new authorizer. If a role name or a member
// occurs more than once, the later occurrence replaces the earlier one as a whole, so the order of
// the lists matters. Null objects are skipped.
std::shared_ptr<const rolesAuthorizer> buildRoles(const std::vector<Ref<crdv1::OrvaneRoles>>& roles,
                                                  const std::vector<Ref<crdv1::MembersRoles>>& members) {
  auto out = std::make_shared<rolesAuthorizer>();
  for (const auto& obj : roles) {
    if (!obj) continue;
    for (const auto& role : obj->Status.Roles) {
      auto& perms = out->roles[role.Name];
      // Without this, a second definition of the same role would add to the first and leave
      // permissions in force that the later definition no longer has.
      perms.clear();
      perms.reserve(role.Permissions.size());
      for (const auto& p : role.Permissions) perms.push_back(makeRolePermission(p));
    }
  }
  for (const auto& obj : members) {
    if (!obj) continue;
    for (const auto& m : obj->Status.Members) {
      out->membersRoles[domain::MemberKey(m.MemberName, m.MemberType)] = memberRoles{m.MemberName, m.MemberType, m.Roles};
    }
  }
  return out;
}

// Inheritance is worked out here, at build time: every binding is copied to the folder it names
// and to all folders below it. A binding on folder 10 with sub-folders 11 and 12 writes entries
// for 10, 11 and 12, so a later check needs only one lookup by member and folder and never walks
// the tree.
std::shared_ptr<const folderAuthorizer> buildFolders(const std::vector<Ref<crdv1::FoldersAuthz>>& bindings,
                                                     const std::vector<Ref<crdv1::FolderTree>>& trees,
                                                     std::vector<int64_t> folderIds) {
  // The edges of all tree objects are joined before the tree is built, so a path may begin in one
  // object and continue in another.
  std::vector<crdv1::FolderTreeNode> edges;
  for (const auto& obj : trees) {
    if (obj) edges.insert(edges.end(), obj->Status.FolderTreeNodes.begin(), obj->Status.FolderTreeNodes.end());
  }
  const folderTree tree = buildFolderTree(edges);

  auto out = std::make_shared<folderAuthorizer>();
  // These ids come from the folder store, not from the bindings. listNodes returns them to members
  // whose global roles already grant the permission, including folders that nobody is bound to.
  out->folders = std::move(folderIds);
  // Many bindings sit on the same folder: its sub-folders are searched once.
  std::unordered_map<int64_t, std::vector<int64_t>> below;
  for (const auto& obj : bindings) {
    if (!obj) continue;
    for (const auto& b : obj->Status.MembersRolesFolders) {
      // The named folder gets its own entry here because searchAllSubNodes leaves out the start
      // node. This also covers a folder that is absent from the tree: the binding then applies to
      // that folder alone.
      buildFolderMembers(out->foldersIndex, b.FolderID, b);
      auto it = below.find(b.FolderID);
      // An empty result is remembered too, so a folder without sub-folders is also searched only
      // once per build.
      if (it == below.end()) it = below.emplace(b.FolderID, tree.searchAllSubNodes(b.FolderID)).first;
      for (int64_t sub : it->second) buildFolderMembers(out->foldersIndex, sub, b);
    }
  }
  return out;
}

// Workspaces have no inheritance: each object carries the members for its own id, taken from the
// object's name. The separate id list comes from the store and serves members who hold the
// permission globally.
std::shared_ptr<const workspaceAuthorizer> buildWorkspaces(const std::vector<Ref<crdv1::Workspace>>& workspaces,
                                                           std::vector<int64_t> workspaceIds) {
  auto out = std::make_shared<workspaceAuthorizer>();
  out->workspaces = std::move(workspaceIds);
  for (const auto& obj : workspaces) {
    if (!obj) continue;
    auto id = parseWorkspaceId(obj->Name());
    if (!id) {
      // One badly named object is logged and skipped; the remaining workspaces are still indexed.
      log::Errorf("get workspaces id error: %+v", id.error());
      continue;
    }
    auto& nodes = out->workspaceIndex;
    for (const auto& m : obj->Status.Authz) {
      // This assigns, unlike buildFolderMembers, which appends: each entry already holds its full
      // role list, so if a member is repeated for the same workspace, the last entry wins.
      nodes[domain::MemberKey(m.MemberName, m.MemberType)][*id] = memberRoles{m.MemberName, m.MemberType, m.Roles};
    }
  }
  return out;
}

}  // namespace authz

namespace {

using authz::requestedPermission;

const Error& errPermissionWildcard() {
  static const Error e("permission cannot contain *");
  return e;
}

template <class K>
Result<std::vector<authz::Ref<K>>> listAll(const AuthzCacheSources::ListFunc<K>& list) {
  // An unset source becomes an ordinary failed result, which the refresh methods log before they
  // return, leaving the current snapshot in place.
  if (!list) return Fail("no source is configured for this kind");
  return list();
}

std::vector<domain::AuthzFolder> toAuthzFolders(const std::vector<int64_t>& ids) {
  std::vector<domain::AuthzFolder> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(domain::AuthzFolder{id});
  return out;
}

// The ids at which the member's entry grants the permission: only folderID
// when it is given, else every node in ascending order.
std::vector<int64_t> search(const authz::folderIndex& index, const authz::rolesAuthorizer& roles,
                            const requestedPermission& permission, const std::string& memberName,
                            std::string_view memberType, std::optional<int64_t> folderID) {
  // The index tells which roles the member has on a node; the role snapshot tells what those roles
  // allow. Both are needed for a hit, so a role without a definition yields none for an ordinary
  // permission.
  auto member = index.find(domain::MemberKey(memberName, memberType));
  if (member == index.end()) return {};
  if (folderID) {
    auto entry = member->second.find(*folderID);
    // With a given id the result has either that one id or nothing, which is why verifyNode only
    // tests whether the list is empty.
    if (entry != member->second.end() && roles.checkPermission(entry->second.roles, permission)) return {*folderID};
    return {};
  }
  std::vector<int64_t> out;
  for (const auto& [id, entry] : member->second) {
    if (roles.checkPermission(entry.roles, permission)) out.push_back(id);
  }
  // The sort makes the result independent of the order in which the map is walked.
  std::sort(out.begin(), out.end());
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

// Each lambda takes ownership of its lister, so the sources keep working after the caller's copies
// are gone. Using functions instead of listers as members lets the repository be built over other
// sources as well.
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

// Only stores its parts; no refresh runs before StartRefresh. folders and triggers may be null:
// the folder and workspace builds then fail with a logged error, and trigger() returns a failure.
AuthzCacheRepository::AuthzCacheRepository(AuthzCacheSources sources,
                                           std::shared_ptr<domain::IFolderRepository> folders,
                                           std::shared_ptr<domain::IAuthzChangeTrigger> triggers)
    : sources_(std::move(sources)),
      folders_(std::move(folders)),
      triggers_(std::move(triggers)),
      refresher_(std::make_unique<AuthzCacheRefresher>()) {}

// The refresh tasks capture this and write the snapshots, so they are stopped before the members
// they use are destroyed.
AuthzCacheRepository::~AuthzCacheRepository() { StopRefresh(); }

// --- refresh

namespace {

// A context that is cancelled when stop is requested, for the store reads of
// a build.
template <class F>
void withStopContext(std::stop_token stop, F&& run) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // If stop was requested before this line, the callback runs right here and run starts with a
  // cancelled context. onStop is declared after cancel, so it is unregistered first when the
  // function returns.
  std::stop_callback onStop(stop, cancel);
  run(ctx);
}

}  // namespace

// Registers the informer handlers first and then starts one task for each kind of snapshot. The
// tasks use this, so the repository must outlive them or be stopped first.
void AuthzCacheRepository::StartRefresh(crd::client::informers::v1alpha1::Interface informers) {
  refresher_->RegisterHandlers(informers);
  // The role build reads only from the listers and has no store call to cancel, so its stop token
  // is ignored. The other two query the folder store and get a context that ends with the stop
  // request.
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

// Wires the parts together: reads go through the informers' listers, the ids come from the
// database, and the client is used only for change triggers. The refresh is started before the
// repository is handed out; until a snapshot has been stored, queries see no roles, folders or
// workspaces.
std::shared_ptr<domain::IAuthzCacheRepository> NewAuthzCacheRepository(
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
    roleAuthorizer_.store(authz::buildRoles(*roles, *members));
  });
}

// Needs three inputs: bindings, tree edges and the folder ids from the store. All must succeed
// before anything is published; otherwise a short outage of the store would replace good data with
// an incomplete snapshot.
void AuthzCacheRepository::refreshFolders(const Context& ctx) {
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
    // Storing is the last step and happens only with a finished object. Queries that loaded the
    // previous snapshot keep it alive through their shared pointer until they are done.
    folderAuthorizer_.store(authz::buildFolders(*bindings, *trees, std::move(ids)));
  });
}

// Follows the same pattern as refreshFolders: list the objects, read the ids, build, then store.
// ctx ends the store query when the refresh is being stopped.
void AuthzCacheRepository::refreshWorkspaces(const Context& ctx) {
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
    workspaceAuthorizer_.store(authz::buildWorkspaces(*objects, std::move(ids)));
  });
}

// --- internal checks

std::vector<std::string> AuthzCacheRepository::getRoles(const std::string& username,
                                                        const std::vector<std::string>& groups) const {
  // The local shared pointer keeps the snapshot alive during the lookup, even if a refresh stores
  // a new one meanwhile.
  auto roles = roleAuthorizer_.load();
  return (roles ? *roles : authz::emptyRoles()).getRoles(username, groups);
}

bool AuthzCacheRepository::verifyGlobal(const std::string& username, const std::vector<std::string>& groups,
                                        const requestedPermission& p) const {
  auto snapshot = roleAuthorizer_.load();
  const authz::rolesAuthorizer& roles = snapshot ? *snapshot : authz::emptyRoles();
  // The role names and their permissions are read from the same snapshot, so a refresh between the
  // two steps cannot mix old memberships with new definitions.
  return roles.roles.checkRolesPermission(roles.getRoles(username, groups), p);
}

// Finds the folders where one member, a user or a group, has the permission through roles bound
// there. Global roles are not considered; callers that want them call verifyGlobal first. A
// request with a wildcard is an error, while a snapshot that has not been stored yet is just an
// empty result.
Result<std::vector<int64_t>> AuthzCacheRepository::searchFolder(const searchParams& params) const {
  if (params.permission.permission.IsWildcard()) return Fail(errPermissionWildcard());
  auto folders = folderAuthorizer_.load();
  if (!folders) return std::vector<int64_t>{};
  // The folder and role snapshots are refreshed separately, so for a moment one can be newer than
  // the other. A binding to a role not yet in the role snapshot starts to count once the next role
  // build is stored.
  auto roles = roleAuthorizer_.load();
  return search(folders->foldersIndex, roles ? *roles : authz::emptyRoles(), params.permission, params.memberName,
                params.memberType, params.folderID);
}

Result<std::vector<int64_t>> AuthzCacheRepository::searchWorkspace(const searchParams& params) const {
  if (params.permission.permission.IsWildcard()) return Fail(errPermissionWildcard());
  auto workspaces = workspaceAuthorizer_.load();
  if (!workspaces) return std::vector<int64_t>{};
  auto roles = roleAuthorizer_.load();
  return search(workspaces->workspaceIndex, roles ? *roles : authz::emptyRoles(), params.permission,
                params.memberName, params.memberType, params.folderID);
}

// Decides about one folder or workspace, going from the widest grant to the narrowest: global
// roles, then the user's own entry on the node, then each group in turn. The first grant ends the
// check, so later groups are not looked at.
Result<bool> AuthzCacheRepository::verifyNode(bool workspace, const std::string& username,
                                              const std::vector<std::string>& groups, int64_t nodeId,
                                              const types::Permission& permission) const {
  const requestedPermission p(permission);
  // Because this comes first, a wildcard request that global roles grant returns true; otherwise
  // it reaches the node search, which rejects wildcards with an error.
  if (verifyGlobal(username, groups, p)) return true;
  auto run = [&](const std::string& name, std::string_view type) {
    const searchParams params{p, name, type, nodeId};
    return workspace ? searchWorkspace(params) : searchFolder(params);
  };
  auto user = run(username, domain::memberTypeUser);
  if (!user) return Fail(user.error());
  if (!user->empty()) return true;
  for (const auto& g : groups) {
    auto group = run(g, domain::memberTypeGroup);
    if (!group) return Fail(group.error());
    if (!group->empty()) return true;
  }
  return false;
}

// Lists the nodes where the user has the permission. A global grant returns the full id list of
// the snapshot; otherwise the hits of the user and of the groups are joined without repeats.
Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::listNodes(bool workspace, const std::string& username,
                                                                         const std::vector<std::string>& groups,
                                                                         const types::Permission& permission) const {
  const requestedPermission p(permission);
  if (verifyGlobal(username, groups, p)) {
    if (workspace) {
      auto snapshot = workspaceAuthorizer_.load();
      return snapshot ? toAuthzFolders(snapshot->workspaces) : std::vector<domain::AuthzFolder>{};
    }
    auto snapshot = folderAuthorizer_.load();
    return snapshot ? toAuthzFolders(snapshot->folders) : std::vector<domain::AuthzFolder>{};
  }
  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seen;
  auto run = [&](const std::string& name, std::string_view type) -> Result<void> {
    const searchParams params{p, name, type, std::nullopt};
    auto hits = workspace ? searchWorkspace(params) : searchFolder(params);
    if (!hits) return Fail(hits.error());
    for (int64_t id : *hits) {
      // Only the first sighting of an id is kept, so the order follows the members searched: if
      // the user has 3 and 7 and a group has 2 and 7, the result is 3, 7, 2, not an ascending
      // list.
      if (seen.insert(id).second) ids.push_back(id);
    }
    return Ok();
  };
  if (auto r = run(username, domain::memberTypeUser); !r) return Fail(r.error());
  for (const auto& g : groups) {
    if (auto r = run(g, domain::memberTypeGroup); !r) return Fail(r.error());
  }
  return toAuthzFolders(ids);
}

// --- checks and listings

Result<bool> AuthzCacheRepository::VerifyGlobalPermission(const std::string& username,
                                                          const std::vector<std::string>& groups,
                                                          const types::Permission& permission) {
  return verifyGlobal(username, groups, requestedPermission(permission));
}

Result<bool> AuthzCacheRepository::VerifyFolderPermission(const std::string& username,
                                                          const std::vector<std::string>& groups, int64_t folderId,
                                                          const types::Permission& permission) {
  return verifyNode(false, username, groups, folderId, permission);
}

Result<bool> AuthzCacheRepository::VerifyWorkspacePermission(const std::string& username,
                                                             const std::vector<std::string>& groups,
                                                             int64_t workspaceId,
                                                             const types::Permission& permission) {
  return verifyNode(true, username, groups, workspaceId, permission);
}

// Looks only at entries in the folder index, the user's first and then each group's. Unlike
// listNodes it does not ask verifyGlobal, so a global role does not turn the result into the full
// folder list.
Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::ListVisibleFolders(
    const std::string& username, const std::vector<std::string>& groups) {
  // Built once, on the first call, and shared by later calls.
  static const types::Permission kFolderGet("orvane.folder.get");
  const requestedPermission p(kFolderGet);
  std::vector<int64_t> ids;
  auto run = [&](const std::string& name, std::string_view type) -> Result<void> {
    auto hits = searchFolder(searchParams{p, name, type, std::nullopt});
    if (!hits) return Fail(hits.error());
    ids.insert(ids.end(), hits->begin(), hits->end());
    return Ok();
  };
  if (auto r = run(username, domain::memberTypeUser); !r) return Fail(r.error());
  for (const auto& g : groups) {
    if (auto r = run(g, domain::memberTypeGroup); !r) return Fail(r.error());
  }
  return toAuthzFolders(ids);
}

Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::ListFoldersByPermission(
    const std::string& username, const std::vector<std::string>& groups, const types::Permission& permission) {
  return listNodes(false, username, groups, permission);
}

Result<std::vector<domain::AuthzFolder>> AuthzCacheRepository::ListWorkspacesByPermission(
    const std::string& username, const std::vector<std::string>& groups, const types::Permission& permission) {
  return listNodes(true, username, groups, permission);
}

// Runs one listing per permission and keys the hits by folder id. A permission without hits still
// gets an entry with an empty set, so callers can tell it was checked. One failed listing fails
// the whole call and no partial result is returned.
Result<domain::AuthzFoldersByPermission> AuthzCacheRepository::ListFoldersByPermissions(
    const std::string& username, const std::vector<std::string>& groups, const types::Permissions& permissions) {
  domain::AuthzFoldersByPermission out;
  for (const auto& p : permissions) {
    auto& set = out[p];
    // A permission that occurs twice in the request starts again from an empty set instead of
    // adding to the first pass.
    set.clear();
    auto nodes = listNodes(false, username, groups, p);
    if (!nodes) return Fail(nodes.error());
    for (const auto& n : *nodes) set[n.FolderID] = n;
  }
  return out;
}

// Works like ListFoldersByPermissions but searches the workspaces; the FolderID used as key then
// holds a workspace id.
Result<domain::AuthzFoldersByPermission> AuthzCacheRepository::ListWorkspacesByPermissions(
    const std::string& username, const std::vector<std::string>& groups, const types::Permissions& permissions) {
  domain::AuthzFoldersByPermission out;
  for (const auto& p : permissions) {
    auto& set = out[p];
    set.clear();
    auto nodes = listNodes(true, username, groups, p);
    if (!nodes) return Fail(nodes.error());
    for (const auto& n : *nodes) set[n.FolderID] = n;
  }
  return out;
}

// Returns the requested permissions that are granted on the folder, in the order asked for. One
// error ends the call without a partial list, for example a wildcard permission that global roles
// do not grant.
Result<types::Permissions> AuthzCacheRepository::GetFolderPermissions(const std::string& username,
                                                                      const std::vector<std::string>& groups,
                                                                      int64_t folderId,
                                                                      const types::Permissions& permissions) {
  types::Permissions out;
  for (const auto& p : permissions) {
    auto granted = verifyNode(false, username, groups, folderId, p);
    if (!granted) return Fail(granted.error());
    if (*granted) out.push_back(p);
  }
  return out;
}

// Gives the same kind of answer as GetFolderPermissions for a single workspace, including the stop
// at the first error.
Result<types::Permissions> AuthzCacheRepository::GetWorkspacePermissions(const std::string& username,
                                                                         const std::vector<std::string>& groups,
                                                                         int64_t workspaceId,
                                                                         const types::Permissions& permissions) {
  types::Permissions out;
  for (const auto& p : permissions) {
    auto granted = verifyNode(true, username, groups, workspaceId, p);
    if (!granted) return Fail(granted.error());
    if (*granted) out.push_back(p);
  }
  return out;
}

Result<std::vector<std::string>> AuthzCacheRepository::GetUserGlobalRoles(const std::string& username,
                                                                          const std::vector<std::string>& groups) {
  return getRoles(username, groups);
}

// Filters by global roles only. The snapshot and the role names are fetched once before the loop,
// so all permissions are judged against the same state and the memberships are not searched again
// for each one.
Result<types::Permissions> AuthzCacheRepository::VerifyAndFilterGlobalRoles(const std::string& username,
                                                                            const std::vector<std::string>& groups,
                                                                            const types::Permissions& permissions) {
  auto snapshot = roleAuthorizer_.load();
  const authz::rolesAuthorizer& roles = snapshot ? *snapshot : authz::emptyRoles();
  const auto names = roles.getRoles(username, groups);
  types::Permissions out;
  for (const auto& p : permissions) {
    if (roles.roles.checkRolesPermission(names, requestedPermission(p))) out.push_back(p);
  }
  return out;
}

// Compares role names and never looks at what the roles permit. With an empty roles list the
// answer follows the standard algorithms: false in one-of mode, true otherwise.
Result<bool> AuthzCacheRepository::VerifyGlobalRoles(const std::string& username,
                                                     const std::vector<std::string>& groups,
                                                     const std::vector<domain::GlobalRole>& roles,
                                                     const types::VerifyMode& mode) {
  const auto held = getRoles(username, groups);  // sorted
  auto holds = [&](const domain::GlobalRole& r) { return std::binary_search(held.begin(), held.end(), r); };
  if (types::IsOneOf(mode)) return std::any_of(roles.begin(), roles.end(), holds);
  return std::all_of(roles.begin(), roles.end(), holds);
}

// Answers whether the user has the permissions anywhere, by pooling the global roles with those
// held on any folder or workspace. No node id is involved, so a true result does not mean that
// access to one given folder is granted.
Result<bool> AuthzCacheRepository::VerifyMemberRoleFolderAndWorkspacePermissions(
    const std::string& username, const std::vector<std::string>& groups, const types::Permissions& permissions,
    const types::VerifyMode& mode) {
  auto rolesSnapshot = roleAuthorizer_.load();
  const authz::rolesAuthorizer& roles = rolesSnapshot ? *rolesSnapshot : authz::emptyRoles();
  auto folders = folderAuthorizer_.load();
  auto workspaces = workspaceAuthorizer_.load();

  // Two role lists are built in steps: withFolder has global and folder roles, and all adds the
  // workspace roles to it. Repeated names are harmless here, since they only cause a role to be
  // tried again.
  std::vector<std::string> withFolder = roles.getRoles(username, groups);
  if (folders) {
    auto more = folders->getMemberRoles(username, groups);
    withFolder.insert(withFolder.end(), more.begin(), more.end());
  }
  std::vector<std::string> all = withFolder;
  if (workspaces) {
    auto more = workspaces->getMemberRoles(username, groups);
    all.insert(all.end(), more.begin(), more.end());
  }

  types::Permissions folderPermissions, otherPermissions;
  for (const auto& p : permissions) {
    (p.String().find("orvane.folder.") != std::string::npos ? folderPermissions : otherPermissions).push_back(p);
  }
  // Without folder permissions there is nothing to keep apart, so a single check against all roles
  // gives the answer.
  if (folderPermissions.empty()) return roles.checkPermissionsWithMode(all, permissions, mode);

  // Folder rights come from platform and folder roles only; a workspace role
  // never grants one.
  const bool a = roles.checkPermissionsWithMode(withFolder, folderPermissions, mode);
  // Suppose a folder and a non-folder permission are requested and only a workspace role grants
  // both. The folder part then fails and this part passes, so the result is true in one-of mode
  // and false when all are required.
  const bool b = roles.checkPermissionsWithMode(all, otherPermissions, mode);
  return types::IsOneOf(mode) ? (a || b) : (a && b);
}

// --- change triggers

Result<domain::IAuthzChangeTrigger*> AuthzCacheRepository::trigger() const {
  if (!triggers_) return Fail("authorization change triggers are not configured");
  return triggers_.get();
}

// Like the other trigger methods below, this passes the call on and returns the trigger's own
// result. None of them writes a snapshot, so success here does not mean that queries already see
// the change; that takes a later refresh.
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
