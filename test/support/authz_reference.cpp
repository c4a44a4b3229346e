// The authorizer's former implementation, kept for tests as the oracle of
// every check and listing: each member's roles copied into every folder
// below its binding, string keys everywhere, permissions compared one by
// one. Build it and the current authorizer from the same objects and every
// answer must agree.
#include "test/support/authz_reference.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::authz_reference {


namespace {

// Stands in for the role tables while none are built, so callers need no separate path. It is
// static because callers keep a reference to it after the return.
const rolesAuthorizer& emptyRoles() {
  static const rolesAuthorizer empty;
  return empty;
}

// The decimal id in a Workspace object's name: an optional sign and digits,
// nothing else, within 64 bits.
Result<int64_t> parseWorkspaceId(const std::string& name) {
  std::string_view digits = name;
  // from_chars accepts no leading plus sign, so it is cut off here: "+12" is read as "12".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const char* first = digits.data();
  const char* last = first + digits.size();
  if (!digits.empty() && digits.front() == '-') ++first;  // from_chars takes the minus sign itself
  // The test for an empty range refuses "", "+" and "-", which all_of alone would let through.
  const bool allDigits = first != last && std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; });
  if (!allDigits) return Fail(gofmt::Sprintf("parsing %q: invalid syntax", name));
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), last, id);
  // Only digits get this far, so what can still fail is the size: 9223372036854775808 is one more
  // than int64_t holds.
  if (ec != std::errc() || end != last) return Fail(gofmt::Sprintf("parsing %q: value out of range", name));
  return id;
}

}  // namespace

// The pattern is made once for each request, because check() runs it against every permission of
// the roles it is compared with.
requestedPermission::requestedPermission(const types::Permission& p) : permission(p), regex(p.NotMustRegex()) {}

// Either side may be a pattern. The role's pattern is tried on the requested text first, then the
// requested pattern on the role's text. FullMatch needs the whole text to fit, so a match on a
// part grants nothing.
bool rolePermission::check(const requestedPermission& p) const {
  if (regex || p.regex) {
    if (regex && re2::RE2::FullMatch(p.permission.String(), *regex)) return true;
    return p.regex && re2::RE2::FullMatch(permission, *p.regex);
  }
  // Reached only when neither side has a pattern; then the texts must be equal.
  return permission == p.permission.String();
}

// Patterns are compiled while the role table is built, so that the checks only have to run them.
rolePermission makeRolePermission(std::string text) {
  // NotMustRegex logs "parse regex err" for a pattern that does not compile
  // and gives none; the permission then grants its own text only.
  auto regex = types::Permission(text).NotMustRegex();
  // The text may be moved only now, since the pattern was made from it.
  return rolePermission{std::move(text), std::move(regex)};
}

// True at the first permission of a named role that grants the request. A name without an entry in
// the table is skipped, and an empty list of names gives false.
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

// The roles bound directly to the user and to each group, sorted and each once: a user with "b"
// and "a" in a group with "b" gets "a", "b". VerifyGlobalRoles() depends on the order for its
// binary search.
std::vector<std::string> rolesAuthorizer::getRoles(const std::string& username,
                                                   const std::vector<std::string>& groups) const {
  std::vector<std::string> out;
  auto add = [&](std::string_view name, std::string_view type) {
    // The tables are keyed by member id and type, so the username and group names passed in are
    // matched against MemberId and not against MemberName.
    auto it = membersRoles.find(domain::MemberKey(name, type));
    if (it == membersRoles.end()) return;
    out.insert(out.end(), it->second.roles.begin(), it->second.roles.end());
  };
  add(username, domain::memberTypeUser);
  for (const auto& g : groups) add(g, domain::memberTypeGroup);
  std::sort(out.begin(), out.end());
  // unique drops only neighbours that are equal, hence the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A request for "*.*.*" is true before any role is looked at, even for an empty list of roles.
// verifyGlobal() calls roles.checkRolesPermission() directly and so does not pass through here.
bool rolesAuthorizer::checkPermission(const std::vector<std::string>& roleNames, const requestedPermission& p) const {
  if (p.permission.String() == "*.*.*") return true;
  return roles.checkRolesPermission(roleNames, p);
}

bool rolesAuthorizer::checkPermissionsWithMode(const std::vector<std::string>& roleNames,
                                               const types::Permissions& permissions,
                                               const types::VerifyMode& mode) const {
  // VerifyPermissions combines the single answers according to the mode; this callback only
  // answers for one permission.
  return types::VerifyPermissions(permissions, mode, [&](const types::Permission& p) {
    return checkPermission(roleNames, requestedPermission(p));
  });
}

// The roles a member and its groups hold on any node at all. Which node it was is dropped, so the
// result suits the question "somewhere" but not "on this folder". Unlike getRoles() it keeps the
// order of first sight and does not sort.
std::vector<std::string> getMemberRoles(const folderIndex& index, const std::string& username,
                                        const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  auto add = [&](std::string_view name, std::string_view type) {
    auto it = index.find(domain::MemberKey(name, type));
    if (it == index.end()) return;
    for (const auto& [node, entry] : it->second) {
      for (const auto& role : entry.roles) {
        // The views in the set point at the strings of the index, which does not change during the
        // call. Views of the strings in out could dangle when the vector grows.
        if (seen.insert(role).second) out.push_back(role);
      }
    }
  };
  add(username, domain::memberTypeUser);
  for (const auto& g : groups) add(g, domain::memberTypeGroup);
  return out;
}

// Walks down with its own stack. The start id is not part of the result, and an id without a node
// gives an empty list. With edges 1 to 2, 1 to 3 and 2 to 4 below the root, a search from 1 gives
// 2, 3, 4 and one from 4 gives nothing.
std::vector<int64_t> folderTree::searchAllSubNodes(int64_t id) const {
  auto it = nodeMap.find(id);
  if (it == nodeMap.end()) return {};
  // Every node below, each once; the visited set also ends a cycle.
  std::vector<int64_t> out;
  // The start counts as visited from the outset, so a cycle back to it (1 to 2 to 1) does not list
  // it below itself.
  std::unordered_set<int64_t> visited{id};
  std::vector<const folderTreeNode*> todo{it->second.get()};
  while (!todo.empty()) {
    const folderTreeNode* node = todo.back();
    todo.pop_back();
    for (const auto& [childId, child] : node->children) {
      // A folder under two parents is reached twice but listed and followed once.
      if (!visited.insert(childId).second) continue;
      out.push_back(childId);
      todo.push_back(child);
    }
  }
  // The walk order depends on the stack and the child maps; sorting makes the result independent
  // of both.
  std::sort(out.begin(), out.end());
  return out;
}

// Groups the edges by ancestor, then grows the tree from the root. Only ids reachable from kRootId
// get a node: with root to 1, 1 to 2 and 8 to 9, neither 8 nor 9 is in the tree.
folderTree buildFolderTree(const std::vector<crdv1::FolderTreeNode>& edges) {
  std::unordered_map<int64_t, std::vector<int64_t>> childrenOf;
  for (const auto& e : edges) childrenOf[e.AncestorId].push_back(e.DescendantId);

  folderTree tree;
  auto root = std::make_unique<folderTreeNode>();
  root->id = folderTree::kRootId;
  // nodeMap owns the nodes, while root and the child links are plain pointers into them. The nodes
  // live on the heap, so the pointers stay valid when the map grows or the tree is moved.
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
      // Ownership passes to the map last, because child is null after the move and the lines above
      // still need its address.
      tree.nodeMap.emplace(childId, std::move(child));
    }
  }
  return tree;
}

// Members are keyed by their id; an entry without one matches nobody.
void buildFolderMembers(folderIndex& index, int64_t nodeId, const crdv1::Folder& binding) {
  // An entry is filed under member, then node. buildFolders() calls this for the binding's own
  // folder and again for each folder below it.
  if (binding.MemberId.empty()) return;
  auto& nodes = index[domain::MemberKey(binding.MemberId, binding.MemberType)];
  auto it = nodes.find(nodeId);
  if (it != nodes.end()) {
    // Bindings that meet on one node add up: "viewer" on folder 1 and "editor" on folder 2 below
    // it leave both roles at folder 2. A role may stand here twice, which does not change a check.
    it->second.roles.push_back(binding.Role);
    return;
  }
  nodes.emplace(nodeId, memberRoles{binding.MemberName, binding.MemberType, {binding.Role}});
}

// Turns the role and member objects into lookup tables. Null references are skipped.
std::shared_ptr<const rolesAuthorizer> buildRoles(const std::vector<Ref<crdv1::OrvaneRoles>>& roles,
                                                  const std::vector<Ref<crdv1::MembersRoles>>& members) {
  auto out = std::make_shared<rolesAuthorizer>();
  for (const auto& obj : roles) {
    if (!obj) continue;
    for (const auto& role : obj->Status.Roles) {
      auto& perms = out->roles[role.Name];
      // A role name that occurs again replaces the earlier permissions instead of adding to them,
      // so the order of the objects decides.
      perms.clear();
      perms.reserve(role.Permissions.size());
      for (const auto& p : role.Permissions) perms.push_back(makeRolePermission(p));
    }
  }
  for (const auto& obj : members) {
    if (!obj) continue;
    for (const auto& m : obj->Status.Members) {
      if (m.MemberId.empty()) continue;
      // Here too the last entry for a member wins, whereas buildFolderMembers() collects roles
      // from several bindings.
      out->membersRoles[domain::MemberKey(m.MemberId, m.MemberType)] = memberRoles{m.MemberName, m.MemberType, m.Roles};
    }
  }
  return out;
}

// Does the inheritance up front: each binding is written to its folder and to every folder below,
// so a later check reads one node and need not climb the tree.
std::shared_ptr<const folderAuthorizer> buildFolders(const std::vector<Ref<crdv1::FoldersAuthz>>& bindings,
                                                     const std::vector<Ref<crdv1::FolderTree>>& trees,
                                                     std::vector<int64_t> folderIds) {
  // The edges of all tree objects are joined before building, so a parent link may come from one
  // object and its children from another.
  std::vector<crdv1::FolderTreeNode> edges;
  for (const auto& obj : trees) {
    if (obj) edges.insert(edges.end(), obj->Status.FolderTreeNodes.begin(), obj->Status.FolderTreeNodes.end());
  }
  const folderTree tree = buildFolderTree(edges);

  auto out = std::make_shared<folderAuthorizer>();
  // The id list is kept as given. listNodes() returns it to callers with a global grant, and it
  // plays no part in the index.
  out->folders = std::move(folderIds);
  // Many bindings sit on the same folder: its sub-folders are searched once.
  std::unordered_map<int64_t, std::vector<int64_t>> below;
  for (const auto& obj : bindings) {
    if (!obj) continue;
    for (const auto& b : obj->Status.MembersRolesFolders) {
      // searchAllSubNodes() leaves out the start, so the folder itself is entered separately. This
      // also keeps a binding on a folder that is not in the tree.
      buildFolderMembers(out->foldersIndex, b.FolderID, b);
      auto it = below.find(b.FolderID);
      if (it == below.end()) it = below.emplace(b.FolderID, tree.searchAllSubNodes(b.FolderID)).first;
      // With 1 above 2 above 3, a binding on 1 is entered at 1, 2 and 3.
      for (int64_t sub : it->second) buildFolderMembers(out->foldersIndex, sub, b);
    }
  }
  return out;
}

// Workspaces have no hierarchy, so each object only fills entries at its own id.
std::shared_ptr<const workspaceAuthorizer> buildWorkspaces(const std::vector<Ref<crdv1::Workspace>>& workspaces,
                                                           std::vector<int64_t> workspaceIds) {
  auto out = std::make_shared<workspaceAuthorizer>();
  out->workspaces = std::move(workspaceIds);
  for (const auto& obj : workspaces) {
    if (!obj) continue;
    auto id = parseWorkspaceId(obj->Name());
    // A name that is not an id costs only this object: it is logged and the others are still
    // indexed.
    if (!id) {
      log::Errorf("get workspaces id error: %+v", id.error());
      continue;
    }
    auto& nodes = out->workspaceIndex;
    for (const auto& m : obj->Status.Authz) {
      if (m.MemberId.empty()) continue;
      // A member listed twice in one workspace keeps the roles of the later entry.
      nodes[domain::MemberKey(m.MemberId, m.MemberType)][*id] = memberRoles{m.MemberName, m.MemberType, m.Roles};
    }
  }
  return out;
}


namespace {


const Error& errPermissionWildcard() {
  static const Error e("permission cannot contain *");
  return e;
}


// Used for workspaces as well, whose ids then travel in FolderID. Order and repeats are kept.
std::vector<domain::AuthzFolder> toAuthzFolders(const std::vector<int64_t>& ids) {
  std::vector<domain::AuthzFolder> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(domain::AuthzFolder{id});
  return out;
}

// The ids at which the member's entry grants the permission: only folderID
// when it is given, else every node in ascending order.
std::vector<int64_t> search(const folderIndex& index, const rolesAuthorizer& roles,
                            const requestedPermission& permission, const std::string& memberName,
                            std::string_view memberType, std::optional<int64_t> folderID) {
  // An unknown member is an empty answer and not an error.
  auto member = index.find(domain::MemberKey(memberName, memberType));
  if (member == index.end()) return {};
  if (folderID) {
    auto entry = member->second.find(*folderID);
    // The result holds this one id or nothing; verifyNode() reads "not empty" as granted.
    if (entry != member->second.end() && roles.checkPermission(entry->second.roles, permission)) return {*folderID};
    return {};
  }
  std::vector<int64_t> out;
  for (const auto& [id, entry] : member->second) {
    if (roles.checkPermission(entry.roles, permission)) out.push_back(id);
  }
  // Sorted here so that the order does not hang on how the index iterates. Ids cannot repeat, as
  // they are the keys of one member's map.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Makes all three tables anew from the sources. A method that already holds a pointer to an old
// table keeps that table alive until it returns.
void ReferenceAuthorizer::build(const Sources& s) {
  roleAuthorizer_ = buildRoles(s.roles, s.members);
  folderAuthorizer_ = buildFolders(s.bindings, s.trees, s.folderIds);
  workspaceAuthorizer_ = buildWorkspaces(s.workspaces, s.workspaceIds);
}

// --- internal checks

std::vector<std::string> ReferenceAuthorizer::getRoles(const std::string& username,
                                                        const std::vector<std::string>& groups) const {
  // The local copy of the pointer keeps the tables alive while they are read.
  auto roles = roleAuthorizer_;
  return (roles ? *roles : emptyRoles()).getRoles(username, groups);
}

bool ReferenceAuthorizer::verifyGlobal(const std::string& username, const std::vector<std::string>& groups,
                                        const requestedPermission& p) const {
  auto snapshot = roleAuthorizer_;
  const rolesAuthorizer& roles = snapshot ? *snapshot : emptyRoles();
  // Looks at platform roles only, without folder or workspace bindings. A wildcard request is no
  // error here; it needs a role that grants it.
  return roles.roles.checkRolesPermission(roles.getRoles(username, groups), p);
}

Result<std::vector<int64_t>> ReferenceAuthorizer::searchFolder(const searchParams& params) const {
  // Refused before the tables are looked at, so a wildcard fails even when no folders are built.
  if (params.permission.permission.IsWildcard()) return Fail(errPermissionWildcard());
  auto folders = folderAuthorizer_;
  if (!folders) return std::vector<int64_t>{};
  auto roles = roleAuthorizer_;
  return search(folders->foldersIndex, roles ? *roles : emptyRoles(), params.permission, params.memberName,
                params.memberType, params.folderID);
}

// The counterpart of searchFolder() on the workspace index; params.folderID then carries a
// workspace id.
Result<std::vector<int64_t>> ReferenceAuthorizer::searchWorkspace(const searchParams& params) const {
  if (params.permission.permission.IsWildcard()) return Fail(errPermissionWildcard());
  auto workspaces = workspaceAuthorizer_;
  if (!workspaces) return std::vector<int64_t>{};
  auto roles = roleAuthorizer_;
  return search(workspaces->workspaceIndex, roles ? *roles : emptyRoles(), params.permission,
                params.memberName, params.memberType, params.folderID);
}

// Asks from the widest grant to the narrowest: platform roles, the user's entry on the node, then
// each group's, stopping at the first yes. A wildcard that the platform roles grant returns true
// here; otherwise the user's search turns it into an error.
Result<bool> ReferenceAuthorizer::verifyNode(bool workspace, const std::string& username,
                                              const std::vector<std::string>& groups, int64_t nodeId,
                                              const types::Permission& permission) const {
  const requestedPermission p(permission);
  if (verifyGlobal(username, groups, p)) return true;
  auto run = [&](const std::string& name, std::string_view type) {
    // With nodeId set the search looks at this one node and not at all of the member's nodes.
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

// Lists the nodes on which the permission holds. A platform grant covers them all, so the id list
// given to build() is returned whole, including nodes on which nobody has a binding.
Result<std::vector<domain::AuthzFolder>> ReferenceAuthorizer::listNodes(bool workspace, const std::string& username,
                                                                         const std::vector<std::string>& groups,
                                                                         const types::Permission& permission) const {
  const requestedPermission p(permission);
  if (verifyGlobal(username, groups, p)) {
    if (workspace) {
      auto snapshot = workspaceAuthorizer_;
      return snapshot ? toAuthzFolders(snapshot->workspaces) : std::vector<domain::AuthzFolder>{};
    }
    auto snapshot = folderAuthorizer_;
    return snapshot ? toAuthzFolders(snapshot->folders) : std::vector<domain::AuthzFolder>{};
  }
  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seen;
  auto run = [&](const std::string& name, std::string_view type) -> Result<void> {
    const searchParams params{p, name, type, std::nullopt};
    auto hits = workspace ? searchWorkspace(params) : searchFolder(params);
    if (!hits) return Fail(hits.error());
    for (int64_t id : *hits) {
      // Each id is kept at its first hit, so the list is sorted within one member but not overall:
      // 2, 5 for the user and 1, 5 for a group give 2, 5, 1.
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

Result<bool> ReferenceAuthorizer::VerifyGlobalPermission(const std::string& username,
                                                          const std::vector<std::string>& groups,
                                                          const types::Permission& permission) {
  return verifyGlobal(username, groups, requestedPermission(permission));
}

Result<bool> ReferenceAuthorizer::VerifyFolderPermission(const std::string& username,
                                                          const std::vector<std::string>& groups, int64_t folderId,
                                                          const types::Permission& permission) {
  // The first argument picks the index: false for folders, true for workspaces.
  return verifyNode(false, username, groups, folderId, permission);
}

Result<bool> ReferenceAuthorizer::VerifyWorkspacePermission(const std::string& username,
                                                             const std::vector<std::string>& groups,
                                                             int64_t workspaceId,
                                                             const types::Permission& permission) {
  return verifyNode(true, username, groups, workspaceId, permission);
}

// Lists only what folder bindings give; unlike listNodes() it does not ask the platform roles
// first.
Result<std::vector<domain::AuthzFolder>> ReferenceAuthorizer::ListVisibleFolders(
    const std::string& username, const std::vector<std::string>& groups) {
  static const types::Permission kFolderGet("orvane.folder.get");
  const requestedPermission p(kFolderGet);
  std::vector<int64_t> ids;
  auto run = [&](const std::string& name, std::string_view type) -> Result<void> {
    auto hits = searchFolder(searchParams{p, name, type, std::nullopt});
    if (!hits) return Fail(hits.error());
    // Hits are appended as they come, so a folder found for the user and again for a group appears
    // twice.
    ids.insert(ids.end(), hits->begin(), hits->end());
    return Ok();
  };
  if (auto r = run(username, domain::memberTypeUser); !r) return Fail(r.error());
  for (const auto& g : groups) {
    if (auto r = run(g, domain::memberTypeGroup); !r) return Fail(r.error());
  }
  return toAuthzFolders(ids);
}

Result<std::vector<domain::AuthzFolder>> ReferenceAuthorizer::ListFoldersByPermission(
    const std::string& username, const std::vector<std::string>& groups, const types::Permission& permission) {
  return listNodes(false, username, groups, permission);
}

Result<std::vector<domain::AuthzFolder>> ReferenceAuthorizer::ListWorkspacesByPermission(
    const std::string& username, const std::vector<std::string>& groups, const types::Permission& permission) {
  return listNodes(true, username, groups, permission);
}

Result<domain::AuthzFoldersByPermission> ReferenceAuthorizer::ListFoldersByPermissions(
    const std::string& username, const std::vector<std::string>& groups, const types::Permissions& permissions) {
  domain::AuthzFoldersByPermission out;
  for (const auto& p : permissions) {
    // Creates the key before the search, so a permission without any folder is still present, with
    // an empty set.
    auto& set = out[p];
    set.clear();
    auto nodes = listNodes(false, username, groups, p);
    // One failing permission, such as a wildcard without a platform grant, fails the whole call,
    // and the sets filled so far are dropped.
    if (!nodes) return Fail(nodes.error());
    for (const auto& n : *nodes) set[n.FolderID] = n;
  }
  return out;
}

Result<domain::AuthzFoldersByPermission> ReferenceAuthorizer::ListWorkspacesByPermissions(
    const std::string& username, const std::vector<std::string>& groups, const types::Permissions& permissions) {
  domain::AuthzFoldersByPermission out;
  for (const auto& p : permissions) {
    auto& set = out[p];
    set.clear();
    auto nodes = listNodes(true, username, groups, p);
    if (!nodes) return Fail(nodes.error());
    // The workspace id sits in FolderID, as in the single listing.
    for (const auto& n : *nodes) set[n.FolderID] = n;
  }
  return out;
}

// Filters the given permissions to those that hold on the folder, in the order given. An error for
// one of them ends the call without a partial list.
Result<types::Permissions> ReferenceAuthorizer::GetFolderPermissions(const std::string& username,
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

Result<types::Permissions> ReferenceAuthorizer::GetWorkspacePermissions(const std::string& username,
                                                                         const std::vector<std::string>& groups,
                                                                         int64_t workspaceId,
                                                                         const types::Permissions& permissions) {
  // Same filter as GetFolderPermissions(), asked of the workspace index.
  types::Permissions out;
  for (const auto& p : permissions) {
    auto granted = verifyNode(true, username, groups, workspaceId, p);
    if (!granted) return Fail(granted.error());
    if (*granted) out.push_back(p);
  }
  return out;
}

Result<std::vector<std::string>> ReferenceAuthorizer::GetUserGlobalRoles(const std::string& username,
                                                                          const std::vector<std::string>& groups) {
  // Sorted and free of repeats, as rolesAuthorizer::getRoles() leaves them.
  return getRoles(username, groups);
}

Result<types::Permissions> ReferenceAuthorizer::VerifyAndFilterGlobalRoles(const std::string& username,
                                                                            const std::vector<std::string>& groups,
                                                                            const types::Permissions& permissions) {
  auto snapshot = roleAuthorizer_;
  const rolesAuthorizer& roles = snapshot ? *snapshot : emptyRoles();
  // The roles do not depend on the permission, so they are collected once for the whole loop.
  const auto names = roles.getRoles(username, groups);
  types::Permissions out;
  for (const auto& p : permissions) {
    if (roles.roles.checkRolesPermission(names, requestedPermission(p))) out.push_back(p);
  }
  return out;
}

Result<bool> ReferenceAuthorizer::VerifyGlobalRoles(const std::string& username,
                                                     const std::vector<std::string>& groups,
                                                     const std::vector<domain::GlobalRole>& roles,
                                                     const types::VerifyMode& mode) {
  const auto held = getRoles(username, groups);  // sorted
  // A role is compared by its exact name, with no patterns; the binary search is valid only
  // because held is sorted.
  auto holds = [&](const domain::GlobalRole& r) { return std::binary_search(held.begin(), held.end(), r); };
  if (types::IsOneOf(mode)) return std::any_of(roles.begin(), roles.end(), holds);
  // For an empty list of roles this is true, while the one-of branch above gives false.
  return std::all_of(roles.begin(), roles.end(), holds);
}

// Asks whether the permissions are held anywhere, on whichever folder or workspace, so no node id
// is passed.
Result<bool> ReferenceAuthorizer::VerifyMemberRoleFolderAndWorkspacePermissions(
    const std::string& username, const std::vector<std::string>& groups, const types::Permissions& permissions,
    const types::VerifyMode& mode) {
  auto rolesSnapshot = roleAuthorizer_;
  const rolesAuthorizer& roles = rolesSnapshot ? *rolesSnapshot : emptyRoles();
  auto folders = folderAuthorizer_;
  auto workspaces = workspaceAuthorizer_;

  // Two lists are built: withFolder has platform and folder roles, and all adds the workspace
  // roles. Repeats between them are left in, since a check only looks for one role that grants.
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

  // The split looks for "orvane.folder." anywhere in the text, not only at its start.
  types::Permissions folderPermissions, otherPermissions;
  for (const auto& p : permissions) {
    (p.String().find("orvane.folder.") != std::string::npos ? folderPermissions : otherPermissions).push_back(p);
  }
  // Without a folder permission the distinction falls away, and one check against all roles is
  // enough.
  if (folderPermissions.empty()) return roles.checkPermissionsWithMode(all, permissions, mode);

  // Folder rights come from platform and folder roles only; a workspace role
  // never grants one.
  const bool a = roles.checkPermissionsWithMode(withFolder, folderPermissions, mode);
  const bool b = roles.checkPermissionsWithMode(all, otherPermissions, mode);
  // The two halves are joined by the mode. If a workspace role alone would grant both a folder
  // permission and another one, a is false and b is true: one-of passes, and the other mode does
  // not.
  return types::IsOneOf(mode) ? (a || b) : (a && b);
}


}  // namespace orvane::authz_reference
