/*
 * Generates an installation from sizes and a seed, serves it to an authorizer through list
 * callbacks, draws checks from it and puts them to that authorizer. Users, roles and groups are
 * known by number, and their names end in it, so later steps parse a name back into an index. The
 * constructor feeds most choices from one random sequence, so an added or moved draw changes what
 * is generated after it. MakeChecks relies on the order in which the constructor stored members
 * and on its folder numbering.
 */
#include "bench/authz/authz_scale_world.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "bench/authz/id_store.h"

namespace orvane::bench {
namespace {

namespace crdv1 = crd::v1alpha1;

// The role's number is part of the text, so two roles never share a permission: role 3, permission
// 4 gives "product3.res4.get".
std::string PermissionText(int role, int permission) {
  return "product" + std::to_string(role) + ".res" + std::to_string(permission) + ".get";
}

// Every tenth permission of a role is a pattern over its product's resources.
std::string RolePermissionText(int role, int permission) {
  // Permissions 9, 19, 29 and 39 of role 3 all become "product3.*.get". A check for
  // "product3.res9.get" therefore finds no literal entry in the role and depends on the pattern.
  return permission % 10 == 9 ? "product" + std::to_string(role) + ".*.get" : PermissionText(role, permission);
}


int RoleIndex(const std::string& name) { return std::stoi(name.substr(5)); }  // "role-N"

}  // namespace

// Fields not set here, such as permissionsPerRole, fanOut and seed, keep their defaults.
ScaleSizes ScaleSizes::Small() {
  ScaleSizes s;
  s.users = 5000;
  s.groups = 100;
  s.roles = 500;
  s.folders = 2500;
  s.folderBindings = 15000;
  s.workspaces = 5000;
  s.checks = 20000;
  return s;
}

const char* KindName(CheckKind k) {
  switch (k) {
    case CheckKind::Platform: return "platform";
    case CheckKind::Folder: return "folder";
    case CheckKind::Workspace: return "workspace";
  }
  return "?";
}

// Identity-server ids as the identity server makes them (36-character
// UUIDs), distinct for users and groups: the checks match members by these.
std::string ScaleMemberId(bool group, int n) {
  // Room for the 36 characters and the closing null.
  char text[40];
  const auto x = static_cast<unsigned>(n);
  // Multiplying by an odd number modulo 2^32 maps different n to different first fields, and the
  // second field parts users from groups. The masks keep each field at its width. User 1 gets
  // "9e3779b1-5e12-4001-8000-009e3779b97f".
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", x * 2654435761u, group ? 0x6a11u : 0x5e12u,
                x & 0xfffu, (x >> 12) & 0xfffu, static_cast<unsigned long long>(x) * 0x9e3779b97fULL & 0xffffffffffffULL);
  return text;
}

ScaleWorld::ScaleWorld(const ScaleSizes& s) : sizes(s) {
  std::mt19937 rnd(s.seed);
  // Gives 0 to n-1, so n must be above zero. The raw output of mt19937 is fixed by the C++
  // standard, while the results of the standard distributions may differ between libraries.
  auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };

  for (int r = 0; r < s.roles; ++r) roleNames.push_back("role-" + std::to_string(r));
  auto rolesObj = std::make_shared<crdv1::OrvaneRoles>();
  rolesObj->Status.Roles.reserve(s.roles);
  for (int r = 0; r < s.roles; ++r) {
    crdv1::OrvaneRole role{roleNames[r], "platform", "custom", {}};
    for (int p = 0; p < s.permissionsPerRole; ++p) role.Permissions.push_back(RolePermissionText(r, p));
    rolesObj->Status.Roles.push_back(std::move(role));
  }
  roles = {rolesObj};

  groupMembers_.resize(s.groups);
  auto membersObj = std::make_shared<crdv1::MembersRoles>();
  for (int u = 0; u < s.users; ++u) {
    userNames.push_back("user-" + std::to_string(u));
    userIds.push_back(ScaleMemberId(false, u));
    std::vector<std::string> groups;
    // The second condition stops at the number of groups there are, which also ensures that the
    // search below finds a free one: with 2 groups and 3 wanted, a user gets 2.
    for (int k = 0; k < s.groupsPerUser && k < s.groups; ++k) {
      // A group the user already has is replaced by the next number, wrapping at the end: of 100
      // groups, a second 99 becomes 0. Each group thus costs exactly one draw.
      int g = pick(s.groups);
      while (std::find(groups.begin(), groups.end(), "group-" + std::to_string(g)) != groups.end()) g = (g + 1) % s.groups;
      groups.push_back("group-" + std::to_string(g));
      // The reverse index lets MakeChecks pick a user for a binding held by a group.
      groupMembers_[g].push_back(u);
    }
    userGroups.push_back(std::move(groups));
    crdv1::MemberRoles m{"user", userNames[u], {}, userIds[u]};
    for (int k = 0; k < s.platformRolesPerUser; ++k) m.Roles.push_back(roleNames[pick(s.roles)]);
    // Users are stored in number order and the groups follow, so entry u is user u and entry users
    // + g is group g. MakeChecks indexes the list this way.
    membersObj->Status.Members.push_back(std::move(m));
  }
  for (int g = 0; g < s.groups; ++g)
    membersObj->Status.Members.push_back(
        {"group", "group-" + std::to_string(g), {roleNames[pick(s.roles)]}, ScaleMemberId(true, g)});
  // Everything sits in one object; MakeChecks reads only the first element of members and of
  // bindings.
  members = {membersObj};

  auto treeObj = std::make_shared<crdv1::FolderTree>();
  folderIds.push_back(1);
  for (int64_t id = 2; id <= s.folders; ++id) {
    // Integer division fills parents in order: with a fan-out of 5, folders 2 to 6 go under 1 and
    // 7 to 11 under 2. MakeChecks inverts this formula, so the two must change together.
    treeObj->Status.FolderTreeNodes.push_back({(id - 2) / s.fanOut + 1, id, 1});
    folderIds.push_back(id);
  }
  trees = {treeObj};

  auto bindingsObj = std::make_shared<crdv1::FoldersAuthz>();
  bindingsObj->Status.MembersRolesFolders.reserve(s.folderBindings);
  for (int b = 0; b < s.folderBindings; ++b) {
    // Every tenth binding goes to a group, the others to users.
    const bool group = b % 10 == 0;
    const int member = group ? pick(s.groups) : pick(s.users);
    const std::string role = roleNames[pick(s.roles)];
    // The folder is drawn from 2 upwards, so no binding sits on root folder 1, which would reach
    // the whole tree. The max keeps the modulus in pick above zero.
    bindingsObj->Status.MembersRolesFolders.push_back(
        {group ? "group" : "user", group ? "group-" + std::to_string(member) : userNames[member], role,
         2 + pick(std::max(1, s.folders - 1)), ScaleMemberId(group, member)});
  }
  bindings = {bindingsObj};

  // The workspaces' folders from a generator of their own: the rest of the
  // installation stays as without them.
  std::mt19937 parents(s.seed + 1);
  for (int w = 0; w < s.workspaces; ++w) {
    auto ws = std::make_shared<crdv1::Workspace>();
    // Workspace ids start right after the folder ids, so the two ranges never overlap: with 2500
    // folders the first workspace is 2501.
    const int64_t id = firstWorkspaceId() + w;
    ws->ObjectMeta["name"] = std::to_string(id);
    for (int m = 0; m < s.membersPerWorkspace; ++m) {
      const int u = pick(s.users);
      ws->Status.Authz.push_back({userNames[u], "user", {roleNames[pick(s.roles)]}, userIds[u]});
    }
    if (s.workspaceParents) {
      // Unlike the bindings, a parent may be the root: the range is 1 to folders.
      ws->Status.ParentFolderId = 1 + static_cast<int64_t>(parents() % static_cast<unsigned>(s.folders));
      // The copy has to follow the loop that fills Authz.
      ws->Status.OwnAuthz = ws->Status.Authz;
    }
    workspaces.push_back(ws);
    workspaceIds.push_back(id);
  }

  // The callers' records last, each group list sized to its count and
  // allocated right after the one before, as a server parsing tokens one
  // after another would hold them; not the vectors grown during generation,
  // scattered among the objects made since.
  callers.resize(userNames.size());
  for (size_t u = 0; u < userNames.size(); ++u) {
    callers[u].id = userIds[u];
    callers[u].groups.reserve(userGroups[u].size());
    // Parses the number after "group-" and makes the id anew: "group-17" gives the id that group
    // 17 carries in the member list and the bindings, so the two match.
    for (const auto& g : userGroups[u]) callers[u].groups.push_back(ScaleMemberId(true, std::stoi(g.substr(6))));
  }
  // The keys from the ids (the copies of the ids included), kept. The first
  // pass also pays for the pages it is the first to touch; the second makes
  // and drops each caller's, as one request after another would.
  using Clock = std::chrono::steady_clock;
  const auto perCaller = [&](Clock::time_point t0) {
    // The max avoids dividing by zero when there are no users.
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
           static_cast<double>(std::max<size_t>(1, callers.size()));
  };
  // Reserved before the clock starts, so the first measurement does not include growing and moving
  // this vector.
  callerKeys.reserve(callers.size());
  auto t0 = Clock::now();
  for (const auto& c : callers) callerKeys.emplace_back(c.id, c.groups);
  keysFirstBuildNs = perCaller(t0);
  size_t sink = 0;
  t0 = Clock::now();
  // Adding up a hash from each result, and storing the sum in keysBuildSink, gives the loop a
  // visible effect, so that its work is not dropped as unused.
  for (const auto& c : callers) sink += domain::MakeAuthzCallerKeys(c.id, c.groups)->Keys().back().hash;
  keysBuildNs = perCaller(t0);
  keysBuildSink = sink;
}

std::unique_ptr<repository::AuthzCacheRepository> ScaleWorld::NewRepository() const {
  repository::AuthzCacheSources src;
  // The callbacks capture this, so the world must outlive the repository that may call them. Each
  // call returns a copy of the list of references.
  src.listOrvaneRoles = [this] { return Result<std::vector<authz::Ref<crdv1::OrvaneRoles>>>(roles); };
  src.listMembersRoles = [this] { return Result<std::vector<authz::Ref<crdv1::MembersRoles>>>(members); };
  src.listFoldersAuthz = [this] { return Result<std::vector<authz::Ref<crdv1::FoldersAuthz>>>(bindings); };
  src.listFolderTrees = [this] { return Result<std::vector<authz::Ref<crdv1::FolderTree>>>(trees); };
  src.listWorkspaces = [this] { return Result<std::vector<authz::Ref<crdv1::Workspace>>>(workspaces); };
  return std::make_unique<repository::AuthzCacheRepository>(std::move(src),
                                                           std::make_shared<IdStore>(folderIds, workspaceIds), nullptr);
}

std::vector<Check> ScaleWorld::MakeChecks() const {
  // A seed of its own starts a separate sequence: seed 7 gives 218 here, against 7 and 8 in the
  // constructor.
  std::mt19937 rnd(sizes.seed * 31 + 1);
  auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
  auto randomPermission = [&] { return types::Permission(PermissionText(pick(sizes.roles), pick(sizes.permissionsPerRole))); };
  auto permissionOf = [&](const std::string& role) {
    return types::Permission(PermissionText(RoleIndex(role), pick(sizes.permissionsPerRole)));
  };
  const auto& platform = members[0]->Status.Members;
  const auto& folderBindings = bindings[0]->Status.MembersRolesFolders;

  std::vector<Check> out;
  out.reserve(sizes.checks);
  for (int i = 0; i < sizes.checks; ++i) {
    const int kind = pick(10);
    const bool fromGrant = pick(2) == 0;
    // Of the ten values, 0 and 1 mean platform, 2 to 5 folder and 6 to 9 workspace. The user drawn
    // here is a default that folder and workspace checks made from a grant may replace.
    Check c{kind < 2 ? CheckKind::Platform : kind < 6 ? CheckKind::Folder : CheckKind::Workspace, pick(sizes.users)};
    if (c.kind == CheckKind::Platform) {
      if (fromGrant) {
        // One of the caller's own roles or a role of one of its groups.
        const auto& own = platform[c.user].Roles;
        const auto& groups = userGroups[c.user];
        // One number runs over the own roles and then the groups: with 2 roles and 3 groups, 3
        // means the second group, whose single role is looked up behind the users in the member
        // list.
        const int n = pick(static_cast<int>(own.size() + groups.size()));
        c.permission = n < static_cast<int>(own.size())
                           ? permissionOf(own[n])
                           : permissionOf(platform[sizes.users + std::stoi(groups[n - own.size()].substr(6))].Roles[0]);
      } else {
        c.permission = randomPermission();
      }
    } else if (c.kind == CheckKind::Folder) {
      if (fromGrant && !folderBindings.empty()) {
        // A binding's folder or a folder a few levels below it.
        const auto& b = folderBindings[pick(static_cast<int>(folderBindings.size()))];
        if (b.MemberType == "user") {
          c.user = std::stoi(b.MemberName.substr(5));
        } else if (const auto& in = groupMembers_[std::stoi(b.MemberName.substr(6))]; !in.empty()) {
          // If the group has no users, the caller drawn at the start stays, and the check need not
          // be one that a grant covers.
          c.user = in[pick(static_cast<int>(in.size()))];
        }
        int64_t node = b.FolderID;
        // Goes down 0 to 3 levels, to test that a binding reaches the folders below it.
        for (int steps = pick(4); steps > 0; --steps) {
          // The first child by the constructor's numbering: for folder 2 with a fan-out of 5 it is
          // 7. A number past the last folder means that this one has no children.
          const int64_t first = (node - 1) * sizes.fanOut + 2;
          if (first > sizes.folders) break;
          // The last parent may have fewer children than the fan-out. With 2500 folders, folder
          // 500 has 2497 to 2500, so a drawn 2501 is cut to 2500.
          node = std::min<int64_t>(first + pick(sizes.fanOut), sizes.folders);
        }
        c.node = node;
        c.permission = permissionOf(b.Role);
      } else {
        c.node = 1 + pick(sizes.folders);
        c.permission = randomPermission();
      }
    } else {
      const int w = pick(sizes.workspaces);
      c.node = firstWorkspaceId() + w;
      if (fromGrant) {
        const auto& authz = workspaces[w]->Status.Authz;
        const auto& m = authz[pick(static_cast<int>(authz.size()))];
        // The caller becomes the member whose role supplies the permission, so the listed grant
        // covers the check.
        c.user = std::stoi(m.MemberName.substr(5));
        c.permission = permissionOf(m.Roles[0]);
      } else {
        c.permission = randomPermission();
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool Answer(repository::AuthzCacheRepository& repo, const ScaleWorld& world, const Check& c, bool keysPerCheck) {
  Result<bool> r = false;
  if (keysPerCheck) {
    const CallerRecord& caller = world.callers[c.user];
    const auto& user = caller.id;
    const auto& groups = caller.groups;
    r = c.kind == CheckKind::Platform ? repo.VerifyGlobalPermission(user, groups, c.permission)
        : c.kind == CheckKind::Folder ? repo.VerifyFolderPermission(user, groups, c.node, c.permission)
                                      : repo.VerifyWorkspacePermission(user, groups, c.node, c.permission);
  } else {
    const domain::AuthzCallerKeys& caller = world.callerKeys[c.user];
    r = c.kind == CheckKind::Platform ? repo.VerifyGlobalPermission(caller, c.permission)
        : c.kind == CheckKind::Folder ? repo.VerifyFolderPermission(caller, c.node, c.permission)
                                      : repo.VerifyWorkspacePermission(caller, c.node, c.permission);
  }
  // The first test asks whether there is a value at all, the second reads it. Testing r alone
  // would count a plain refusal as granted.
  return r && *r;
}

}  // namespace orvane::bench
