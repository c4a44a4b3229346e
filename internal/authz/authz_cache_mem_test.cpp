#include "internal/authz/authz_cache_mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "internal/infra/log/capture_stderr.h"
#include "pkg/kube/indexer.h"

namespace orvane::repository {
namespace {

namespace crdv1 = crd::v1alpha1;
using authz::Ref;
using domain::AuthzFolder;
using types::Permission;
using types::Permissions;
using GroupNames = std::vector<std::string>;

// --- status objects

crdv1::OrvaneRole Role(std::string name, std::vector<std::string> permissions) {
  return crdv1::OrvaneRole{std::move(name), "platform", "custom", std::move(permissions)};
}
Ref<crdv1::OrvaneRoles> RolesObject(std::vector<crdv1::OrvaneRole> roles) {
  auto o = std::make_shared<crdv1::OrvaneRoles>();
  o->Status.Roles = std::move(roles);
  return o;
}
Ref<crdv1::MembersRoles> MembersObject(std::vector<crdv1::MemberRoles> members) {
  auto o = std::make_shared<crdv1::MembersRoles>();
  o->Status.Members = std::move(members);
  return o;
}
// Checks match members by id: the helpers give each member its name as its
// id, so that the callers below can be named by either. MembersByIdNotName
// keeps the two apart.
crdv1::MemberRoles User(std::string name, std::vector<std::string> roles) {
  std::string id = name;
  return {"user", std::move(name), std::move(roles), std::move(id)};
}
crdv1::MemberRoles Group(std::string name, std::vector<std::string> roles) {
  std::string id = name;
  return {"group", std::move(name), std::move(roles), std::move(id)};
}
crdv1::Folder Binding(std::string type, std::string name, std::string role, int64_t folder) {
  std::string id = name;
  return {std::move(type), std::move(name), std::move(role), folder, std::move(id)};
}
Ref<crdv1::FoldersAuthz> BindingsObject(std::vector<crdv1::Folder> bindings) {
  auto o = std::make_shared<crdv1::FoldersAuthz>();
  o->Status.MembersRolesFolders = std::move(bindings);
  return o;
}
Ref<crdv1::FolderTree> TreeObject(std::vector<std::pair<int64_t, int64_t>> edges) {
  auto o = std::make_shared<crdv1::FolderTree>();
  for (auto [parent, child] : edges) o->Status.FolderTreeNodes.push_back({parent, child, 1});
  return o;
}
Ref<crdv1::Workspace> WorkspaceObject(std::string name, std::vector<crdv1::WorkspaceMemberRoles> authz) {
  auto o = std::make_shared<crdv1::Workspace>();
  o->ObjectMeta["name"] = std::move(name);
  for (auto& m : authz) {
    if (m.MemberId.empty()) m.MemberId = m.MemberName;
  }
  o->Status.Authz = std::move(authz);
  return o;
}

// --- collaborators

// Serves the folder and workspace ids; every other operation is unused here.
class FakeFolderStore : public domain::IFolderRepository {
 public:
  std::vector<int64_t> folderIds;
  std::vector<int64_t> workspaceIds;
  std::optional<Error> failFolders, failWorkspaces;

  Result<domain::FolderPage> List(const Context&, int page, int pageSize, const domain::Folder& params) override {
    if (failFolders) return Fail(*failFolders);
    // The authorizer asks for every folder: no paging, no filter but is_workspace = 0.
    EXPECT_EQ(page, 1);
    EXPECT_EQ(pageSize, -1);
    EXPECT_EQ(params.IsWorkspace, 0);
    EXPECT_EQ(params.Id, 0);
    EXPECT_EQ(params.Alias, "");
    domain::FolderPage out;
    for (int64_t id : folderIds) out.Folders.push_back(domain::Folder{.Id = id});
    out.Total = static_cast<int64_t>(folderIds.size());
    return out;
  }
  Result<std::vector<domain::Folder>> ListAllWorkspaces(const Context&) override {
    if (failWorkspaces) return Fail(*failWorkspaces);
    std::vector<domain::Folder> out;
    for (int64_t id : workspaceIds) out.push_back(domain::Folder{.Id = id, .IsWorkspace = 1});
    return out;
  }

  Result<domain::Folder> Create(const Context&, domain::Folder, int64_t) override { return Unused(); }
  Result<domain::Folder> Delete(const Context&, domain::Folder) override { return Unused(); }
  Result<domain::Folder> Find(const Context&, const domain::Folder&) override { return Unused(); }
  Result<domain::Folder> FindByIsWorkspace(const Context&, int64_t) override { return Unused(); }
  Result<domain::FolderTree> GetFolderTree(const Context&, int64_t, int64_t) override { return Unused(); }
  Result<int64_t> GetParentFolder(const Context&, int64_t) override { return Unused(); }
  Result<domain::FolderPage> ListByIds(const Context&, const std::vector<int64_t>&, int, int, int32_t) override {
    return Unused();
  }
  Result<std::vector<domain::FolderTree>> ListChildFolderTrees(const Context&) override { return Unused(); }
  Result<domain::FolderWithParentPage> ListFoldersWithParent(const Context&, const std::vector<int64_t>&,
                                                             const std::string&, int, int) override {
    return Unused();
  }
  Result<domain::FolderPage> ListSubWorkspaceByAncestor(const Context&, int64_t) override { return Unused(); }
  Result<domain::FullFolderTreePage> ListTree(const Context&) override { return Unused(); }
  Result<void> Move(const Context&, const domain::Folder&, int64_t) override { return Unused(); }
  Result<void> MoveWorkspace(const Context&, int64_t, int64_t) override { return Unused(); }
  Result<domain::Folder> Update(const Context&, domain::Folder) override { return Unused(); }

 private:
  static std::unexpected<Error> Unused() {
    ADD_FAILURE() << "the authorizer reads only the folder and workspace ids";
    return Fail("unused");
  }
};

// Records every trigger call and answers with `result`.
class RecordingTrigger : public domain::IAuthzChangeTrigger {
 public:
  std::vector<std::string> calls;
  Result<void> result = Ok();

  Result<void> TriggerFolderTreeChange(const Context&, int64_t id) override {
    return Record("FolderTreeChange " + std::to_string(id));
  }
  Result<void> TriggerFoldersAuthzChange(const Context&, int64_t id) override {
    return Record("FoldersAuthzChange " + std::to_string(id));
  }
  Result<void> TriggerMembersRolesChange(const Context&, const std::string& name, const std::string& type) override {
    return Record("MembersRolesChange " + name + " " + type);
  }
  Result<void> TriggerWorkspaceAuthzChange(const Context&, const domain::Folder& f) override {
    return Record("WorkspaceAuthzChange " + Describe(f));
  }
  Result<void> TriggerWorkspaceAuthzDelete(const Context&, const domain::Folder& f) override {
    return Record("WorkspaceAuthzDelete " + Describe(f));
  }
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context&, const domain::Folder& f) override {
    return Record("WorkspaceAuthzOrFoldersAuthzChange " + Describe(f));
  }
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context&, const domain::Folder& f) override {
    return Record("WorkspaceAuthzOrFoldersAuthzDelete " + Describe(f));
  }

 private:
  static std::string Describe(const domain::Folder& f) {
    return std::to_string(f.Id) + "/" + f.Alias + "/" + std::to_string(f.IsWorkspace);
  }
  Result<void> Record(std::string call) {
    calls.push_back(std::move(call));
    return result;
  }
};

// The custom resources as the informer caches would hold them, the folder
// store, and the authorizer over both.
class AuthzWorld {
 public:
  std::vector<Ref<crdv1::OrvaneRoles>> roles;
  std::vector<Ref<crdv1::MembersRoles>> members;
  std::vector<Ref<crdv1::FoldersAuthz>> bindings;
  std::vector<Ref<crdv1::FolderTree>> trees;
  std::vector<Ref<crdv1::Workspace>> workspaces;
  std::optional<Error> failRoles, failMembers, failBindings, failTrees, failWorkspaces;
  std::shared_ptr<FakeFolderStore> store = std::make_shared<FakeFolderStore>();
  std::shared_ptr<RecordingTrigger> trigger = std::make_shared<RecordingTrigger>();
  std::shared_ptr<AuthzCacheRepository> repo;

  AuthzWorld() {
    AuthzCacheSources s;
    s.listOrvaneRoles = Lister(roles, failRoles);
    s.listMembersRoles = Lister(members, failMembers);
    s.listFoldersAuthz = Lister(bindings, failBindings);
    s.listFolderTrees = Lister(trees, failTrees);
    s.listWorkspaces = Lister(workspaces, failWorkspaces);
    repo = std::make_shared<AuthzCacheRepository>(std::move(s), store, trigger);
  }

  void RefreshAll() {
    repo->refreshRoles();
    repo->refreshFolders();
    repo->refreshWorkspaces();
  }

 private:
  template <class K>
  AuthzCacheSources::ListFunc<K> Lister(const std::vector<Ref<K>>& objects, const std::optional<Error>& fail) {
    return [&objects, &fail]() -> Result<std::vector<Ref<K>>> {
      if (fail) return Fail(*fail);
      return objects;
    };
  }
};

bool Granted(const Result<bool>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or(false);
}

std::vector<int64_t> Ids(const Result<std::vector<AuthzFolder>>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().text();
  std::vector<int64_t> out;
  if (r) {
    for (const auto& f : *r) out.push_back(f.FolderID);
  }
  return out;
}

std::vector<int64_t> SortedIds(const Result<std::vector<AuthzFolder>>& r) {
  auto ids = Ids(r);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// --- the caller's member keys

// The user's key and each group's, in order, whatever holds their text: the
// in-place buffer, the heap for a long user name, the heap for groups that
// do not fit after the user, more keys than fit in place.
TEST(AuthzCallerKeys, UserThenGroupsWhereverTheirTextLies) {
  struct Case {
    size_t userLength, groupCount, groupLength;
  } cases[] = {{4, 0, 0}, {4, 3, 8}, {300, 2, 8}, {4, 9, 8}, {200, 3, 30}, {300, 12, 40}, {218, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.userLength << "-byte user, " << c.groupCount << " groups of "
                                    << c.groupLength);
    const std::string user(c.userLength, 'u');
    std::vector<std::string> groups;
    for (size_t g = 0; g < c.groupCount; ++g) groups.push_back(std::string(c.groupLength, 'a' + g));
    for (bool inTwoSteps : {false, true}) {
      std::optional<authz::callerKeys> caller;
      if (inTwoSteps) {
        caller.emplace(user);
        EXPECT_EQ(caller->keys().size(), 1u);
        EXPECT_EQ(caller->user().text, user + "-user\x02");
        caller->addGroups(groups);
      } else {
        caller.emplace(user, groups);
      }
      const auto keys = caller->keys();
      ASSERT_EQ(keys.size(), 1 + groups.size());
      std::vector<std::string> want{user + "-user\x02"};
      for (const auto& g : groups) want.push_back(g + "-group\x02");
      for (size_t k = 0; k < keys.size(); ++k) {
        EXPECT_EQ(keys[k].text, want[k]);
        EXPECT_EQ(keys[k].hash, authz::hashText(want[k]));
      }
    }
  }
}

// An id in the identity server's UUID form is packed to its 16 bytes, so
// that a member's key fits beside its items; any other text stays text, in
// keys that never meet the packed ones.
TEST(AuthzCallerKeys, IdentityServerIdsArePackedOtherIdsKeptAsText) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string buffer;
  const std::string packed = std::string(authz::memberKey(uuid, "user", buffer).text);
  EXPECT_EQ(packed.size(), 21u);
  EXPECT_EQ(packed, std::string("\x0f\x8f\xad\x5b\xd9\xcb\x46\x9f\xa1\x65\x70\x86\x77\x28\x95\x0e", 16) + "user\x01");
  const authz::callerKeys caller(uuid, {uuid});
  EXPECT_EQ(caller.keys()[0].text, packed);
  EXPECT_EQ(caller.keys()[1].text, std::string(authz::memberKey(uuid, "group", buffer).text));
  EXPECT_NE(caller.keys()[0].text, caller.keys()[1].text);
  for (const auto& k : caller.keys()) EXPECT_EQ(k.hash, authz::hashText(k.text));
  std::set<std::string> keys{packed};
  for (const std::string& other : {
           std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),  // another id: ids are case-sensitive
           std::string("0f8fad5b-d9cb-469f-a165-70867728950"),   // one digit short
           std::string("0f8fad5bd9cb-469f-a165-70867728950e-"),  // the dashes elsewhere
           std::string("0f8fad5b-d9cb-469f-a165-70867728950g"),  // not a hex digit
           std::string(packed.data(), 16) + "user",              // the packed bytes as a text id
       }) {
    const std::string key(authz::memberKey(other, "user", buffer).text);
    EXPECT_EQ(key, other + "-user\x02");
    EXPECT_TRUE(keys.insert(key).second) << other;
  }
}

// The value a request builds once holds the very keys that a check of the
// same ids builds for itself, wherever the text of either lies.
TEST(AuthzCallerKeys, TheValueBuiltOnceHoldsTheKeysOfThePerCheckForm) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string user;
    size_t groupCount;
    std::string group;  // each group's id: this, then its index
  } cases[] = {{uuid, 0, ""}, {uuid, 3, uuid.substr(0, 35)}, {uuid, 9, uuid.substr(0, 35)},
               {std::string(300, 'u'), 2, "g"}, {"alice", 12, std::string(40, 'a')}, {"", 1, ""}};
  for (const auto& c : cases) {
    std::vector<std::string> groups;
    for (size_t g = 0; g < c.groupCount; ++g) groups.push_back(c.group + std::to_string(g % 10));
    SCOPED_TRACE(testing::Message() << c.user.size() << "-byte user, " << c.groupCount << " groups");
    const authz::callerKeys perCheck(c.user, groups);
    // Built in place, and moved: a moved value's keys view its own storage,
    // not the storage of the value it was moved from, which is overwritten.
    std::optional<domain::AuthzCallerKeys> built(std::in_place, c.user, groups);
    std::vector<domain::AuthzCallerKeys> moved;
    moved.push_back(std::move(*built));
    EXPECT_TRUE(built->Keys().empty());
    built.emplace(std::string(c.user.size(), 'x'), std::vector<std::string>(groups.size(), std::string(40, 'y')));
    moved.emplace_back(c.user, groups);  // and moved again as the vector grows
    for (const auto& once : moved) {
      EXPECT_EQ(once.UserId(), c.user);
      EXPECT_EQ(once.GroupIds(), groups);
      ASSERT_EQ(once.Keys().size(), perCheck.keys().size());
      for (size_t k = 0; k < once.Keys().size(); ++k) {
        EXPECT_EQ(once.Keys()[k].text, perCheck.keys()[k].text) << k;
        EXPECT_EQ(once.Keys()[k].hash, perCheck.keys()[k].hash) << k;
      }
    }
  }
}

// --- matching of one role permission against a requested one

TEST(AuthzRolePermission, MatchesByPatternOrExactText) {
  struct Case {
    const char* held;
    const char* requested;
    bool granted;
  };
  const Case cases[] = {
      // a wildcard held part: exactly one non-empty part without a dot
      {"orvane.*.get", "orvane.user.get", true},
      {"orvane.*.get", "orvane.folder.get", true},
      {"orvane.*.get", "orvane.user.sub.get", false},
      {"orvane.*.get", "orvane..get", false},
      {"orvane.*.get", "orvane.user.list", false},
      {"orvane.user.*", "orvane.user.", false},
      {"*.*.*", "a.b.c", true},
      {"*.*.*", "a.b", false},
      // plain texts: byte for byte, case matters
      {"orvane.user.get", "orvane.user.get", true},
      {"orvane.user.get", "Orvane.user.get", false},
      {"orvane.user.get", "orvane.user.ge", false},
      // a wildcard request is granted by a held permission its pattern matches
      {"orvane.user.get", "orvane.*.get", true},
      {"orvane.user.list", "orvane.*.get", false},
      {"a.b.c", "*.*.*", true},
      {"a.b.c.d", "*.*.*", false},
      // the dot is literal, not "any character"
      {"orvane.user.*", "orvanexuser.get", false},
      {"orvane.user.get", "orvane.*xget", false},
      // a pattern that does not compile: the texts are compared as they are
      {"orvane.(x.*", "orvane.(x.*", true},
      {"orvane.(x.*", "orvane.(x.get", false},
      {"orvane.(x.get", "orvane.(x.*", false},
  };
  log::testing::CaptureStderr quiet;  // "parse regex err" warnings
  for (const auto& c : cases) {
    // The held permission as the only one of alice's only platform role.
    AuthzWorld w;
    w.roles = {RolesObject({Role("Holder", {c.held})})};
    w.members = {MembersObject({User("alice", {"Holder"})})};
    w.repo->refreshRoles();
    EXPECT_EQ(Granted(w.repo->VerifyGlobalPermission("alice", {}, c.requested)), c.granted)
        << c.held << " vs " << c.requested;
  }
}

// Patterns are turned away or matched by their literal start and end, read
// as 8-byte words: every length around a word's size, on both ends, must
// answer as the pattern does (types::PermissionMatches). Each pattern is held
// alone by one role, and all of one start together by another, so that the
// first pattern of a role and the ones after it are both asked.
TEST(AuthzRolePermission, LiteralEndsOfEveryLengthMatchAsThePattern) {
  const std::vector<std::string> starts = {"",         "a.",        "abcdef.",          "abcdefg.",
                                           "abcdefgh.", "abcdefghijklmno.", "abcdefghijklmnop.", "abcdefghijklmnopq."};
  const std::vector<std::string> ends = {"", ".g", ".abcdef", ".abcdefg", ".abcdefgh", ".abcdefghijk"};
  const std::vector<std::string> middles = {"*", "*.*", "*x*"};
  // What the stars may stand for, and texts one byte off a literal end.
  auto requests = [](const std::string& start, const std::string& end) {
    std::vector<std::string> out = {start + "x" + end, start + "xyz" + end, start + "x.y" + end, start + end,
                                    start + "." + end, start + "xxx.yxy" + end, start + "x" + end + "z",
                                    "z" + start + "x" + end};
    for (size_t i = 0; i < start.size(); i += 7) {
      std::string off = start + "x" + end;
      off[i] = off[i] == 'q' ? 'r' : 'q';
      out.push_back(off);
    }
    for (size_t i = 0; i < end.size(); i += 3) {
      std::string off = start + "x" + end;
      off[start.size() + 1 + i] = 'Q';
      out.push_back(off);
    }
    return out;
  };

  AuthzWorld w;
  std::vector<crdv1::OrvaneRole> roles;
  std::vector<crdv1::MemberRoles> users;
  struct Case {
    std::string user;
    std::vector<std::string> held;
    std::vector<std::string> requested;
  };
  std::vector<Case> cases;
  for (const auto& start : starts) {
    Case all{"all" + std::to_string(cases.size()), {}, {}};
    for (const auto& end : ends) {
      for (const auto& middle : middles) {
        const std::string pattern = start + middle + end;
        Case one{"one" + std::to_string(cases.size()), {pattern}, requests(start, end)};
        all.held.push_back(pattern);
        all.requested.insert(all.requested.end(), one.requested.begin(), one.requested.end());
        cases.push_back(std::move(one));
      }
    }
    cases.push_back(std::move(all));
  }
  for (const auto& c : cases) {
    roles.push_back(Role("role-" + c.user, c.held));
    users.push_back(User(c.user, {"role-" + c.user}));
  }
  w.roles = {RolesObject(roles)};
  w.members = {MembersObject(users)};
  w.repo->refreshRoles();
  size_t granted = 0;
  for (const auto& c : cases) {
    for (const auto& r : c.requested) {
      const bool want = std::any_of(c.held.begin(), c.held.end(),
                                    [&](const std::string& h) { return types::PermissionMatches(h, r); });
      granted += want;
      EXPECT_EQ(Granted(w.repo->VerifyGlobalPermission(c.user, {}, r)), want) << c.user << " " << r;
    }
  }
  EXPECT_GT(granted, 100u);  // the table asks both answers
}

TEST(AuthzRolePermission, PatternThatDoesNotCompileIsWarnedAndLeftOut) {
  log::testing::CaptureStderr capture;
  AuthzWorld w;
  w.roles = {RolesObject({Role("Mixed", {"orvane.(broken.*", "orvane.user.*", "orvane.user.get"})})};
  w.repo->refreshRoles();
  EXPECT_NE(capture.Text().find("parse regex err: "), std::string::npos) << capture.Text();
  auto snapshot = w.repo->getRoleAuthorizer();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->permissionsOf("Mixed"),
            (std::vector<std::string>{"orvane.(broken.*", "orvane.user.*", "orvane.user.get"}));
  // Only the pattern that compiles is one; the other two are exact texts.
  ASSERT_EQ(snapshot->patterns.size(), 1u);
  EXPECT_EQ(snapshot->patterns[0].text, "orvane.user.*");
  EXPECT_NE(snapshot->patterns[0].regex, nullptr);
  EXPECT_EQ(snapshot->exactTexts.size(), 2u);
}

// --- before the first build

TEST(AuthzCacheEmpty, NothingIsGrantedBeforeTheFirstBuild) {
  AuthzWorld w;
  auto& r = *w.repo;
  const GroupNames groups{"devs"};
  EXPECT_EQ(r.getRoleAuthorizer(), nullptr);
  EXPECT_EQ(r.getFolderAuthorizer(), nullptr);
  EXPECT_EQ(r.getWorkspaceAuthorizer(), nullptr);

  EXPECT_FALSE(Granted(r.VerifyGlobalPermission("alice", groups, "orvane.user.get")));
  EXPECT_FALSE(Granted(r.VerifyGlobalPermission("alice", groups, "*.*.*")));
  EXPECT_FALSE(Granted(r.VerifyFolderPermission("alice", groups, 1, "orvane.folder.get")));
  EXPECT_FALSE(Granted(r.VerifyWorkspacePermission("alice", groups, 20, "orvane.workspace.get")));
  EXPECT_EQ(r.VerifyFolderPermission("alice", groups, 1, "orvane.*.get").error().text(),
            "permission cannot contain *");
  EXPECT_EQ(r.VerifyWorkspacePermission("alice", groups, 20, "*.*.*").error().text(),
            "permission cannot contain *");

  EXPECT_TRUE(Ids(r.ListVisibleFolders("alice", groups)).empty());
  EXPECT_TRUE(Ids(r.ListFoldersByPermission("alice", groups, "orvane.folder.get")).empty());
  EXPECT_TRUE(Ids(r.ListWorkspacesByPermission("alice", groups, "orvane.workspace.get")).empty());
  EXPECT_TRUE(r.GetUserGlobalRoles("alice", groups)->empty());
  EXPECT_TRUE(r.VerifyAndFilterGlobalRoles("alice", groups, {"orvane.user.get"})->empty());
  EXPECT_TRUE(r.GetFolderPermissions("alice", groups, 1, {"orvane.folder.get"})->empty());

  EXPECT_FALSE(Granted(r.VerifyGlobalRoles("alice", groups, {"admin"}, "oneOf")));
  EXPECT_FALSE(Granted(r.VerifyGlobalRoles("alice", groups, {"admin"}, "")));
  EXPECT_FALSE(Granted(r.VerifyMemberRoleFolderAndWorkspacePermissions("alice", groups, {"orvane.folder.get"}, "")));
  EXPECT_FALSE(Granted(r.VerifyMemberRoleFolderAndWorkspacePermissions("alice", groups, {"orvane.user.get"}, "oneOf")));
  // "*.*.*" asked of the any-node check is granted to anyone.
  EXPECT_TRUE(Granted(r.VerifyMemberRoleFolderAndWorkspacePermissions("alice", groups, {"*.*.*"}, "oneOf")));
  EXPECT_TRUE(Granted(r.VerifyMemberRoleFolderAndWorkspacePermissions("alice", groups, {"*.*.*"}, "")));
}

// --- platform roles

class AuthzCachePlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    w.roles = {RolesObject({
        Role("Platform Viewer", {"orvane.user.get", "orvane.*.list"}),
        Role("User Admin", {"orvane.user.*"}),
        Role("Auditor", {"orvane.audit.get"}),
    })};
    w.members = {MembersObject({
        User("alice", {"Platform Viewer"}),
        Group("alice", {"User Admin"}),  // a group named like the user
        Group("auditors", {"Auditor", "Platform Viewer"}),
        User("ghost", {"Vanished Role"}),  // no such role
    })};
    w.RefreshAll();
  }
  AuthzWorld w;
};

TEST_F(AuthzCachePlatform, VerifyGlobalPermission) {
  struct Case {
    const char* user;
    GroupNames groups;
    const char* permission;
    bool granted;
  };
  const Case cases[] = {
      {"alice", {}, "orvane.user.get", true},
      {"alice", {}, "orvane.group.list", true},
      {"alice", {}, "orvane.user.delete", false},  // only the group "alice" holds User Admin
      {"bob", {"alice"}, "orvane.user.delete", true},
      {"bob", {"alice"}, "orvane.user.get", true},
      {"bob", {}, "orvane.user.get", false},
      {"bob", {"nobody", "auditors"}, "orvane.audit.get", true},
      {"ghost", {}, "orvane.user.get", false},  // a bound role missing from the snapshot grants nothing
      // wildcard requests: granted when the pattern matches a held permission
      {"alice", {}, "orvane.*.get", true},
      {"bob", {"auditors"}, "*.audit.*", true},
      {"bob", {"auditors"}, "*.cluster.*", false},
      {"alice", {}, "*.*.*", true},
      {"bob", {}, "*.*.*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Granted(w.repo->VerifyGlobalPermission(c.user, c.groups, c.permission)), c.granted)
        << c.user << " " << ::testing::PrintToString(c.groups) << " " << c.permission;
  }
}

TEST_F(AuthzCachePlatform, GlobalRolesAreSortedOnceAndKeyedByType) {
  EXPECT_EQ(*w.repo->GetUserGlobalRoles("alice", {}), (std::vector<std::string>{"Platform Viewer"}));
  EXPECT_EQ(*w.repo->GetUserGlobalRoles("alice", {"auditors", "alice"}),
            (std::vector<std::string>{"Auditor", "Platform Viewer", "User Admin"}));
  EXPECT_EQ(*w.repo->GetUserGlobalRoles("auditors", {}), std::vector<std::string>{});
}

TEST_F(AuthzCachePlatform, VerifyGlobalRolesByMode) {
  struct Case {
    std::vector<std::string> roles;
    const char* mode;
    bool granted;
  };
  const Case cases[] = {
      {{"Auditor"}, "oneOf", true},
      {{"User Admin", "Auditor"}, "oneOf", true},
      {{"User Admin"}, "oneOf", false},
      {{"auditor"}, "oneOf", false},  // names compare exactly
      {{}, "oneOf", false},
      {{"Auditor", "Platform Viewer"}, "allOf", true},
      {{"Auditor", "User Admin"}, "", false},
      {{}, "", true},
      {{}, "anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Granted(w.repo->VerifyGlobalRoles("bob", {"auditors"}, c.roles, c.mode)), c.granted)
        << ::testing::PrintToString(c.roles) << " " << c.mode;
  }
}

TEST_F(AuthzCachePlatform, VerifyAndFilterGlobalRolesKeepsRequestOrderAndDuplicates) {
  auto r = w.repo->VerifyAndFilterGlobalRoles(
      "alice", {}, {"orvane.group.list", "orvane.user.delete", "orvane.user.get", "orvane.group.list"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Permissions{"orvane.group.list", "orvane.user.get", "orvane.group.list"}));
}

// The list is answered from the snapshot in force: asked again it is the
// same, and once a binding is revoked and the roles rebuilt, the revoked
// role's permissions are gone from it, however often it was asked before.
TEST_F(AuthzCachePlatform, FilteredListsFollowTheCurrentSnapshot) {
  const Permissions asked{"orvane.user.delete", "orvane.user.get", "orvane.audit.get"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*w.repo->VerifyAndFilterGlobalRoles("bob", {"alice", "auditors"}, asked), asked);
    EXPECT_EQ(*w.repo->VerifyAndFilterGlobalRoles("bob", {"auditors"}, asked),
              (Permissions{"orvane.user.get", "orvane.audit.get"}));
    // Another list for the same roles has its own answer.
    EXPECT_EQ(*w.repo->VerifyAndFilterGlobalRoles("bob", {"auditors"}, {"orvane.user.delete"}), Permissions{});
  }
  w.members = {MembersObject({
      User("alice", {"Platform Viewer"}),
      Group("alice", {}),  // User Admin revoked
      Group("auditors", {"Auditor", "Platform Viewer"}),
  })};
  w.repo->refreshRoles();
  EXPECT_EQ(*w.repo->VerifyAndFilterGlobalRoles("bob", {"alice", "auditors"}, asked),
            (Permissions{"orvane.user.get", "orvane.audit.get"}));
}

// --- members are matched by id

// A binding grants to the member id it was made for, never to a caller that
// merely carries the name it was made under (a newcomer with a former
// member's name), in every snapshot and listing; an entry without an id
// grants nothing; a rename (same id, new name) changes no right.
// The administrator's binding as the database holds it stands in for the
// mirrors until they carry it; a rebuild while the database cannot be read
// keeps what the last read gave instead of refusing the administrator.
TEST(AuthzCacheAdministratorHold, ARebuildWhileTheDatabaseIsAwayKeepsTheAdministrator) {
  AuthzWorld w;
  domain::RoleSubject row;
  row.Role->Name = "Admin";
  row.Role->AuthScope = "platform";
  row.Role->Type = "internal";
  row.Role->Permissions = R"(["orvane.*.*"])";
  row.SubjectId = "admin-id";
  row.SubjectType.value = "user";
  row.SubjectName = "admin";
  std::atomic<bool> away{false};
  w.repo->HoldAdministratorUntilMirrored("admin-id", [&]() -> Result<std::vector<domain::RoleSubject>> {
    if (away) return Fail("the database is not reachable");
    return std::vector<domain::RoleSubject>{row};
  });
  w.RefreshAll();
  EXPECT_TRUE(Granted(w.repo->VerifyGlobalPermission("admin-id", {}, "orvane.folder.create")));

  away = true;
  w.RefreshAll();
  EXPECT_TRUE(Granted(w.repo->VerifyGlobalPermission("admin-id", {}, "orvane.folder.create")));

  // Once the mirrors carry the binding they alone decide, database or not.
  w.roles = {RolesObject({Role("Admin", {"orvane.user.get"})})};
  w.members = {MembersObject({User("admin-id", {"Admin"})})};
  away = false;
  w.RefreshAll();
  EXPECT_TRUE(Granted(w.repo->VerifyGlobalPermission("admin-id", {}, "orvane.user.get")));
  EXPECT_FALSE(Granted(w.repo->VerifyGlobalPermission("admin-id", {}, "orvane.folder.create")));
}

TEST(AuthzCacheMemberIds, BindingsFollowTheIdNotTheName) {
  auto world = [](const std::string& userName, const std::string& groupName) {
    auto w = std::make_unique<AuthzWorld>();
    w->roles = {RolesObject({Role("User Admin", {"orvane.user.get"}), Role("Folder Admin", {"orvane.folder.get"}),
                             Role("Workspace Admin", {"orvane.workspace.get"})})};
    w->members = {MembersObject({
        {"user", userName, {"User Admin"}, "id-a"},
        {"group", groupName, {"User Admin"}, "gid-1"},
        {"user", "legacy", {"User Admin"}, ""},  // written before ids were recorded
    })};
    w->trees = {TreeObject({{1, 2}, {1, 3}})};
    w->bindings = {BindingsObject({
        {"user", userName, "Folder Admin", 2, "id-a"},
        {"group", groupName, "Folder Admin", 3, "gid-1"},
        {"user", "legacy", "Folder Admin", 2, ""},
    })};
    auto wso = std::make_shared<crdv1::Workspace>();
    wso->ObjectMeta["name"] = "20";
    wso->Status.Authz = {{userName, "user", {"Workspace Admin"}, "id-a"},
                         {groupName, "group", {"Workspace Admin"}, "gid-1"},
                         {"legacy", "user", {"Workspace Admin"}, ""}};
    w->workspaces = {wso};
    w->store->folderIds = {1, 2, 3};
    w->store->workspaceIds = {20};
    w->RefreshAll();
    return w;
  };
  struct Case {
    const char* what;
    std::string user;
    GroupNames groups;
    bool platform;
    std::vector<int64_t> folders;  // where orvane.folder.get is held
    bool workspace;
  };
  const Case cases[] = {
      {"the member the bindings were made for", "id-a", {}, true, {2}, true},
      {"a newcomer with the member's name", "id-b", {}, false, {}, false},
      {"the name taken for an id", "alice", {}, false, {}, false},
      {"a member of the bound group", "id-c", {"gid-1"}, true, {3}, true},
      {"a member of a newer group of the same name", "id-c", {"gid-2"}, false, {}, false},
      {"the group's name taken for an id", "id-c", {"devs"}, false, {}, false},
      {"the name of an entry without an id", "legacy", {"legacy"}, false, {}, false},
      {"no id at all", "", {""}, false, {}, false},
  };
  for (const auto& names : {std::pair<std::string, std::string>{"alice", "devs"}, {"alice-renamed", "devs-renamed"}}) {
    auto w = world(names.first, names.second);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " (member named " + names.first + ")");
      EXPECT_EQ(Granted(w->repo->VerifyGlobalPermission(c.user, c.groups, Permission("orvane.user.get"))), c.platform);
      EXPECT_EQ(SortedIds(w->repo->ListFoldersByPermission(c.user, c.groups, Permission("orvane.folder.get"))),
                c.folders);
      EXPECT_EQ(SortedIds(w->repo->ListVisibleFolders(c.user, c.groups)), c.folders);
      EXPECT_EQ(Granted(w->repo->VerifyFolderPermission(c.user, c.groups, 2, Permission("orvane.folder.get"))),
                std::find(c.folders.begin(), c.folders.end(), 2) != c.folders.end());
      EXPECT_EQ(Granted(w->repo->VerifyWorkspacePermission(c.user, c.groups, 20, Permission("orvane.workspace.get"))),
                c.workspace);
      auto roles = w->repo->GetUserGlobalRoles(c.user, c.groups);
      ASSERT_TRUE(roles);
      EXPECT_EQ(*roles, c.platform ? std::vector<std::string>{"User Admin"} : std::vector<std::string>{});
    }
  }
}

TEST(AuthzCacheRolesBuild, LaterRoleAndMemberRecordsReplaceEarlierOnes) {
  AuthzWorld w;
  w.roles = {RolesObject({Role("Editor", {"orvane.user.get"})}),
             RolesObject({Role("Editor", {"orvane.group.get"}), Role("Empty", {})})};
  w.members = {MembersObject({User("alice", {"Editor"})}), MembersObject({User("alice", {"Empty"})})};
  w.repo->refreshRoles();
  auto snapshot = w.repo->getRoleAuthorizer();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->permissionsOf("Editor"), std::vector<std::string>{"orvane.group.get"});
  EXPECT_EQ(snapshot->permissionsOf("Empty"), std::vector<std::string>{});
  EXPECT_EQ(snapshot->memberRoleNames("alice", "user"), std::vector<std::string>{"Empty"});
  EXPECT_FALSE(Granted(w.repo->VerifyGlobalPermission("alice", {}, "orvane.group.get")));
}

// --- folders and workspaces
//
//   1 ── 2 ── 5 ── 9        folders (store order 1, 9, 2, 5, 3, 7)
//   │         └── (ws 20)
//   ├── 3                   workspaces 20, 21 (no folder-tree edges)
//   └── 7

class AuthzCacheNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    w.roles = {RolesObject({
        Role("Folder Admin", {"orvane.folder.*", "orvane.workspace.*"}),
        Role("Folder Viewer", {"orvane.folder.get", "orvane.workspace.get"}),
        Role("Folder Creator", {"orvane.folder.create"}),
        Role("Workspace Editor", {"orvane.workspace.update", "orvane.workspace.get", "orvane.folder.get"}),
        Role("Platform Admin", {"orvane.*.*"}),
    })};
    w.members = {MembersObject({User("root", {"Platform Admin"})})};
    w.trees = {TreeObject({{1, 2}, {2, 5}}), TreeObject({{5, 9}, {1, 3}, {1, 7}})};
    w.bindings = {BindingsObject({
        Binding("user", "alice", "Folder Admin", 2),
        Binding("user", "alice", "Folder Viewer", 2),
        Binding("user", "alice", "Folder Creator", 5),
        Binding("group", "devs", "Folder Viewer", 7),
        Binding("user", "carol", "Folder Viewer", 7),
        Binding("group", "carol", "Folder Admin", 3),
        Binding("user", "dave", "Folder Viewer", 42),  // not in the tree
    })};
    w.workspaces = {
        WorkspaceObject("20", {{"erin", "user", {"Workspace Editor"}}, {"devs", "group", {"Folder Viewer"}}}),
        WorkspaceObject("21", {{"erin", "user", {"Folder Viewer"}}}),
    };
    w.store->folderIds = {1, 9, 2, 5, 3, 7, 42};
    w.store->workspaceIds = {21, 20};
    w.RefreshAll();
  }
  AuthzWorld w;
};

TEST_F(AuthzCacheNodes, FolderRolesReachEverySubFolder) {
  auto snapshot = w.repo->getFolderAuthorizer();
  ASSERT_NE(snapshot, nullptr);
  // Each binding is stored once, on its own folder; the roles reach every sub-folder.
  EXPECT_EQ(snapshot->bindingCount, 7u);
  const auto alice = snapshot->memberFolders("alice", "user");
  EXPECT_EQ(alice, (std::map<int64_t, std::vector<std::string>>{
                       {2, {"Folder Admin", "Folder Viewer"}},
                       {5, {"Folder Admin", "Folder Viewer", "Folder Creator"}},
                       {9, {"Folder Admin", "Folder Viewer", "Folder Creator"}},
                   }));
  // A binding outside the tree stays at its own id.
  EXPECT_EQ(snapshot->memberFolders("dave", "user").size(), 1u);
  EXPECT_EQ(snapshot->folders, (std::vector<int64_t>{1, 9, 2, 5, 3, 7, 42}));

  struct Case {
    const char* user;
    GroupNames groups;
    int64_t folder;
    const char* permission;
    bool granted;
  };
  const Case cases[] = {
      {"alice", {}, 2, "orvane.folder.delete", true},
      {"alice", {}, 9, "orvane.folder.delete", true},  // inherited from 2 through 5
      {"alice", {}, 5, "orvane.folder.create", true},
      {"alice", {}, 2, "orvane.folder.create", true},   // Folder Admin on 2 covers it
      {"alice", {}, 3, "orvane.folder.get", false},     // a sibling of 2
      {"alice", {}, 1, "orvane.folder.get", false},     // roles never climb
      {"alice", {}, 20, "orvane.folder.get", false},    // a workspace is no folder node
      {"bob", {"devs"}, 7, "orvane.folder.get", true},
      {"bob", {"devs"}, 7, "orvane.folder.update", false},
      {"bob", {}, 7, "orvane.folder.get", false},
      {"carol", {}, 7, "orvane.folder.get", true},
      {"carol", {}, 3, "orvane.folder.get", false},     // the group "carol" holds 3, not the user
      {"x", {"carol"}, 3, "orvane.folder.delete", true},
      {"dave", {}, 42, "orvane.folder.get", true},
      {"root", {}, 9, "orvane.folder.delete", true},    // a platform role grants everywhere
      {"root", {}, 12345, "orvane.folder.delete", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Granted(w.repo->VerifyFolderPermission(c.user, c.groups, c.folder, c.permission)), c.granted)
        << c.user << " " << ::testing::PrintToString(c.groups) << " " << c.folder << " " << c.permission;
  }
}

TEST_F(AuthzCacheNodes, WorkspaceRolesAreTakenAsListed) {
  struct Case {
    const char* user;
    GroupNames groups;
    int64_t workspace;
    const char* permission;
    bool granted;
  };
  const Case cases[] = {
      {"erin", {}, 20, "orvane.workspace.update", true},
      {"erin", {}, 21, "orvane.workspace.update", false},
      {"erin", {}, 21, "orvane.workspace.get", true},
      {"bob", {"devs"}, 20, "orvane.workspace.get", true},
      {"bob", {"devs"}, 21, "orvane.workspace.get", false},
      // folder bindings are not spread over workspaces here: the Workspace
      // status is the only source
      {"alice", {}, 20, "orvane.workspace.get", false},
      {"root", {}, 21, "orvane.workspace.delete", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Granted(w.repo->VerifyWorkspacePermission(c.user, c.groups, c.workspace, c.permission)), c.granted)
        << c.user << " " << c.workspace << " " << c.permission;
  }
}

TEST_F(AuthzCacheNodes, WildcardRequestsFailNodeChecksUnlessAPlatformRoleGrants) {
  EXPECT_EQ(w.repo->VerifyFolderPermission("alice", {}, 2, "orvane.*.get").error().text(),
            "permission cannot contain *");
  EXPECT_EQ(w.repo->VerifyWorkspacePermission("erin", {}, 20, "orvane.workspace.*").error().text(),
            "permission cannot contain *");
  EXPECT_EQ(w.repo->ListFoldersByPermission("alice", {}, "orvane.folder.*").error().text(),
            "permission cannot contain *");
  EXPECT_EQ(w.repo->ListWorkspacesByPermissions("erin", {}, {"orvane.workspace.get", "*.*.*"}).error().text(),
            "permission cannot contain *");
  EXPECT_EQ(w.repo->GetFolderPermissions("alice", {}, 2, {"orvane.folder.get", "orvane.*.get"}).error().text(),
            "permission cannot contain *");
  // A group search fails the same way after the user found nothing.
  EXPECT_FALSE(w.repo->VerifyFolderPermission("nobody", {"devs"}, 7, "orvane.folder.*").has_value());

  // The platform check answers first.
  EXPECT_TRUE(Granted(w.repo->VerifyFolderPermission("root", {}, 2, "orvane.*.get")));
  EXPECT_EQ(Ids(w.repo->ListWorkspacesByPermission("root", {}, "orvane.workspace.*")),
            (std::vector<int64_t>{21, 20}));
}

// A check asks the user's own roles before the groups': the grant may come
// from any member, on the platform or on the node, and a requested text with
// "*" still needs a platform role of some member before it fails.
TEST_F(AuthzCacheNodes, AGrantOfAnyMemberAnswersWhereverItIsHeld) {
  w.members = {MembersObject({User("root", {"Platform Admin"}), Group("admins", {"Platform Admin"}),
                              Group("viewers", {"Folder Viewer"})})};
  w.RefreshAll();
  enum Kind { Platform, Folder, Workspace };
  struct Case {
    Kind kind;
    const char* user;
    GroupNames groups;
    int64_t node;
    const char* permission;
    std::optional<bool> granted;  // none: "permission cannot contain *"
  };
  const Case cases[] = {
      {Folder, "alice", {"admins"}, 2, "orvane.*.get", true},        // node grant of the user, platform of a group
      {Folder, "alice", {"devs"}, 2, "orvane.*.get", std::nullopt},  // no member with a platform grant
      {Folder, "alice", {"devs"}, 7, "orvane.folder.get", true},     // only the group reaches 7
      {Folder, "alice", {"devs", "viewers"}, 3, "orvane.folder.get", true},  // the last group's platform role
      {Folder, "alice", {"devs", "viewers"}, 3, "orvane.folder.update", false},
      {Folder, "bob", {"devs", "admins"}, 3, "orvane.folder.*", true},
      {Workspace, "erin", {"admins"}, 21, "orvane.workspace.*", true},
      {Workspace, "erin", {"devs"}, 21, "orvane.workspace.*", std::nullopt},
      {Workspace, "x", {"devs"}, 20, "orvane.workspace.get", true},  // a group's entry on the workspace
      {Workspace, "erin", {"devs"}, 21, "orvane.workspace.update", false},
      {Platform, "nobody", {"devs", "viewers"}, 0, "orvane.workspace.get", true},
      {Platform, "alice", {"devs", "viewers"}, 0, "orvane.workspace.update", false},
  };
  for (const auto& c : cases) {
    const Result<bool> r = c.kind == Platform ? w.repo->VerifyGlobalPermission(c.user, c.groups, c.permission)
                           : c.kind == Folder ? w.repo->VerifyFolderPermission(c.user, c.groups, c.node, c.permission)
                                              : w.repo->VerifyWorkspacePermission(c.user, c.groups, c.node, c.permission);
    const auto shown = [&] { return std::string(c.user) + " " + ::testing::PrintToString(c.groups) + " " +
                                    std::to_string(c.node) + " " + c.permission; };
    if (!c.granted) {
      ASSERT_FALSE(r.has_value()) << shown();
      EXPECT_EQ(r.error().text(), "permission cannot contain *") << shown();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << shown() << ": " << r.error().text();
    EXPECT_EQ(*r, *c.granted) << shown();
  }
}

TEST_F(AuthzCacheNodes, ListingsOfVisibleAndPermittedNodes) {
  // devs and carol both see 7: visible lists it once per member, user first.
  EXPECT_EQ(Ids(w.repo->ListVisibleFolders("carol", {"devs"})), (std::vector<int64_t>{7, 7}));
  EXPECT_EQ(Ids(w.repo->ListFoldersByPermission("carol", {"devs"}, "orvane.folder.get")), (std::vector<int64_t>{7}));
  EXPECT_EQ(SortedIds(w.repo->ListVisibleFolders("alice", {"devs", "carol"})), (std::vector<int64_t>{2, 3, 5, 7, 9}));
  {
    auto ids = Ids(w.repo->ListVisibleFolders("alice", {"devs", "carol"}));
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.begin() + 3), (std::set<int64_t>{2, 5, 9}));  // alice's first
    EXPECT_EQ(ids[3], 7);  // then devs
    EXPECT_EQ(ids[4], 3);  // then the group carol
  }
  EXPECT_EQ(SortedIds(w.repo->ListFoldersByPermission("alice", {}, "orvane.folder.create")),
            (std::vector<int64_t>{2, 5, 9}));
  EXPECT_EQ(SortedIds(w.repo->ListFoldersByPermission("alice", {}, "orvane.folder.delete")),
            (std::vector<int64_t>{2, 5, 9}));

  // A platform grant lists every folder in store order, and no workspace,
  // even where the caller has no binding; visibility is not widened by it.
  EXPECT_EQ(Ids(w.repo->ListFoldersByPermission("root", {}, "orvane.folder.get")),
            (std::vector<int64_t>{1, 9, 2, 5, 3, 7, 42}));
  EXPECT_TRUE(Ids(w.repo->ListVisibleFolders("root", {})).empty());

  EXPECT_EQ(SortedIds(w.repo->ListWorkspacesByPermission("erin", {"devs"}, "orvane.workspace.get")),
            (std::vector<int64_t>{20, 21}));
  EXPECT_EQ(Ids(w.repo->ListWorkspacesByPermission("bob", {"devs"}, "orvane.workspace.update")),
            std::vector<int64_t>{});
}

TEST_F(AuthzCacheNodes, ListingsByPermissions) {
  auto folders = w.repo->ListFoldersByPermissions("bob", {"devs", "carol"},
                                                  {"orvane.folder.get", "orvane.folder.update", "orvane.folder.get"});
  ASSERT_TRUE(folders) << folders.error().text();
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ(folders->at("orvane.folder.get"),
            (std::map<int64_t, AuthzFolder>{{3, AuthzFolder{3}}, {7, AuthzFolder{7}}}));
  EXPECT_EQ(folders->at("orvane.folder.update"), (std::map<int64_t, AuthzFolder>{{3, AuthzFolder{3}}}));

  auto workspaces = w.repo->ListWorkspacesByPermissions("erin", {}, {"orvane.workspace.update", "orvane.folder.delete"});
  ASSERT_TRUE(workspaces);
  EXPECT_EQ(workspaces->at("orvane.workspace.update"), (std::map<int64_t, AuthzFolder>{{20, AuthzFolder{20}}}));
  EXPECT_TRUE(workspaces->at("orvane.folder.delete").empty());  // asked for: present, if empty
}

TEST_F(AuthzCacheNodes, NodePermissionsKeepRequestOrder) {
  const Permissions asked{"orvane.folder.update", "orvane.folder.get", "orvane.workspace.delete",
                          "orvane.folder.update", "orvane.user.get"};
  EXPECT_EQ(*w.repo->GetFolderPermissions("x", {"carol"}, 3, asked),
            (Permissions{"orvane.folder.update", "orvane.folder.get", "orvane.workspace.delete", "orvane.folder.update"}));
  EXPECT_EQ(*w.repo->GetWorkspacePermissions("erin", {}, 20, asked), (Permissions{"orvane.folder.get"}));
  EXPECT_TRUE(w.repo->GetWorkspacePermissions("erin", {}, 99, asked)->empty());
}

TEST_F(AuthzCacheNodes, RolesOnAnyNode) {
  struct Case {
    const char* user;
    GroupNames groups;
    Permissions permissions;
    const char* mode;
    bool granted;
  };
  const Case cases[] = {
      // folder permissions are answered by platform and folder roles only:
      // erin's workspace role lists orvane.folder.get but does not count
      {"erin", {}, {"orvane.folder.get"}, "oneOf", false},
      {"erin", {}, {"orvane.folder.get"}, "", false},
      {"bob", {"devs"}, {"orvane.folder.get"}, "oneOf", true},
      {"root", {}, {"orvane.folder.delete"}, "oneOf", true},
      // other permissions also by workspace roles
      {"erin", {}, {"orvane.workspace.update"}, "oneOf", true},
      {"erin", {}, {"orvane.workspace.update", "orvane.workspace.get"}, "", true},
      {"alice", {}, {"orvane.workspace.update"}, "", true},  // Folder Admin lists it
      {"bob", {"devs"}, {"orvane.workspace.update"}, "", false},
      // mixed: oneOf is A or B, all-of is A and B
      {"erin", {}, {"orvane.folder.get", "orvane.workspace.update"}, "oneOf", true},
      {"erin", {}, {"orvane.folder.get", "orvane.workspace.update"}, "", false},
      {"alice", {}, {"orvane.folder.create", "orvane.workspace.delete"}, "", true},
      // only folder permissions: the empty rest is not granted under oneOf
      // and granted otherwise
      {"bob", {"devs"}, {"orvane.folder.get", "orvane.folder.get"}, "", true},
      {"nobody", {}, {}, "oneOf", false},
      {"nobody", {}, {}, "", true},
      {"nobody", {}, {"*.*.*"}, "oneOf", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Granted(w.repo->VerifyMemberRoleFolderAndWorkspacePermissions(c.user, c.groups, c.permissions, c.mode)),
              c.granted)
        << c.user << " " << ::testing::PrintToString(types::StringSlice(c.permissions)) << " " << c.mode;
  }
}

// A caller whose keys were built once gets, from every check and listing,
// what the same caller given by its ids gets: one value, asked again and
// again, for each case.
TEST_F(AuthzCacheNodes, ACallerBuiltOnceIsAnsweredAsTheSameIds) {
  w.members = {MembersObject({User("root", {"Platform Admin"}), Group("admins", {"Platform Admin"}),
                              Group("viewers", {"Folder Viewer"})})};
  w.RefreshAll();
  enum Kind { Platform, Folder, Workspace };
  struct Case {
    Kind kind;
    const char* user;
    GroupNames groups;
    int64_t node;
    const char* permission;
    std::optional<bool> granted;  // none: "permission cannot contain *"
  };
  const Case cases[] = {
      {Platform, "root", {}, 0, "orvane.user.get", true},
      {Platform, "nobody", {"devs", "viewers"}, 0, "orvane.workspace.get", true},  // through the last group
      {Platform, "alice", {"devs"}, 0, "orvane.workspace.get", false},
      {Folder, "alice", {}, 9, "orvane.folder.create", true},  // bound two levels up
      {Folder, "alice", {}, 3, "orvane.folder.get", false},
      {Folder, "bob", {"devs"}, 7, "orvane.folder.get", true},  // only the group reaches 7
      {Folder, "bob", {"devs"}, 7, "orvane.folder.update", false},
      {Folder, "alice", {"admins"}, 2, "orvane.*.get", true},
      {Folder, "alice", {"devs"}, 2, "orvane.*.get", std::nullopt},
      {Folder, "dave", {}, 42, "orvane.folder.get", true},  // a folder outside the tree
      {Workspace, "erin", {}, 20, "orvane.workspace.update", true},
      {Workspace, "x", {"devs"}, 20, "orvane.workspace.get", true},  // a group's entry
      {Workspace, "x", {"devs"}, 21, "orvane.workspace.get", false},
      {Workspace, "erin", {"devs"}, 21, "orvane.workspace.*", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto shown = [&] { return std::string(c.user) + " " + ::testing::PrintToString(c.groups) + " " +
                                    std::to_string(c.node) + " " + c.permission; };
    const domain::AuthzCallerKeys caller(c.user, c.groups);
    const Result<bool> byIds = c.kind == Platform ? w.repo->VerifyGlobalPermission(c.user, c.groups, c.permission)
                               : c.kind == Folder ? w.repo->VerifyFolderPermission(c.user, c.groups, c.node, c.permission)
                                                  : w.repo->VerifyWorkspacePermission(c.user, c.groups, c.node, c.permission);
    for (int again = 0; again < 2; ++again) {
      const Result<bool> r = c.kind == Platform ? w.repo->VerifyGlobalPermission(caller, c.permission)
                             : c.kind == Folder ? w.repo->VerifyFolderPermission(caller, c.node, c.permission)
                                                : w.repo->VerifyWorkspacePermission(caller, c.node, c.permission);
      if (!c.granted) {
        ASSERT_FALSE(r.has_value()) << shown();
        EXPECT_EQ(r.error().text(), "permission cannot contain *") << shown();
        ASSERT_FALSE(byIds.has_value()) << shown();
        continue;
      }
      ASSERT_TRUE(r.has_value()) << shown() << ": " << r.error().text();
      EXPECT_EQ(*r, *c.granted) << shown();
      EXPECT_EQ(*r, Granted(byIds)) << shown();
    }
  }

  // The listings and the questions over all of the caller's roles.
  const std::vector<std::pair<std::string, GroupNames>> callers = {
      {"alice", {"devs", "carol"}}, {"carol", {"devs"}}, {"root", {}}, {"erin", {"devs", "viewers"}}, {"bob", {}}};
  const Permissions asked{"orvane.folder.get", "orvane.folder.update", "orvane.workspace.get", "orvane.user.get"};
  for (const auto& [user, groups] : callers) {
    SCOPED_TRACE(user + " " + ::testing::PrintToString(groups));
    const domain::AuthzCallerKeys caller(user, groups);
    EXPECT_EQ(Ids(w.repo->ListVisibleFolders(caller)), Ids(w.repo->ListVisibleFolders(user, groups)));
    EXPECT_EQ(Ids(w.repo->ListFoldersByPermission(caller, "orvane.folder.get")),
              Ids(w.repo->ListFoldersByPermission(user, groups, "orvane.folder.get")));
    EXPECT_EQ(Ids(w.repo->ListWorkspacesByPermission(caller, "orvane.workspace.get")),
              Ids(w.repo->ListWorkspacesByPermission(user, groups, "orvane.workspace.get")));
    EXPECT_EQ(*w.repo->ListFoldersByPermissions(caller, asked), *w.repo->ListFoldersByPermissions(user, groups, asked));
    EXPECT_EQ(*w.repo->ListWorkspacesByPermissions(caller, asked),
              *w.repo->ListWorkspacesByPermissions(user, groups, asked));
    EXPECT_EQ(*w.repo->GetFolderPermissions(caller, 7, asked), *w.repo->GetFolderPermissions(user, groups, 7, asked));
    EXPECT_EQ(*w.repo->GetWorkspacePermissions(caller, 20, asked),
              *w.repo->GetWorkspacePermissions(user, groups, 20, asked));
    EXPECT_EQ(*w.repo->GetUserGlobalRoles(caller), *w.repo->GetUserGlobalRoles(user, groups));
    EXPECT_EQ(*w.repo->VerifyAndFilterGlobalRoles(caller, asked),
              *w.repo->VerifyAndFilterGlobalRoles(user, groups, asked));
    EXPECT_EQ(Granted(w.repo->VerifyGlobalRoles(caller, {"Platform Admin", "Folder Viewer"}, "oneOf")),
              Granted(w.repo->VerifyGlobalRoles(user, groups, {"Platform Admin", "Folder Viewer"}, "oneOf")));
    for (const char* mode : {"oneOf", ""}) {
      EXPECT_EQ(Granted(w.repo->VerifyMemberRoleFolderAndWorkspacePermissions(caller, asked, mode)),
                Granted(w.repo->VerifyMemberRoleFolderAndWorkspacePermissions(user, groups, asked, mode)))
          << mode;
    }
  }
  // Wildcard listings fail alike.
  const domain::AuthzCallerKeys bob("bob", {"devs"});
  EXPECT_FALSE(w.repo->ListFoldersByPermission(bob, "orvane.folder.*"));
  EXPECT_FALSE(w.repo->ListWorkspacesByPermissions(bob, {"orvane.workspace.*"}));
}

// --- workspaces that inherit through the folder snapshot
//
//   1 ── 2 ── 5 ── (ws 20)      ws 20, 21, 23 name their folder and list their
//   │    └── (ws 23)            own bindings apart; ws 22 lists only the mixed
//   ├── 3 ── (ws 21)            roles, as an older writer leaves it
//   └── 7

// A Workspace object whose status gives the folder and the own bindings
// apart; `mixed` is its list of every role, which these readers must not use.
Ref<crdv1::Workspace> SplitWorkspaceObject(std::string name, int64_t parent,
                                           std::vector<crdv1::WorkspaceMemberRoles> own,
                                           std::vector<crdv1::WorkspaceMemberRoles> mixed = {}) {
  auto o = std::make_shared<crdv1::Workspace>();
  o->ObjectMeta["name"] = std::move(name);
  for (auto* list : {&own, &mixed}) {
    for (auto& m : *list) {
      if (m.MemberId.empty()) m.MemberId = m.MemberName;
    }
  }
  o->Status.ParentFolderId = parent;
  o->Status.OwnAuthz = std::move(own);
  o->Status.Authz = std::move(mixed);
  return o;
}

class AuthzCacheInheritedWorkspaces : public ::testing::Test {
 protected:
  void SetUp() override {
    w.roles = {RolesObject({
        Role("Folder Admin", {"orvane.folder.*"}),
        Role("Folder Viewer", {"orvane.folder.get"}),
        Role("Workspace Admin", {"orvane.workspace.*"}),
        Role("Workspace Viewer", {"orvane.workspace.get"}),
        Role("Auditor", {"orvane.audit.get"}),
    })};
    w.trees = {TreeObject({{1, 2}, {2, 5}, {1, 3}, {1, 7}})};
    w.bindings = {BindingsObject({
        Binding("user", "alice", "Folder Admin", 2),
        Binding("group", "devs", "Folder Viewer", 1),
        Binding("user", "bob", "Auditor", 3),
        Binding("user", "eve", "Folder Admin", 7),  // no workspace below
    })};
    w.workspaces = {
        // The copy of the mixed roles still lists mallory, whose folder
        // binding is gone: the folder snapshot decides.
        SplitWorkspaceObject("20", 5, {{"erin", "user", {"Workspace Viewer"}}},
                             {{"erin", "user", {"Workspace Viewer"}}, {"mallory", "user", {"Workspace Admin"}}}),
        SplitWorkspaceObject("21", 3, {}),
        WorkspaceObject("22", {{"alice", "user", {"Workspace Admin"}}}),
        SplitWorkspaceObject("23", 2, {{"carol", "user", {"Workspace Viewer"}}}),
    };
    w.store->folderIds = {1, 2, 5, 3, 7};
    w.store->workspaceIds = {20, 21, 22, 23};
    w.RefreshAll();
  }
  bool Verify(const char* user, const GroupNames& groups, int64_t workspace, const char* permission) {
    return Granted(w.repo->VerifyWorkspacePermission(user, groups, workspace, permission));
  }
  AuthzWorld w;
};

TEST_F(AuthzCacheInheritedWorkspaces, FolderBindingsAboveAWorkspaceActAsItsWorkspaceRoles) {
  struct Case {
    const char* user;
    GroupNames groups;
    int64_t workspace;
    const char* permission;
    bool granted;
  };
  const Case cases[] = {
      {"alice", {}, 20, "orvane.workspace.delete", true},  // Folder Admin on 2 acts as Workspace Admin in 5
      {"alice", {}, 23, "orvane.workspace.delete", true},  // ... and in 2 itself
      {"alice", {}, 20, "orvane.folder.delete", false},    // but only as the workspace role
      {"alice", {}, 21, "orvane.workspace.get", false},    // 3 is not below 2
      {"alice", {}, 22, "orvane.workspace.delete", true},  // the mixed list, read as it stands
      {"x", {"devs"}, 21, "orvane.workspace.get", true},   // a group's binding on the root reaches all
      {"x", {"devs"}, 20, "orvane.workspace.update", false},
      {"x", {"devs"}, 22, "orvane.workspace.get", false},  // no folder named: nothing inherited
      {"bob", {}, 21, "orvane.audit.get", true},           // another role name acts as itself
      {"bob", {}, 20, "orvane.audit.get", false},
      {"erin", {}, 20, "orvane.workspace.get", true},      // own bindings
      {"erin", {}, 23, "orvane.workspace.get", false},
      {"carol", {}, 23, "orvane.workspace.get", true},
      {"mallory", {}, 20, "orvane.workspace.delete", false},  // only the stale copy lists her
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.user, c.groups, c.workspace, c.permission), c.granted)
        << c.user << " " << ::testing::PrintToString(c.groups) << " " << c.workspace << " " << c.permission;
    // A caller built once is answered alike.
    EXPECT_EQ(Granted(w.repo->VerifyWorkspacePermission(domain::AuthzCallerKeys(c.user, c.groups), c.workspace,
                                                        c.permission)),
              c.granted)
        << c.user << " " << c.workspace << " " << c.permission;
  }
  EXPECT_EQ(w.repo->GetWorkspacePermissions("alice", {}, 20, {"orvane.folder.get", "orvane.workspace.get"}).value_or(Permissions{}),
            (Permissions{"orvane.workspace.get"}));
}

// A caller of more keys than a check holds in place: the keys the folder
// filter passes are kept in the thread's spill array, and a later caller of
// few keys is answered from its own keys, not from what that array holds.
TEST_F(AuthzCacheInheritedWorkspaces, CallersOfManyGroupsFindTheFolderBindingOfAnyOfThem) {
  GroupNames many, manyWithDevs;
  for (int g = 0; g < 24; ++g) many.push_back("g" + std::to_string(g));
  manyWithDevs = many;
  manyWithDevs.push_back("devs");  // the last key, past the ones held in place
  struct Case {
    const char* user;
    GroupNames groups;
    int64_t workspace;
    bool granted;
  };
  const Case cases[] = {
      {"x", manyWithDevs, 21, true},   // devs' binding on the root
      {"x", many, 21, false},
      {"alice", many, 20, true},       // the user's own binding on 2, with many groups beside it
      {"x", {"devs"}, 21, true},       // few keys right after many
      {"x", {}, 21, false},
      {"x", manyWithDevs, 22, false},  // no folder named: nothing inherited
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(Verify(c.user, c.groups, c.workspace, "orvane.workspace.get"), c.granted)
          << c.user << " with " << c.groups.size() << " groups on " << c.workspace;
    }
  }
}

// A grant and a revocation on a folder reach every workspace below it with
// the folder build alone, whatever the workspaces' copies still list.
TEST_F(AuthzCacheInheritedWorkspaces, AFolderChangeEndsOrGivesTheRightWithTheFolderBuildAlone) {
  ASSERT_TRUE(Verify("alice", {}, 20, "orvane.workspace.delete"));
  w.bindings = {BindingsObject({Binding("group", "devs", "Folder Viewer", 1),
                                Binding("user", "mallory", "Folder Admin", 5)})};
  w.repo->refreshFolders();
  EXPECT_FALSE(Verify("alice", {}, 20, "orvane.workspace.delete"));
  EXPECT_FALSE(Verify("alice", {}, 23, "orvane.workspace.get"));
  EXPECT_TRUE(Verify("mallory", {}, 20, "orvane.workspace.delete"));
  EXPECT_FALSE(Verify("mallory", {}, 23, "orvane.workspace.get"));  // 2 is above 5, not below
  EXPECT_EQ(SortedIds(w.repo->ListWorkspacesByPermission("alice", {}, "orvane.workspace.get")),
            (std::vector<int64_t>{22}));
}

TEST_F(AuthzCacheInheritedWorkspaces, ListingsAndRolesOnAnyNodeCountTheInheritedRoles) {
  // Each member's hits ascending, own and inherited together, the user's first.
  EXPECT_EQ(Ids(w.repo->ListWorkspacesByPermission("alice", {}, "orvane.workspace.get")),
            (std::vector<int64_t>{20, 22, 23}));
  EXPECT_EQ(Ids(w.repo->ListWorkspacesByPermission("erin", {"devs"}, "orvane.workspace.get")),
            (std::vector<int64_t>{20, 21, 23}));
  EXPECT_EQ(Ids(w.repo->ListWorkspacesByPermission("bob", {}, "orvane.audit.get")), (std::vector<int64_t>{21}));
  EXPECT_EQ(Ids(w.repo->ListWorkspacesByPermission("eve", {}, "orvane.workspace.get")), (std::vector<int64_t>{}));
  auto byPermission = w.repo->ListWorkspacesByPermissions("x", {"devs"}, {"orvane.workspace.get"});
  ASSERT_TRUE(byPermission);
  EXPECT_EQ(byPermission->at("orvane.workspace.get").size(), 3u);

  struct Case {
    const char* user;
    Permissions permissions;
    bool granted;
  };
  const Case cases[] = {
      {"alice", {"orvane.workspace.delete"}, true},
      {"eve", {"orvane.workspace.delete"}, false},  // a folder role with no workspace below it
      {"eve", {"orvane.folder.delete"}, true},
      {"bob", {"orvane.audit.get"}, true},
      {"mallory", {"orvane.workspace.get"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Granted(w.repo->VerifyMemberRoleFolderAndWorkspacePermissions(c.user, {}, c.permissions, "")),
              c.granted)
        << c.user << " " << ::testing::PrintToString(types::StringSlice(c.permissions));
  }
}

// The hierarchy moved under the workspaces, made other than a tree and back,
// a binding given and taken, and a workspace moved to another folder: each
// check follows the build that made the change, with nothing else rebuilt.
TEST_F(AuthzCacheInheritedWorkspaces, ChecksFollowAMovedFolderOrWorkspaceAtOnce) {
  w.bindings.push_back(BindingsObject({Binding("user", "eve", "Folder Admin", 7)}));
  w.repo->refreshFolders();
  ASSERT_TRUE(Verify("alice", {}, 20, "orvane.workspace.delete"));
  ASSERT_FALSE(Verify("bob", {}, 20, "orvane.audit.get"));

  w.trees = {TreeObject({{1, 2}, {1, 3}, {3, 5}, {1, 7}})};  // 5 moves from below 2 to below 3
  w.repo->refreshFolders();
  EXPECT_FALSE(Verify("alice", {}, 20, "orvane.workspace.delete"));
  EXPECT_TRUE(Verify("alice", {}, 23, "orvane.workspace.delete"));
  EXPECT_TRUE(Verify("bob", {}, 20, "orvane.audit.get"));

  w.trees = {TreeObject({{1, 2}, {1, 3}, {2, 3}, {3, 5}, {1, 7}})};  // 3 below 1 and below 2
  w.repo->refreshFolders();
  EXPECT_TRUE(Verify("alice", {}, 20, "orvane.workspace.delete"));
  EXPECT_TRUE(Verify("alice", {}, 21, "orvane.workspace.delete"));
  EXPECT_TRUE(Verify("x", {"devs"}, 20, "orvane.workspace.get"));

  w.trees = {TreeObject({{1, 2}, {2, 5}, {1, 3}, {1, 7}})};
  w.repo->refreshFolders();
  EXPECT_FALSE(Verify("alice", {}, 21, "orvane.workspace.delete"));
  w.bindings.push_back(BindingsObject({Binding("user", "alice", "Folder Admin", 3)}));
  w.repo->refreshFolders();  // the hierarchy kept, a binding added
  EXPECT_TRUE(Verify("alice", {}, 21, "orvane.workspace.delete"));
  w.bindings.pop_back();
  w.repo->refreshFolders();
  EXPECT_FALSE(Verify("alice", {}, 21, "orvane.workspace.delete"));
  w.workspaces[1] = SplitWorkspaceObject("21", 2, {});
  w.repo->refreshWorkspaces();
  EXPECT_TRUE(Verify("alice", {}, 21, "orvane.workspace.delete"));
  EXPECT_FALSE(Verify("eve", {}, 21, "orvane.workspace.delete"));
  w.workspaces[1] = SplitWorkspaceObject("21", 7, {});
  w.repo->refreshWorkspaces();
  EXPECT_FALSE(Verify("alice", {}, 21, "orvane.workspace.delete"));
  EXPECT_TRUE(Verify("eve", {}, 21, "orvane.workspace.delete"));
  EXPECT_FALSE(Verify("bob", {}, 21, "orvane.audit.get"));
}

// The places of the workspaces' folders belong to one workspace snapshot and
// one hierarchy, and are kept only for folders that are nodes of a tree.
TEST(AuthzWorkspacePlaces, BelongToOneSnapshotAndHierarchyAndHoldTreeNodesOnly) {
  const std::vector<Ref<crdv1::Workspace>> objects = {
      SplitWorkspaceObject("20", 5, {}), SplitWorkspaceObject("21", 42, {}),  // 42: outside the hierarchy
      WorkspaceObject("22", {}), SplitWorkspaceObject("23", 2, {}),
      SplitWorkspaceObject("24", 1, {})};
  auto names = std::make_shared<authz::roleNameTable>();
  const auto workspaces = authz::buildWorkspaces(objects, {20, 21, 22, 23, 24}, names);
  const std::vector<std::pair<int64_t, int64_t>> edges{{1, 2}, {2, 5}, {1, 3}};
  const auto graph = authz::buildFolderGraph(edges);
  const auto places = authz::buildWorkspacePlaces(workspaces, graph);

  EXPECT_TRUE(places->madeFrom(workspaces.get(), graph.get()));
  EXPECT_FALSE(places->madeFrom(workspaces.get(), authz::buildFolderGraph(edges).get()));
  EXPECT_FALSE(places->madeFrom(authz::buildWorkspaces(objects, {20, 21, 22, 23, 24}, names).get(), graph.get()));

  EXPECT_EQ(places->size(), 3u);
  for (auto [workspace, folder] : {std::pair<int64_t, int64_t>{20, 5}, {23, 2}, {24, 1}}) {
    const auto place = places->find(workspace);
    ASSERT_TRUE(place) << workspace;
    EXPECT_EQ(place->node, graph->index.find(folder));
    EXPECT_EQ(place->enter, graph->enter[place->node]);
    // A reach from the place answers as the one that looks the folder up.
    const authz::folderReach byPlace(*graph, place->node, place->enter), byId(*graph, folder);
    EXPECT_TRUE(byPlace.byInterval());
    for (int64_t binding : {1, 2, 3, 5, 42}) {
      EXPECT_EQ(byPlace.reaches(binding, graph->index.find(binding)), byId.reaches(binding, graph->index.find(binding)))
          << binding << " over " << folder;
    }
  }
  for (int64_t workspace : {21, 22, 99}) EXPECT_FALSE(places->find(workspace)) << workspace;

  // A hierarchy other than a tree gives no places: the checks look the folder up.
  auto dag = edges;
  dag.push_back({3, 5});
  EXPECT_EQ(authz::buildWorkspacePlaces(workspaces, authz::buildFolderGraph(dag))->size(), 0u);
}

// A member with a binding that reaches a folder always passes the folder's
// filter (the check skips the others' bindings); few others do.
TEST(AuthzFolderReachFilter, PassesEveryMemberWhoseBindingReachesTheFolder) {
  size_t reached = 0, notReached = 0, refused = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rnd(seed);
    const int folders = 2 + static_cast<int>(rnd() % 200);
    std::vector<std::pair<int64_t, int64_t>> edges;
    std::vector<int64_t> ids{1};
    for (int64_t id = 2; id <= folders; ++id) {
      edges.emplace_back(1 + static_cast<int64_t>(rnd() % (id - 1)), id);
      ids.push_back(id);
    }
    std::vector<crdv1::Folder> bindings;
    const int members = 60;
    for (int m = 0; m < members; ++m) {
      for (unsigned b = 0, n = 1 + rnd() % 4; b < n; ++b) {
        // Now and then a folder outside the hierarchy, which reaches none of it.
        const int64_t folder = rnd() % 10 == 0 ? 1000 : 1 + static_cast<int64_t>(rnd() % folders);
        bindings.push_back(Binding(m % 5 == 0 ? "group" : "user", "m" + std::to_string(m), "Folder Viewer", folder));
      }
    }
    const auto snapshot = authz::buildFolders({BindingsObject(bindings)}, {TreeObject(edges)}, ids,
                                              std::make_shared<authz::roleNameTable>());
    ASSERT_TRUE(snapshot->graph->tree);
    ASSERT_EQ(snapshot->reachFilters.size(), ids.size());
    std::string buffer;
    for (int64_t folder : ids) {
      const authz::folderReach reach(*snapshot->graph, folder);
      const auto& filter = snapshot->reachFilters[reach.enter()];
      for (int m = 0; m < members; ++m) {
        const auto key = authz::memberKey("m" + std::to_string(m), m % 5 == 0 ? "group" : "user", buffer);
        const auto found = snapshot->members.find(key);
        ASSERT_TRUE(found.ok());
        std::vector<uint32_t> roles;
        snapshot->rolesAt(found.idx, reach, roles);
        if (!roles.empty()) {
          ++reached;
          EXPECT_TRUE(filter.mayHold(key.hash)) << "m" << m << " on " << folder << ", seed " << seed;
        } else {
          ++notReached;
          refused += !filter.mayHold(key.hash);
        }
      }
    }
  }
  EXPECT_GT(reached, 1000u);
  EXPECT_GT(notReached, 1000u);
  EXPECT_GT(refused * 10, notReached * 8);
}

// --- the workspace build

TEST(AuthzCacheWorkspacesBuild, SkipsNamesThatAreNoNumberAndKeepsTheLastEntryOfAMember) {
  AuthzWorld w;
  w.workspaces = {
      WorkspaceObject("abc", {{"erin", "user", {"Viewer"}}}),
      WorkspaceObject("30", {{"erin", "user", {"Viewer"}}, {"erin", "user", {"Editor"}}, {"erin", "group", {"Owner"}}}),
      WorkspaceObject("99999999999999999999", {{"erin", "user", {"Viewer"}}}),
      WorkspaceObject("", {{"erin", "user", {"Viewer"}}}),
  };
  w.store->workspaceIds = {30, 31};
  log::testing::CaptureStderr capture;
  w.repo->refreshWorkspaces();
  const std::string logged = capture.Text();
  EXPECT_NE(logged.find("get workspaces id error: parsing \"abc\": invalid syntax"), std::string::npos) << logged;
  EXPECT_NE(logged.find("get workspaces id error: parsing \"99999999999999999999\": value out of range"),
            std::string::npos)
      << logged;

  auto snapshot = w.repo->getWorkspaceAuthorizer();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->workspaces, (std::vector<int64_t>{30, 31}));
  ASSERT_EQ(snapshot->members.size(), 2u);
  using Roles = std::map<int64_t, std::vector<std::string>>;
  EXPECT_EQ(snapshot->memberWorkspaces("erin", "user"), (Roles{{30, {"Editor"}}}));
  EXPECT_EQ(snapshot->memberWorkspaces("erin", "group"), (Roles{{30, {"Owner"}}}));
}

// A member's entry per workspace keeps the whole id (beyond 32 bits, below
// zero) and every role listed, whether the member's entries lie in its
// bucket or, past seven, in a record of their own.
TEST(AuthzCacheWorkspacesBuild, EntriesKeepWholeIdsAndEveryRoleInPlaceOrNot) {
  const std::vector<int64_t> ids = {-3, 7, 4294967296, 4294967297, 9007199254740993, 20, 21, 22, 23};
  using Roles = std::map<int64_t, std::vector<std::string>>;
  for (size_t count : {size_t{3}, ids.size()}) {
    SCOPED_TRACE(testing::Message() << count << " workspaces");
    AuthzWorld w;
    w.roles = {RolesObject({Role("Viewer", {"orvane.workspace.get"}), Role("Editor", {"orvane.workspace.update"})})};
    Roles want;
    for (size_t i = 0; i < count; ++i) {
      // None, one, then two roles, in turn.
      std::vector<std::string> roles(i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 2);
      if (!roles.empty()) roles[0] = i % 2 ? "Editor" : "Viewer";
      if (roles.size() == 2) roles[1] = "Viewer";
      w.workspaces.push_back(WorkspaceObject(std::to_string(ids[i]), {{"erin", "user", roles}}));
      want[ids[i]] = roles;
      w.store->workspaceIds.push_back(ids[i]);
    }
    w.RefreshAll();
    auto snapshot = w.repo->getWorkspaceAuthorizer();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->memberWorkspaces("erin", "user"), want);
    for (const auto& [id, roles] : want) {
      const bool views = std::find(roles.begin(), roles.end(), "Viewer") != roles.end();
      const bool edits = std::find(roles.begin(), roles.end(), "Editor") != roles.end();
      EXPECT_EQ(Granted(w.repo->VerifyWorkspacePermission("erin", {}, id, "orvane.workspace.get")), views) << id;
      EXPECT_EQ(Granted(w.repo->VerifyWorkspacePermission("erin", {}, id, "orvane.workspace.update")), edits) << id;
      EXPECT_FALSE(Granted(w.repo->VerifyWorkspacePermission("erin", {}, id + (int64_t{1} << 32), "orvane.workspace.get")))
          << id;
    }
  }
}

// --- the folder tree

TEST(AuthzFolderTree, SubNodesOfTheTreeReachableFromTheRoot) {
  const auto graph = authz::buildFolderGraph({{1, 2}, {2, 5}, {5, 9}, {1, 3}, {2, 5},  // repeated
                                              {40, 41}});                              // unreachable
  const auto& tree = *graph;
  EXPECT_EQ(tree.ids.front(), 1);
  EXPECT_TRUE(tree.tree);  // a repeated edge is still one parent
  EXPECT_EQ(tree.searchAllSubNodes(1), (std::vector<int64_t>{2, 3, 5, 9}));
  EXPECT_EQ(tree.searchAllSubNodes(2), (std::vector<int64_t>{5, 9}));
  EXPECT_EQ(tree.searchAllSubNodes(9), std::vector<int64_t>{});
  EXPECT_EQ(tree.searchAllSubNodes(40), std::vector<int64_t>{});  // not reachable from 1
  EXPECT_EQ(tree.searchAllSubNodes(77), std::vector<int64_t>{});
  EXPECT_EQ(tree.ids.size(), 5u);
  EXPECT_TRUE(authz::buildFolderGraph({})->searchAllSubNodes(1).empty());
}

TEST(AuthzFolderTree, ABindingReachesExactlyTheFoldersBelowIt) {
  // 1 -> 2 -> {4, 5}, 1 -> 3 -> 6 -> 7; and the same with a second parent of 6 (2 -> 6).
  const std::vector<std::pair<int64_t, int64_t>> tree{{1, 2}, {2, 4}, {2, 5}, {1, 3}, {3, 6}, {6, 7}};
  auto dag = tree;
  dag.push_back({2, 6});
  struct Case {
    const std::vector<std::pair<int64_t, int64_t>>* edges;
    int64_t binding, folder;
    bool reached;
  };
  const Case cases[] = {
      {&tree, 1, 7, true},  {&tree, 3, 7, true},   {&tree, 6, 7, true},  {&tree, 7, 7, true},
      {&tree, 2, 7, false}, {&tree, 7, 6, false},  {&tree, 4, 5, false}, {&tree, 2, 4, true},
      {&tree, 42, 42, true}, {&tree, 42, 1, false}, {&tree, 1, 42, false},
      {&dag, 2, 7, true},   {&dag, 2, 6, true},    {&dag, 3, 7, true},   {&dag, 4, 7, false},
      {&dag, 5, 6, false},  {&dag, 1, 6, true},
  };
  for (const auto& c : cases) {
    const auto graph = authz::buildFolderGraph(*c.edges);
    EXPECT_EQ(graph->tree, c.edges == &tree);
    const authz::folderReach reach(*graph, c.folder);
    EXPECT_EQ(reach.reaches(c.binding, graph->index.find(c.binding)), c.reached)
        << c.binding << " over " << c.folder << (graph->tree ? " (tree)" : " (graph)");
  }
}

TEST(AuthzFolderTree, CyclesAndDeepChainsEndTheBuild) {
  // The controller never writes a cycle, but a bad status must not hang or
  // crash the refresh task.
  const auto cyclic = authz::buildFolderGraph({{1, 2}, {2, 3}, {3, 2}, {3, 1}});
  EXPECT_FALSE(cyclic->tree);
  EXPECT_EQ(cyclic->searchAllSubNodes(2), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(cyclic->searchAllSubNodes(1), (std::vector<int64_t>{2, 3}));
  // Below the cycle's end, a binding on 3 reaches 1 and 2 again.
  EXPECT_TRUE(authz::folderReach(*cyclic, 1).reaches(3, cyclic->index.find(3)));

  std::vector<std::pair<int64_t, int64_t>> chain;
  for (int64_t id = 1; id < 200000; ++id) chain.push_back({id, id + 1});
  const auto deep = authz::buildFolderGraph(chain);
  EXPECT_TRUE(deep->tree);
  EXPECT_EQ(deep->searchAllSubNodes(199990).size(), 10u);
  EXPECT_TRUE(authz::folderReach(*deep, 200000).reaches(1, deep->index.find(1)));
}

// --- failed builds

TEST(AuthzCacheRefresh, AFailedBuildLogsAndKeepsThePreviousSnapshot) {
  AuthzWorld w;
  w.roles = {RolesObject({Role("Viewer", {"orvane.folder.get", "orvane.workspace.get"})})};
  w.trees = {TreeObject({{1, 2}})};
  w.store->folderIds = {1, 2};
  w.store->workspaceIds = {20};
  auto grantAlice = [&] {
    w.members = {MembersObject({User("alice", {"Viewer"})})};
    w.bindings = {BindingsObject({Binding("user", "alice", "Viewer", 2)})};
    w.workspaces = {WorkspaceObject("20", {{"alice", "user", {"Viewer"}}})};
  };
  auto revokeAlice = [&] {
    w.members = {};
    w.bindings = {};
    w.workspaces = {};
  };

  struct Case {
    std::optional<Error>* failure;
    const char* logged;
    int slot;  // the snapshot kept: 0 roles, 1 folders, 2 workspaces
  };
  const Case cases[] = {
      {&w.failRoles, "list orvaneroles error: lister down", 0},
      {&w.failMembers, "list membersroles error: lister down", 0},
      {&w.failBindings, "list foldersauthz error: lister down", 1},
      {&w.failTrees, "list folder tree error: lister down", 1},
      {&w.store->failFolders, "query all folders error: lister down", 1},
      {&w.failWorkspaces, "list workspaces error: lister down", 2},
      {&w.store->failWorkspaces, "query all workspaces error: lister down", 2},
  };
  for (const auto& c : cases) {
    grantAlice();
    w.RefreshAll();
    const auto roles = w.repo->getRoleAuthorizer();
    const auto folders = w.repo->getFolderAuthorizer();
    const auto workspaces = w.repo->getWorkspaceAuthorizer();
    ASSERT_TRUE(roles && folders && workspaces);

    revokeAlice();  // a later state that the failed build must not publish
    *c.failure = Error("lister down");
    {
      log::testing::CaptureStderr capture;
      w.RefreshAll();
      EXPECT_NE(capture.Text().find(c.logged), std::string::npos) << capture.Text();
    }
    c.failure->reset();
    EXPECT_EQ(w.repo->getRoleAuthorizer() == roles, c.slot == 0) << c.logged;
    EXPECT_EQ(w.repo->getFolderAuthorizer() == folders, c.slot == 1) << c.logged;
    EXPECT_EQ(w.repo->getWorkspaceAuthorizer() == workspaces, c.slot == 2) << c.logged;
    // The kept snapshot still holds alice's bindings; the rebuilt ones do not.
    EXPECT_EQ(w.repo->getRoleAuthorizer()->memberRoleNames("alice", "user").has_value(), c.slot == 0);
    EXPECT_EQ(!w.repo->getFolderAuthorizer()->memberFolders("alice", "user").empty(), c.slot == 1);
    EXPECT_EQ(!w.repo->getWorkspaceAuthorizer()->memberWorkspaces("alice", "user").empty(), c.slot == 2);
  }
}

// Checks read the slots while builds replace them: each check sees one
// whole snapshot or another, never a half-built one.
TEST(AuthzCacheRefresh, ChecksRunWhileSnapshotsAreReplaced) {
  AuthzWorld w;
  w.roles = {RolesObject({Role("Viewer", {"orvane.folder.get"})})};
  w.members = {MembersObject({User("root", {"Viewer"})})};
  std::vector<crdv1::Folder> bindings;
  std::vector<std::pair<int64_t, int64_t>> edges;
  for (int64_t id = 2; id < 200; ++id) {
    edges.push_back({1, id});
    bindings.push_back(Binding("user", "alice", "Viewer", id));
  }
  w.trees = {TreeObject(edges)};
  w.bindings = {BindingsObject(bindings)};
  w.RefreshAll();

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int n = 0; n < 4; ++n) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto ids = w.repo->ListFoldersByPermission("alice", {}, "orvane.folder.get");
        if (!ids || ids->size() != 198) wrong.fetch_add(1);
        if (!Granted(w.repo->VerifyGlobalPermission("root", {}, "orvane.folder.get"))) wrong.fetch_add(1);
      }
    });
  }
  for (int n = 0; n < 200; ++n) w.RefreshAll();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- sources read through the informers' listers

TEST(AuthzCacheSourcesFromListers, BuildsFromTheCachedObjectsOfEveryNamespace) {
  namespace listers = crd::client::listers::v1alpha1;
  auto cache = [](std::vector<kube::Object> objects) {
    auto indexer = std::make_shared<kube::Indexer>();
    for (auto& o : objects) indexer->Add(std::make_shared<const kube::Object>(std::move(o)));
    return indexer;
  };
  auto roles = cache({
      kube::Object::parse(R"({"apiVersion":"orvane.io/v1alpha1","kind":"OrvaneRoles",
        "metadata":{"name":"orvane-roles","namespace":"orvane-system"},
        "status":{"roles":[{"name":"Viewer","authScope":"folder","type":"internal",
                            "permissions":["orvane.folder.get","orvane.workspace.*"]}]}})"),
  });
  auto members = cache({kube::Object::parse(R"({"apiVersion":"orvane.io/v1alpha1","kind":"MembersRoles",
        "metadata":{"name":"members-roles"},"status":{"members":[{"memberType":"user","memberName":"alice",
        "roles":["Viewer"],"memberId":"u-alice"},{"memberType":"user","memberName":"old","roles":["Viewer"]}]}})")});
  auto bindings = cache({
      kube::Object::parse(R"({"apiVersion":"orvane.io/v1alpha1","kind":"FoldersAuthz",
        "metadata":{"name":"folders-authz","namespace":"orvane-system"},
        "status":{"membersRolesFolders":[{"memberType":"group","memberName":"devs","role":"Viewer","folderID":2,
                                        "memberId":"g-devs"}]}})"),
  });
  auto trees = cache({
      kube::Object::parse(R"({"apiVersion":"orvane.io/v1alpha1","kind":"FolderTree",
        "metadata":{"name":"folder-tree","namespace":"orvane-system"},
        "status":{"folderTreeNodes":[{"ancestorId":1,"descendantId":2,"distance":1}]}})"),
      kube::Object::parse(R"({"apiVersion":"orvane.io/v1alpha1","kind":"FolderTree",
        "metadata":{"name":"folder-tree","namespace":"elsewhere"},
        "status":{"folderTreeNodes":[{"ancestorId":2,"descendantId":6,"distance":1}]}})"),
  });
  auto workspaces = cache({kube::Object::parse(R"({"apiVersion":"orvane.io/v1alpha1","kind":"Workspace",
        "metadata":{"name":"20"},"status":{"authz":[{"member_name":"erin","member_type":"user","roles":["Viewer"],
        "member_id":"u-erin"}]}})")});

  auto store = std::make_shared<FakeFolderStore>();
  store->folderIds = {1, 2, 6};
  store->workspaceIds = {20};
  AuthzCacheRepository repo(
      AuthzCacheSources::FromListers(listers::NewLister<crdv1::OrvaneRoles>(roles),
                                     listers::NewLister<crdv1::MembersRoles>(members),
                                     listers::NewLister<crdv1::FoldersAuthz>(bindings),
                                     listers::NewLister<crdv1::FolderTree>(trees),
                                     listers::NewLister<crdv1::Workspace>(workspaces)),
      store, nullptr);
  repo.refreshRoles();
  repo.refreshFolders();
  repo.refreshWorkspaces();

  EXPECT_TRUE(Granted(repo.VerifyGlobalPermission("u-alice", {}, "orvane.workspace.get")));
  // An entry written before ids were recorded is read, and grants nothing.
  EXPECT_FALSE(Granted(repo.VerifyGlobalPermission("old", {}, "orvane.workspace.get")));
  // The edges of both FolderTree objects are joined.
  EXPECT_EQ(SortedIds(repo.ListFoldersByPermission("u-bob", {"g-devs"}, "orvane.folder.get")),
            (std::vector<int64_t>{2, 6}));
  EXPECT_TRUE(Granted(repo.VerifyWorkspacePermission("u-erin", {}, 20, "orvane.workspace.update")));
}

// --- change triggers

TEST(AuthzCacheTriggers, DelegateToTheChangeTrigger) {
  AuthzWorld w;
  const Context ctx = Context::Background();
  const domain::Folder ws{.Id = 20, .IsWorkspace = 1, .Alias = "team"};
  EXPECT_TRUE(w.repo->TriggerFolderTreeChange(ctx, 5));
  EXPECT_TRUE(w.repo->TriggerFoldersAuthzChange(ctx, 6));
  EXPECT_TRUE(w.repo->TriggerMembersRolesChange(ctx, "alice", "user"));
  EXPECT_TRUE(w.repo->TriggerWorkspaceAuthzChange(ctx, ws));
  EXPECT_TRUE(w.repo->TriggerWorkspaceAuthzDelete(ctx, ws));
  EXPECT_TRUE(w.repo->TriggerWorkspaceAuthzOrFoldersAuthzChange(ctx, ws));
  EXPECT_TRUE(w.repo->TriggerWorkspaceAuthzOrFoldersAuthzDelete(ctx, ws));
  EXPECT_EQ(w.trigger->calls, (std::vector<std::string>{
                                  "FolderTreeChange 5",
                                  "FoldersAuthzChange 6",
                                  "MembersRolesChange alice user",
                                  "WorkspaceAuthzChange 20/team/1",
                                  "WorkspaceAuthzDelete 20/team/1",
                                  "WorkspaceAuthzOrFoldersAuthzChange 20/team/1",
                                  "WorkspaceAuthzOrFoldersAuthzDelete 20/team/1",
                              }));

  w.trigger->result = Fail("failed to apply patch");
  EXPECT_EQ(w.repo->TriggerFoldersAuthzChange(ctx, 6).error().text(), "failed to apply patch");

  AuthzCacheRepository without({}, nullptr, nullptr);
  EXPECT_FALSE(without.TriggerFolderTreeChange(ctx, 5).has_value());
}

}  // namespace
}  // namespace orvane::repository
