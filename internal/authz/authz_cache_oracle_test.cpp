// The authorizer against its former implementation (test/support/
// authz_reference.h) on generated installations: both are built from the
// same objects, and every check and listing must give the same answer, errors
// included. The installations are small but crooked on purpose: repeated and
// redefined roles, patterns that do not compile or use other regular-
// expression syntax, non-ASCII and control bytes, member keys that collide
// across types, folder graphs with repeated edges, several parents, cycles
// and unreachable parts, bindings outside the graph, workspace names that are
// not numbers, entries without a member id or under another name than their
// id, and snapshots not built yet.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "bench/authz/id_store.h"
#include "internal/authz/authz_cache_mem.h"
#include "internal/domain/role.h"
#include "internal/infra/log/capture_stderr.h"
#include "test/support/authz_reference.h"

namespace orvane::repository {
namespace {

namespace crdv1 = crd::v1alpha1;
using authz::Ref;
using types::Permission;
using types::Permissions;

// --- printing answers, so that a difference shows both sides

std::string Show(bool b) { return b ? "true" : "false"; }
std::string Show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const auto& s : v) out += s + ",";
  return out + "]";
}
std::string Show(const Permissions& v) { return Show(types::StringSlice(v)); }
std::string Show(const std::vector<domain::AuthzFolder>& v) {
  std::string out = "[";
  for (const auto& f : v) out += std::to_string(f.FolderID) + ",";
  return out + "]";
}
std::string Show(const domain::AuthzFoldersByPermission& m) {
  std::string out = "{";
  for (const auto& [p, ids] : m) {
    out += p.String() + ":";
    for (const auto& [id, f] : ids) out += std::to_string(id) + "/" + std::to_string(f.FolderID) + ",";
    out += ";";
  }
  return out + "}";
}
template <class T>
std::string Show(const Result<T>& r) {
  return r ? Show(*r) : "error: " + r.error().text();
}
// A listing's ids ascending, each once: what a listing's id set must hold.
std::string ShowIds(const Result<std::vector<domain::AuthzFolder>>& r) {
  if (!r) return "error: " + r.error().text();
  std::set<int64_t> ids;
  for (const auto& f : *r) ids.insert(f.FolderID);
  std::string out = "[";
  for (int64_t id : ids) out += std::to_string(id) + ",";
  return out + "]";
}
std::string ShowIds(const Result<domain::NodeIdSet>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out = "[";
  for (int64_t id : **r) out += std::to_string(id) + ",";
  return out + "]";
}
std::string ShowIds(const Result<std::vector<int64_t>>& r) {
  return r ? ShowIds(Result<domain::NodeIdSet>(std::make_shared<const std::vector<int64_t>>(*r)))
           : "error: " + r.error().text();
}

// --- generated installations

const std::vector<std::string> kRoleNames = {"r0", "r1", "r2", "r3", "r4", "r5", "admin", "r-user", ""};
const std::vector<std::string> kHeld = {
    "a.x.get",   "a.y.get",    "a.x.list", "b.x.get",      "orvane.folder.get", "orvane.folder.create",
    "orvane.workspace.get", "a.*.get", "a.*",    "*.x.*",  "*.*.*",   "a.x*.get", "a.**.get", "*",
    "a.(x.*",    "a.x?.*",     "a.[xy].*", "\xc3\xa4.*.get", "a.*.g+t", "orvane.*.*", "a.x.get.*",
    "b.*.*x",    "a.*x*.get",  "a.*.*",    "a.x.get",   "*.folder.*"};
const std::vector<std::string> kRequested = {
    "a.x.get",  "a.y.get", "a.x.list", "b.x.get", "a.xx.get", "a..get", "a.x", "a.x.y.get",
    "orvane.folder.get", "orvane.folder.create", "orvane.workspace.get", "orvane.user.get",
    "\xc3\xa4.x.get", "\xc3\xa4\xc3\xa4.x.get", "a.\xff.get", "a.x\n.get", "a.g.gt", "a.x.ggt", "b.y.yx",
    "b.x.x", "a.xyx.get", "a.x.get.z", "*.*.*", "a.*.get", "a.(x.*", "a.(x.get", "a.x?.*", "a.[xy].*",
    "x", "*", "", "a.x.get.", "*.folder.*"};
const std::vector<std::string> kOracleUsers = {"u0", "u1", "u2", "u3", "u0-b", "g0", "nobody"};
const std::vector<std::string> kOracleGroups = {"g0", "g1", "g2", "g3", "u0"};

struct Member {
  std::string name, type;
};

class Generator {
 public:
  explicit Generator(unsigned seed) : rnd_(seed) {}

  int Pick(int n) { return static_cast<int>(rnd_() % static_cast<unsigned>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }
  template <class T>
  const T& From(const std::vector<T>& v) {
    return v[static_cast<size_t>(Pick(static_cast<int>(v.size())))];
  }

  Member AnyMember() {
    const int k = Pick(20);
    if (k < 10) return {From(kOracleUsers), "user"};
    if (k < 17) return {From(kOracleGroups), "group"};
    if (k < 19) return {"u0", "b-user"};  // the same key as user "u0-b"
    return {From(kOracleUsers), "robot"};
  }

  // The member's id, which the checks match: mostly the caller's text, at
  // times missing (an entry written before ids were recorded) or another
  // member's (a former member's name, another id).
  std::string IdOf(const Member& who) {
    const int k = Pick(20);
    if (k < 17) return who.name;
    if (k < 19) return "";
    return From(kOracleUsers);
  }

  std::vector<std::string> Roles(int most) {
    std::vector<std::string> out;
    for (int n = Pick(most + 1); n > 0; --n) out.push_back(Chance(90) ? From(kRoleNames) : "undefined");
    return out;
  }

  authz_reference::Sources World() {
    authz_reference::Sources s;
    for (int o = 1 + Pick(2); o > 0; --o) {
      auto obj = std::make_shared<crdv1::OrvaneRoles>();
      for (int r = Pick(6); r > 0; --r) {
        crdv1::OrvaneRole role{From(kRoleNames), "platform", "custom", {}};
        for (int p = Pick(6); p > 0; --p) role.Permissions.push_back(From(kHeld));
        obj->Status.Roles.push_back(std::move(role));
      }
      s.roles.push_back(Chance(95) ? obj : nullptr);
    }
    for (int o = 1 + Pick(2); o > 0; --o) {
      auto obj = std::make_shared<crdv1::MembersRoles>();
      for (int m = Pick(8); m > 0; --m) {
        const Member who = AnyMember();
        obj->Status.Members.push_back({who.type, "name-" + who.name, Roles(3), IdOf(who)});
      }
      s.members.push_back(obj);
    }
    s.trees.push_back(Tree());
    if (Chance(30)) s.trees.push_back(Tree());
    s.bindings.push_back(Bindings());
    if (Chance(30)) s.bindings.push_back(Bindings());
    for (int64_t id = 1; id <= 14; ++id) {
      if (Chance(70)) s.folderIds.push_back(id);
    }
    std::shuffle(s.folderIds.begin(), s.folderIds.end(), rnd_);
    for (int w = Pick(7); w > 0; --w) {
      auto obj = std::make_shared<crdv1::Workspace>();
      static const std::vector<std::string> odd = {"x1", "+21", "-3", "021", "", "99999999999999999999"};
      obj->ObjectMeta["name"] = Chance(85) ? std::to_string(20 + Pick(6)) : From(odd);
      for (int m = Pick(5); m > 0; --m) {
        const Member who = AnyMember();
        obj->Status.Authz.push_back({"name-" + who.name, who.type, Roles(2), IdOf(who)});
      }
      s.workspaces.push_back(obj);
    }
    for (int64_t id = 20; id <= 25; ++id) {
      if (Chance(70)) s.workspaceIds.push_back(id);
    }
    if (Chance(20)) s.workspaceIds.push_back(21);
    return s;
  }

  // Mostly a tree below folder 1; sometimes repeated edges, a second parent,
  // a cycle (back to the root too), a self edge, or a part hung off a node
  // the root cannot reach.
  Ref<crdv1::FolderTree> Tree() {
    auto obj = std::make_shared<crdv1::FolderTree>();
    auto& edges = obj->Status.FolderTreeNodes;
    const bool crooked = Chance(40);
    for (int64_t id = 2; id <= 12; ++id) {
      if (Chance(85)) edges.push_back({1 + Pick(static_cast<int>(id - 1)), id, 1});
    }
    if (crooked) {
      for (int n = 1 + Pick(3); n > 0; --n) {
        const int k = Pick(5);
        const int64_t a = 1 + Pick(13), d = 1 + Pick(13);
        if (k == 0) edges.push_back(edges.empty() ? crdv1::FolderTreeNode{1, 2, 1} : edges[Pick(static_cast<int>(edges.size()))]);
        if (k == 1) edges.push_back({a, d, 1});
        if (k == 2) edges.push_back({d, 1, 1});
        if (k == 3) edges.push_back({a, a, 1});
        if (k == 4) edges.push_back({30, a, 1});
      }
    }
    std::shuffle(edges.begin(), edges.end(), rnd_);
    return obj;
  }

  Ref<crdv1::FoldersAuthz> Bindings() {
    auto obj = std::make_shared<crdv1::FoldersAuthz>();
    for (int b = Pick(12); b > 0; --b) {
      const Member who = AnyMember();
      const std::vector<std::string> roles = Roles(1);
      obj->Status.MembersRolesFolders.push_back(
          {who.type, "name-" + who.name, roles.empty() ? "r0" : roles[0], Chance(90) ? 1 + Pick(13) : 30 + Pick(3),
           IdOf(who)});
    }
    return obj;
  }

  // The same hierarchy with other bindings and workspace members.
  void ChangeBindings(authz_reference::Sources& s) {
    s.bindings = {Bindings()};
    if (!s.workspaces.empty()) {
      auto ws = std::make_shared<crdv1::Workspace>(*s.workspaces[0]);
      const Member who = AnyMember();
      ws->Status.Authz.push_back({"name-" + who.name, who.type, Roles(2), IdOf(who)});
      s.workspaces[0] = ws;
    }
  }

  std::vector<std::string> Groups() {
    std::vector<std::string> out;
    for (int n = Pick(4); n > 0; --n) out.push_back(From(kOracleGroups));
    return out;
  }
  Permissions SomeRequested() {
    Permissions out;
    for (int n = Pick(4); n > 0; --n) out.push_back(Permission(From(kRequested)));
    return out;
  }

 private:
  std::mt19937 rnd_;
};

// The current authorizer over sources, with the chosen snapshots built.
struct Current {
  explicit Current(const authz_reference::Sources& s) : sources(s) {
    AuthzCacheSources src;
    src.listOrvaneRoles = [this] { return Result<std::vector<Ref<crdv1::OrvaneRoles>>>(sources.roles); };
    src.listMembersRoles = [this] { return Result<std::vector<Ref<crdv1::MembersRoles>>>(sources.members); };
    src.listFoldersAuthz = [this] { return Result<std::vector<Ref<crdv1::FoldersAuthz>>>(sources.bindings); };
    src.listFolderTrees = [this] { return Result<std::vector<Ref<crdv1::FolderTree>>>(sources.trees); };
    src.listWorkspaces = [this] { return Result<std::vector<Ref<crdv1::Workspace>>>(sources.workspaces); };
    store = std::make_shared<bench::IdStore>(sources.folderIds, sources.workspaceIds);
    repo = std::make_unique<AuthzCacheRepository>(std::move(src), store, nullptr);
  }
  void Rebuild(bool roles, bool folders, bool workspaces) {
    store->folders = sources.folderIds;
    store->workspaces = sources.workspaceIds;
    if (roles) repo->refreshRoles();
    if (folders) repo->refreshFolders();
    if (workspaces) repo->refreshWorkspaces();
  }
  const authz_reference::Sources& sources;
  std::shared_ptr<bench::IdStore> store;
  std::unique_ptr<AuthzCacheRepository> repo;
};

authz_reference::ReferenceAuthorizer Reference(const authz_reference::Sources& s, bool roles, bool folders,
                                               bool workspaces) {
  authz_reference::ReferenceAuthorizer ref;
  if (roles) ref.setRoles(authz_reference::buildRoles(s.roles, s.members));
  if (folders) ref.setFolders(authz_reference::buildFolders(s.bindings, s.trees, s.folderIds));
  if (workspaces) ref.setWorkspaces(authz_reference::buildWorkspaces(s.workspaces, s.workspaceIds));
  return ref;
}

// Asks both every question for a spread of callers; returns the number of
// questions asked, and records the first few differences.
size_t CompareAll(Generator& gen, AuthzCacheRepository& now, authz_reference::ReferenceAuthorizer& ref,
                  const std::string& world) {
  size_t asked = 0;
  int reported = 0;
  auto same = [&](const std::string& question, const std::string& a, const std::string& b) {
    ++asked;
    if (a == b || reported >= 5) return;
    ++reported;
    ADD_FAILURE() << world << "\n" << question << "\n  now:    " << a << "\n  before: " << b;
  };
  static const std::vector<std::string> modes = {"oneOf", "", "allOf"};
  for (const auto& user : kOracleUsers) {
    for (int variant = 0; variant < 2; ++variant) {
      const auto groups = variant == 0 ? std::vector<std::string>{} : gen.Groups();
      const std::string who = user + " " + Show(groups);
      same("GetUserGlobalRoles " + who, Show(now.GetUserGlobalRoles(user, groups)),
           Show(ref.GetUserGlobalRoles(user, groups)));
      same("ListVisibleFolders " + who, Show(now.ListVisibleFolders(user, groups)),
           Show(ref.ListVisibleFolders(user, groups)));
      // The listings' sets, computed and then kept: the reference's ids.
      const auto keys = domain::MakeAuthzCallerKeys(user, groups);
      for (int round = 0; round < 2; ++round)
        same("VisibleFolderIdSet " + who, ShowIds(now.VisibleFolderIdSet(*keys)), ShowIds(ref.ListVisibleFolders(user, groups)));
      for (const auto& text : kRequested) {
        const Permission p(text);
        const std::string q = who + " " + text;
        same("VerifyGlobalPermission " + q, Show(now.VerifyGlobalPermission(user, groups, p)),
             Show(ref.VerifyGlobalPermission(user, groups, p)));
        same("ListFoldersByPermission " + q, Show(now.ListFoldersByPermission(user, groups, p)),
             Show(ref.ListFoldersByPermission(user, groups, p)));
        same("ListWorkspacesByPermission " + q, Show(now.ListWorkspacesByPermission(user, groups, p)),
             Show(ref.ListWorkspacesByPermission(user, groups, p)));
        const std::string wanted = ShowIds(ref.ListWorkspacesByPermission(user, groups, p));
        same("ListWorkspaceIdsByPermission " + q, ShowIds(now.ListWorkspaceIdsByPermission(*keys, p)), wanted);
        for (int round = 0; round < 2; ++round)
          same("WorkspaceIdSetByPermission " + q, ShowIds(now.WorkspaceIdSetByPermission(*keys, p)), wanted);
        for (int64_t node = 0; node <= 31; ++node) {
          const std::string at = q + " @" + std::to_string(node);
          same("VerifyFolderPermission " + at, Show(now.VerifyFolderPermission(user, groups, node, p)),
               Show(ref.VerifyFolderPermission(user, groups, node, p)));
          same("VerifyWorkspacePermission " + at, Show(now.VerifyWorkspacePermission(user, groups, node, p)),
               Show(ref.VerifyWorkspacePermission(user, groups, node, p)));
        }
      }
      for (int n = 0; n < 6; ++n) {
        const Permissions ps = gen.SomeRequested();
        const std::string& mode = gen.From(modes);
        const int64_t node = gen.Pick(32);
        const std::string q = who + " " + Show(ps) + " " + mode + " @" + std::to_string(node);
        same("ListFoldersByPermissions " + q, Show(now.ListFoldersByPermissions(user, groups, ps)),
             Show(ref.ListFoldersByPermissions(user, groups, ps)));
        same("ListWorkspacesByPermissions " + q, Show(now.ListWorkspacesByPermissions(user, groups, ps)),
             Show(ref.ListWorkspacesByPermissions(user, groups, ps)));
        same("GetFolderPermissions " + q, Show(now.GetFolderPermissions(user, groups, node, ps)),
             Show(ref.GetFolderPermissions(user, groups, node, ps)));
        same("GetWorkspacePermissions " + q, Show(now.GetWorkspacePermissions(user, groups, node, ps)),
             Show(ref.GetWorkspacePermissions(user, groups, node, ps)));
        same("VerifyAndFilterGlobalRoles " + q, Show(now.VerifyAndFilterGlobalRoles(user, groups, ps)),
             Show(ref.VerifyAndFilterGlobalRoles(user, groups, ps)));
        same("VerifyMemberRoleFolderAndWorkspacePermissions " + q,
             Show(now.VerifyMemberRoleFolderAndWorkspacePermissions(user, groups, ps, mode)),
             Show(ref.VerifyMemberRoleFolderAndWorkspacePermissions(user, groups, ps, mode)));
        const auto roles = gen.Roles(3);
        same("VerifyGlobalRoles " + who + " " + Show(roles) + " " + mode,
             Show(now.VerifyGlobalRoles(user, groups, roles, mode)), Show(ref.VerifyGlobalRoles(user, groups, roles, mode)));
      }
    }
  }
  return asked;
}

std::string Describe(const authz_reference::Sources& s, unsigned seed) {
  std::ostringstream out;
  out << "world of seed " << seed << ": roles";
  for (const auto& o : s.roles) {
    if (!o) continue;
    for (const auto& r : o->Status.Roles) out << " " << r.Name << "=" << Show(r.Permissions);
  }
  out << "; members";
  for (const auto& o : s.members) {
    for (const auto& m : o->Status.Members) out << " " << m.MemberName << "-" << m.MemberType << "=" << Show(m.Roles);
  }
  out << "; edges";
  for (const auto& o : s.trees) {
    for (const auto& e : o->Status.FolderTreeNodes) out << " " << e.AncestorId << ">" << e.DescendantId;
  }
  out << "; bindings";
  for (const auto& o : s.bindings) {
    for (const auto& b : o->Status.MembersRolesFolders)
      out << " " << b.MemberName << "-" << b.MemberType << ":" << b.Role << "@" << b.FolderID;
  }
  out << "; workspaces";
  for (const auto& w : s.workspaces) {
    out << " " << w->Name() << "{";
    for (const auto& m : w->Status.Authz) out << m.MemberName << "-" << m.MemberType << "=" << Show(m.Roles);
    out << "}";
  }
  return out.str();
}

TEST(AuthzCacheOracle, EveryAnswerMatchesTheFormerImplementation) {
  log::testing::CaptureStderr quiet;  // "parse regex err", "get workspaces id error"
  size_t asked = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    Generator gen(seed);
    auto sources = gen.World();
    // Now and then a snapshot is not built yet.
    const bool roles = gen.Chance(90), folders = gen.Chance(90), workspaces = gen.Chance(90);
    Current now(sources);
    now.Rebuild(roles, folders, workspaces);
    auto ref = Reference(sources, roles, folders, workspaces);
    asked += CompareAll(gen, *now.repo, ref, Describe(sources, seed));

    // A rebuild over changed bindings and the same hierarchy and roles.
    gen.ChangeBindings(sources);
    now.Rebuild(true, true, true);
    auto again = Reference(sources, true, true, true);
    asked += CompareAll(gen, *now.repo, again, Describe(sources, seed) + " (rebuilt)");
    if (HasFailure()) break;
  }
  EXPECT_GT(asked, 100000u);
}

// A workspace whose status names its folder and lists its own bindings
// apart is answered as the same workspace whose status lists every role
// (its own and those the folder bindings above give, folder roles read as
// the workspace role of their level) is answered by the former
// implementation, whatever the installation: the split only moves where the
// inherited roles are read.
struct SplitWorld {
  authz_reference::Sources split, mixed;
};

SplitWorld SplitWorkspaces(Generator& gen, authz_reference::Sources s) {
  // Folder roles among the bindings, and the workspace roles they act as.
  static const std::map<std::string, std::string> kActing = {{"r1", "Folder Admin"}, {"r2", "Folder Viewer"}};
  std::vector<Ref<crdv1::FoldersAuthz>> bindings;
  for (const auto& obj : s.bindings) {
    auto copy = std::make_shared<crdv1::FoldersAuthz>(*obj);
    for (auto& b : copy->Status.MembersRolesFolders) {
      if (auto it = kActing.find(b.Role); it != kActing.end() && gen.Chance(70)) b.Role = it->second;
    }
    bindings.push_back(copy);
  }
  s.bindings = bindings;
  auto roles = std::make_shared<crdv1::OrvaneRoles>();
  roles->Status.Roles = {{"Folder Admin", "folder", "internal", {"orvane.folder.create", "a.*.get"}},
                         {"Folder Viewer", "folder", "internal", {"orvane.folder.get"}},
                         {"Workspace Admin", "workspace", "internal", {"orvane.workspace.get", "a.x.list", "b.*.*x"}},
                         {"Workspace Viewer", "workspace", "internal", {"orvane.workspace.get"}}};
  s.roles.push_back(roles);

  // One object per workspace, as the controller writes them.
  std::vector<Ref<crdv1::Workspace>> workspaces;
  std::set<std::string> named;
  for (const auto& obj : s.workspaces) {
    const std::string name = obj->Name();
    if (name.size() != 2 || name < "20" || name > "25" || !named.insert(name).second) continue;
    workspaces.push_back(obj);
  }
  // Which ids and types stand for each member key (any of them matches alike).
  std::map<std::string, crdv1::Folder> members;
  for (const auto& obj : s.bindings) {
    for (const auto& b : obj->Status.MembersRolesFolders) {
      if (!b.MemberId.empty()) members.try_emplace(domain::MemberKey(b.MemberId, b.MemberType), b);
    }
  }
  const auto folders = authz_reference::buildFolders(s.bindings, s.trees, s.folderIds);
  SplitWorld out{s, s};
  out.split.workspaces.clear();
  out.mixed.workspaces.clear();
  for (const auto& obj : workspaces) {
    // Mostly a folder of the tree; now and then one outside it.
    const int64_t parent = gen.Chance(85) ? 1 + gen.Pick(13) : 30 + gen.Pick(3);
    auto split = std::make_shared<crdv1::Workspace>(*obj);
    split->Status.ParentFolderId = parent;
    split->Status.OwnAuthz = obj->Status.Authz;
    split->Status.Authz = {};  // what the copy lists must not count
    if (gen.Chance(50)) split->Status.Authz.push_back({"name-u1", "user", {"Workspace Admin"}, "u1"});
    out.split.workspaces.push_back(split);

    // Each member's last own entry, with the roles reaching the folder after it.
    std::map<std::string, crdv1::WorkspaceMemberRoles> entries;
    std::vector<std::string> order;
    for (const auto& m : obj->Status.Authz) {
      if (m.MemberId.empty()) continue;
      const std::string key = domain::MemberKey(m.MemberId, m.MemberType);
      if (!entries.contains(key)) order.push_back(key);
      entries[key] = m;
    }
    for (const auto& [key, byFolder] : folders->foldersIndex) {
      auto at = byFolder.find(parent);
      if (at == byFolder.end()) continue;
      auto [it, added] = entries.try_emplace(key);
      if (added) {
        const crdv1::Folder& who = members.at(key);
        it->second = {who.MemberName, who.MemberType, {}, who.MemberId};
        order.push_back(key);
      }
      for (const auto& role : at->second.roles) it->second.Roles.emplace_back(domain::WorkspaceRoleOf(role));
    }
    auto mixed = std::make_shared<crdv1::Workspace>(*obj);
    mixed->Status.Authz.clear();
    for (const auto& key : order) mixed->Status.Authz.push_back(entries[key]);
    out.mixed.workspaces.push_back(mixed);
  }
  return out;
}

TEST(AuthzCacheOracle, WorkspacesThatNameTheirFolderAnswerAsTheirWholeListWould) {
  log::testing::CaptureStderr quiet;
  size_t asked = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    Generator gen(seed + 1000);
    SplitWorld world = SplitWorkspaces(gen, gen.World());
    Current now(world.split);
    now.Rebuild(true, true, true);
    auto ref = Reference(world.mixed, true, true, true);
    asked += CompareAll(gen, *now.repo, ref, Describe(world.mixed, seed) + " (split)");
    if (HasFailure()) break;
  }
  EXPECT_GT(asked, 100000u);
}

}  // namespace
}  // namespace orvane::repository
