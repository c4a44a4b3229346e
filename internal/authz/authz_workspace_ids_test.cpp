// The authorizer's ascending id set of the workspaces a caller may see (the
// set the workspace listing cuts its page from) holds exactly the ids of the
// per-permission listing, for callers who see workspaces through their own
// bindings, their groups', both at once, a platform role, or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/authz/id_store.h"
#include "internal/authz/authz_cache_mem.h"
#include "internal/authz/authz_list_set_cache.h"

namespace orvane::repository {
namespace authz_workspace_ids_test {

namespace crdv1 = crd::v1alpha1;
using authz::Ref;

struct Member {
  std::string name, type;
  std::string role;
};

class AuthzWorkspaceIdsTest : public ::testing::Test {
 protected:
  void Build(const std::vector<std::pair<int64_t, std::vector<Member>>>& workspaces) {
    auto rolesObj = std::make_shared<crdv1::OrvaneRoles>();
    rolesObj->Status.Roles.push_back({"Workspace Viewer", "workspace", "internal", {"orvane.workspace.get"}});
    rolesObj->Status.Roles.push_back({"Workspace Lister", "platform", "custom", {"orvane.workspace.get"}});
    rolesObj->Status.Roles.push_back({"Quota Editor", "workspace", "custom", {"orvane.workspace.updateresourcequota"}});
    rolesObj->Status.Roles.push_back({"Folder Viewer", "folder", "internal", {"orvane.folder.get"}});
    rolesObj->Status.Roles.push_back({"Folder Editor", "folder", "internal", {"orvane.folder.get"}});
    roles_ = {rolesObj};
    auto membersObj = std::make_shared<crdv1::MembersRoles>();
    membersObj->Status.Members.push_back({"user", "lister", {"Workspace Lister"}});
    for (auto& m : membersObj->Status.Members) m.MemberId = m.MemberName;
    members_ = {membersObj};
    for (const auto& [id, bound] : workspaces) {
      auto ws = std::make_shared<crdv1::Workspace>();
      ws->ObjectMeta["name"] = std::to_string(id);
      for (const auto& m : bound) ws->Status.Authz.push_back({m.name, m.type, {m.role}});
      for (auto& a : ws->Status.Authz) a.MemberId = a.MemberName;
      workspaces_.push_back(ws);
      store_->workspaces.push_back(id);
    }
    AuthzCacheSources s;
    s.listOrvaneRoles = [this] { return Result<std::vector<Ref<crdv1::OrvaneRoles>>>(roles_); };
    s.listMembersRoles = [this] { return Result<std::vector<Ref<crdv1::MembersRoles>>>(members_); };
    s.listFoldersAuthz = [this] { return Result<std::vector<Ref<crdv1::FoldersAuthz>>>(bindings_); };
    s.listFolderTrees = [this] { return Result<std::vector<Ref<crdv1::FolderTree>>>(trees_); };
    s.listWorkspaces = [this] { return Result<std::vector<Ref<crdv1::Workspace>>>(workspaces_); };
    repo_ = std::make_unique<AuthzCacheRepository>(std::move(s), store_, nullptr);
    repo_->refreshRoles();
    repo_->refreshFolders();
    repo_->refreshWorkspaces();
  }

  std::vector<Ref<crdv1::OrvaneRoles>> roles_;
  std::vector<Ref<crdv1::MembersRoles>> members_;
  std::vector<Ref<crdv1::Workspace>> workspaces_;
  std::vector<Ref<crdv1::FoldersAuthz>> bindings_;
  std::vector<Ref<crdv1::FolderTree>> trees_;
  // The root folder; the workspaces are added as they are built.
  std::shared_ptr<bench::IdStore> store_ =
      std::make_shared<bench::IdStore>(std::vector<int64_t>{1}, std::vector<int64_t>{});
  std::unique_ptr<AuthzCacheRepository> repo_;
};

TEST_F(AuthzWorkspaceIdsTest, IdsAreTheListingsSetAscendingAndDistinct) {
  // Workspaces listed out of id order; alice sees some herself, some through
  // her groups, some both ways; a role without the permission grants none.
  Build({
      {30, {{"alice", "user", "Workspace Viewer"}, {"g1", "group", "Workspace Viewer"}}},
      {12, {{"g2", "group", "Workspace Viewer"}}},
      {25, {{"alice", "user", "Quota Editor"}}},
      {7, {{"alice", "user", "Workspace Viewer"}, {"g2", "group", "Workspace Viewer"}}},
      {40, {{"g1", "group", "Workspace Viewer"}}},
      {3, {{"bob", "user", "Workspace Viewer"}}},
  });
  const types::Permission get("orvane.workspace.get");
  struct Case {
    std::string caller;
    std::vector<std::string> groups;
    std::vector<int64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {"alice", {}, {7, 30}},
           {"alice", {"g1", "g2"}, {7, 12, 30, 40}},
           {"nobody", {"g2"}, {7, 12}},
           {"bob", {"g1"}, {3, 30, 40}},
           {"lister", {}, {3, 7, 12, 25, 30, 40}},  // a platform role: every workspace
           {"nobody", {}, {}},
       }) {
    SCOPED_TRACE(c.caller + " with " + std::to_string(c.groups.size()) + " groups");
    auto keys = domain::MakeAuthzCallerKeys(c.caller, c.groups);
    auto ids = repo_->ListWorkspaceIdsByPermission(*keys, get);
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, c.want);
    // The same set as the per-permission listing's keys.
    auto sets = repo_->ListWorkspacesByPermissions(*keys, {get});
    ASSERT_TRUE(sets) << sets.error().text();
    std::vector<int64_t> listed;
    for (const auto& [id, node] : (*sets)[get]) listed.push_back(id);
    EXPECT_EQ(*ids, listed);
  }
  // A wildcard is refused as the listing refuses it.
  auto alice = domain::MakeAuthzCallerKeys("alice", {});
  EXPECT_FALSE(repo_->ListWorkspaceIdsByPermission(*alice, types::Permission("orvane.workspace.*")));
  EXPECT_FALSE(repo_->ListWorkspacesByPermission(*alice, types::Permission("orvane.workspace.*")));
}

TEST_F(AuthzWorkspaceIdsTest, BeforeTheFirstBuildNoWorkspaceIsListed) {
  AuthzCacheSources none;
  AuthzCacheRepository empty(std::move(none), store_, nullptr);
  auto ids = empty.ListWorkspaceIdsByPermission(*domain::MakeAuthzCallerKeys("alice", {}),
                                                types::Permission("orvane.workspace.get"));
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_TRUE(ids->empty());
}

// Workspaces whose status names their folder inherit through the folder
// bindings: the tree 1 -> {2, 3}, 2 -> 4, 3 -> 5; workspaces 10 in 4, 11 in
// 2, 12 in 3, 13 in 5, 14 in 1, and 15 written the older way (its inherited
// roles listed with its own).
class AuthzInheritedIdsTest : public AuthzWorkspaceIdsTest {
 protected:
  void Tree(const std::map<int64_t, int64_t>& parents) {
    auto tree = std::make_shared<crdv1::FolderTree>();
    for (int64_t id : {2, 3, 4, 5}) {
      const int64_t parent = id < 4 ? 1 : id - 2;
      tree->Status.FolderTreeNodes.push_back({parent, id, 1});
    }
    trees_ = {tree};
    store_->folders = {1, 2, 3, 4, 5};
    workspaces_.clear();
    store_->workspaces.clear();
    for (const auto& [id, parent] : parents) {
      auto ws = std::make_shared<crdv1::Workspace>();
      ws->ObjectMeta["name"] = std::to_string(id);
      ws->Status.ParentFolderId = parent;
      if (id == 11) ws->Status.OwnAuthz.push_back({"carol", "user", {"Workspace Viewer"}, "carol"});
      if (parent == 0) ws->Status.Authz.push_back({"alice", "user", {"Workspace Viewer"}, "alice"});
      workspaces_.push_back(ws);
      store_->workspaces.push_back(id);
    }
  }
  void Bind(const std::vector<std::tuple<std::string, std::string, std::string, int64_t>>& bound) {
    auto obj = std::make_shared<crdv1::FoldersAuthz>();
    for (const auto& [name, type, role, folder] : bound) obj->Status.MembersRolesFolders.push_back({type, name, role, folder, name});
    bindings_ = {obj};
  }
  static std::vector<int64_t> Sorted(const Result<std::vector<domain::AuthzFolder>>& nodes) {
    std::vector<int64_t> ids;
    for (const auto& n : *nodes) ids.push_back(n.FolderID);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }
  const std::map<int64_t, int64_t> kParents{{10, 4}, {11, 2}, {12, 3}, {13, 5}, {14, 1}, {15, 0}};
};

TEST_F(AuthzInheritedIdsTest, SetsHoldInheritedWorkspacesAndVisibleFolders) {
  Build({});
  Tree(kParents);
  // Nested grants (alice on 2 and on its subfolder 4), a group's grant, the
  // root's, and a folder role that sees folders but no workspace.
  Bind({{"alice", "user", "Folder Viewer", 2},
        {"alice", "user", "Folder Viewer", 4},
        {"g1", "group", "Folder Viewer", 5},
        {"bob", "user", "Folder Viewer", 1},
        {"dave", "user", "Folder Editor", 3}});
  repo_->refreshFolders();
  repo_->refreshWorkspaces();
  const types::Permission get("orvane.workspace.get");
  struct Case {
    std::string caller;
    std::vector<std::string> groups;
    std::vector<int64_t> workspaces, folders;
  };
  for (const auto& c : std::vector<Case>{
           {"alice", {}, {10, 11, 15}, {2, 4}},
           {"alice", {"g1"}, {10, 11, 13, 15}, {2, 4, 5}},
           {"carol", {"g1"}, {11, 13}, {5}},  // own binding and a group's folder grant
           {"bob", {}, {10, 11, 12, 13, 14}, {1, 2, 3, 4, 5}},
           {"bob", {"g1"}, {10, 11, 12, 13, 14}, {1, 2, 3, 4, 5}},  // the group's set lies inside bob's
           {"dave", {}, {}, {3, 5}},
           {"lister", {}, {10, 11, 12, 13, 14, 15}, {}},  // a platform role: every workspace, no folder
           {"nobody", {}, {}, {}},
       }) {
    SCOPED_TRACE(c.caller + " with " + std::to_string(c.groups.size()) + " groups");
    auto keys = domain::MakeAuthzCallerKeys(c.caller, c.groups);
    auto ids = repo_->ListWorkspaceIdsByPermission(*keys, get);
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, c.workspaces);
    EXPECT_EQ(Sorted(repo_->ListWorkspacesByPermission(*keys, get)), c.workspaces);
    for (int round = 0; round < 2; ++round) {  // computed, then kept
      auto set = repo_->WorkspaceIdSetByPermission(*keys, get);
      ASSERT_TRUE(set && *set);
      EXPECT_EQ(**set, c.workspaces);
      auto folders = repo_->VisibleFolderIdSet(*keys);
      ASSERT_TRUE(folders && *folders);
      EXPECT_EQ(**folders, c.folders);
      EXPECT_EQ(**folders, Sorted(repo_->ListVisibleFolders(*keys)));
    }
  }
  EXPECT_FALSE(repo_->WorkspaceIdSetByPermission(*domain::MakeAuthzCallerKeys("alice", {}),
                                                 types::Permission("orvane.workspace.*")));
}

TEST_F(AuthzInheritedIdsTest, AKeptSetEndsWithTheSnapshotsItCameFrom) {
  Build({});
  Tree(kParents);
  Bind({{"alice", "user", "Folder Viewer", 2}});
  repo_->refreshFolders();
  repo_->refreshWorkspaces();
  const types::Permission get("orvane.workspace.get");
  auto alice = domain::MakeAuthzCallerKeys("alice", {});
  auto first = repo_->WorkspaceIdSetByPermission(*alice, get).value();
  EXPECT_EQ(*first, (std::vector<int64_t>{10, 11, 15}));
  EXPECT_EQ(repo_->WorkspaceIdSetByPermission(*alice, get).value(), first);  // the very set, kept
  // Other keys have their own set (here an equal one: g1 is bound nowhere).
  auto withGroup = repo_->WorkspaceIdSetByPermission(*domain::MakeAuthzCallerKeys("alice", {"g1"}), get).value();
  EXPECT_EQ(*withGroup, *first);
  EXPECT_NE(withGroup, first);

  // Workspace 12 moved from 3 into 4, below alice's folder.
  auto moved = kParents;
  moved[12] = 4;
  Tree(moved);
  repo_->refreshWorkspaces();
  EXPECT_EQ(*repo_->WorkspaceIdSetByPermission(*alice, get).value(), (std::vector<int64_t>{10, 11, 12, 15}));
  auto folders = repo_->VisibleFolderIdSet(*alice).value();
  EXPECT_EQ(*folders, (std::vector<int64_t>{2, 4}));

  // A grant on the root replaces the one on 2; a revocation ends the sets.
  Bind({{"alice", "user", "Folder Viewer", 1}});
  repo_->refreshFolders();
  EXPECT_EQ(*repo_->WorkspaceIdSetByPermission(*alice, get).value(), (std::vector<int64_t>{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(*repo_->VisibleFolderIdSet(*alice).value(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  Bind({});
  repo_->refreshFolders();
  EXPECT_EQ(*repo_->WorkspaceIdSetByPermission(*alice, get).value(), (std::vector<int64_t>{15}));
  EXPECT_TRUE(repo_->VisibleFolderIdSet(*alice).value()->empty());
}

// Thousands of workspaces whose ids interleave across fifty folders, reached
// through nested grants and a group's: the sets hold them ascending, each
// once, whether their ids lie close together or one lies far off.
TEST_F(AuthzInheritedIdsTest, LargeSetsComeAscendingAndDistinct) {
  Build({});
  for (const int64_t farOff : {int64_t{0}, int64_t{50'000'000}}) {
    SCOPED_TRACE("far-off workspace " + std::to_string(farOff));
    auto tree = std::make_shared<crdv1::FolderTree>();
    store_->folders = {1};
    for (int64_t id = 2; id <= 51; ++id) {
      tree->Status.FolderTreeNodes.push_back({1, id, 1});
      store_->folders.push_back(id);
    }
    trees_ = {tree};
    workspaces_.clear();
    store_->workspaces.clear();
    std::vector<int64_t> ids;
    for (int64_t id = 100; id < 2100; ++id) ids.push_back(id);
    if (farOff) ids.push_back(farOff);
    std::vector<int64_t> inTwoAndThree;
    for (int64_t id : ids) {
      auto ws = std::make_shared<crdv1::Workspace>();
      ws->ObjectMeta["name"] = std::to_string(id);
      ws->Status.ParentFolderId = 2 + id % 50;
      if (ws->Status.ParentFolderId <= 3) inTwoAndThree.push_back(id);
      workspaces_.push_back(ws);
      store_->workspaces.push_back(id);
    }
    std::vector<std::tuple<std::string, std::string, std::string, int64_t>> bound{
        {"alice", "user", "Folder Viewer", 2},
        {"alice", "user", "Folder Viewer", 3},
        {"g1", "group", "Folder Viewer", 1},
        {"bob", "user", "Folder Viewer", 1},
        {"bob", "user", "Folder Viewer", 2}};
    // carl on every folder below the root but 7, then on 7 too.
    for (int64_t id = 2; id <= 51; ++id) {
      if (id != 7) bound.emplace_back("carl", "user", "Folder Viewer", id);
    }
    bound.emplace_back("carl2", "user", "Folder Viewer", 7);
    for (int64_t id = 2; id <= 51; ++id) bound.emplace_back("carl2", "user", "Folder Viewer", id);
    Bind(bound);
    repo_->refreshFolders();
    repo_->refreshWorkspaces();
    std::vector<int64_t> butSeven;
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(butSeven), [](int64_t id) { return 2 + id % 50 != 7; });
    const types::Permission get("orvane.workspace.get");
    for (const auto& [caller, groups, want] :
         std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<int64_t>>>{
             {"alice", {}, inTwoAndThree},
             {"alice", {"g1"}, ids},
             {"bob", {"g1"}, ids},
             {"carl", {}, butSeven},
             {"carl2", {}, ids}}) {
      SCOPED_TRACE(caller + " with " + std::to_string(groups.size()) + " groups");
      auto keys = domain::MakeAuthzCallerKeys(caller, groups);
      EXPECT_EQ(**repo_->WorkspaceIdSetByPermission(*keys, get), want);
      EXPECT_EQ(Sorted(repo_->ListWorkspacesByPermission(*keys, get)), want);
    }
    std::vector<int64_t> allFolders(store_->folders);
    EXPECT_EQ(**repo_->VisibleFolderIdSet(*domain::MakeAuthzCallerKeys("bob", {"g1"})), allFolders);
    // Subtrees that together hold every workspace of the hierarchy give the
    // root's very set.
    EXPECT_EQ(repo_->WorkspaceIdSetByPermission(*domain::MakeAuthzCallerKeys("carl2", {}), get).value(),
              repo_->WorkspaceIdSetByPermission(*domain::MakeAuthzCallerKeys("bob", {}), get).value());
  }
}

// Bindings on the root, on nested and disjoint subtrees, and on a folder
// outside the hierarchy, in a tree and in a hierarchy where folder 5 has a
// second parent (2): workspace 16 lies in folder 9, which no edge reaches,
// 17 in 4 beside 10, and 15 names no folder (its roles listed whole). The
// sets hold what the per-permission listings hold, and every caller who
// reaches the whole hierarchy shares one set rather than a copy each.
TEST_F(AuthzInheritedIdsTest, RootSubtreeAndOutsideBindingsInAnyHierarchy) {
  Build({});
  auto parents = kParents;
  parents[16] = 9;
  parents[17] = 4;
  const types::Permission get("orvane.workspace.get");
  for (const bool secondParent : {false, true}) {
    SCOPED_TRACE(secondParent ? "folder 5 below 2 and 3" : "a tree");
    Tree(parents);
    if (secondParent) {
      auto tree = std::make_shared<crdv1::FolderTree>(*trees_[0]);
      tree->Status.FolderTreeNodes.push_back({2, 5, 1});
      trees_ = {tree};
    }
    Bind({{"bob", "user", "Folder Viewer", 1},
          {"erin", "user", "Folder Viewer", 1},
          {"erin", "user", "Folder Viewer", 9},
          {"frank", "user", "Folder Viewer", 2},
          {"frank", "user", "Folder Viewer", 4},
          {"frank", "user", "Folder Viewer", 5},
          {"gina", "user", "Folder Viewer", 2},
          {"hal", "user", "Folder Viewer", 9},
          {"g1", "group", "Folder Viewer", 1},
          {"g2", "group", "Folder Viewer", 3}});
    repo_->refreshFolders();
    repo_->refreshWorkspaces();
    struct Case {
      std::string caller;
      std::vector<std::string> groups;
      std::vector<int64_t> workspaces, folders;
    };
    // Through 2, gina reaches 5 (and 13 in it) only where 5 lies below 2.
    using ids = std::vector<int64_t>;
    const ids inGina = secondParent ? ids{10, 11, 13, 17} : ids{10, 11, 17};
    const ids ginaFolders = secondParent ? ids{2, 4, 5} : ids{2, 4};
    for (const auto& c : std::vector<Case>{
             {"bob", {}, {10, 11, 12, 13, 14, 17}, {1, 2, 3, 4, 5}},
             {"erin", {}, {10, 11, 12, 13, 14, 16, 17}, {1, 2, 3, 4, 5, 9}},  // the root's and one outside
             {"hal", {"g1"}, {10, 11, 12, 13, 14, 16, 17}, {1, 2, 3, 4, 5, 9}},
             {"frank", {}, {10, 11, 13, 17}, {2, 4, 5}},  // nested (4 in 2) and apart (5)
             {"gina", {}, inGina, ginaFolders},
             {"gina", {"g2"}, {10, 11, 12, 13, 17}, {2, 3, 4, 5}},
             {"alice", {"g1"}, {10, 11, 12, 13, 14, 15, 17}, {1, 2, 3, 4, 5}},  // her own 15 beside the root's
             {"carol", {"g2"}, {11, 12, 13}, {3, 5}},
             {"lister", {}, {10, 11, 12, 13, 14, 15, 16, 17}, {}},
         }) {
      SCOPED_TRACE(c.caller + " with " + std::to_string(c.groups.size()) + " groups");
      auto keys = domain::MakeAuthzCallerKeys(c.caller, c.groups);
      auto set = repo_->WorkspaceIdSetByPermission(*keys, get);
      ASSERT_TRUE(set && *set);
      EXPECT_EQ(**set, c.workspaces);
      EXPECT_EQ(Sorted(repo_->ListWorkspacesByPermission(*keys, get)), c.workspaces);
      EXPECT_EQ(repo_->ListWorkspaceIdsByPermission(*keys, get).value(), c.workspaces);
      auto folders = repo_->VisibleFolderIdSet(*keys);
      ASSERT_TRUE(folders && *folders);
      EXPECT_EQ(**folders, c.folders);
      EXPECT_EQ(**folders, Sorted(repo_->ListVisibleFolders(*keys)));
    }
    // The whole hierarchy's sets, and the platform role's, are one object
    // for every caller who has them.
    auto setOf = [&](const std::string& caller, std::vector<std::string> groups) {
      return repo_->WorkspaceIdSetByPermission(*domain::MakeAuthzCallerKeys(caller, groups), get).value();
    };
    auto foldersOf = [&](const std::string& caller, std::vector<std::string> groups) {
      return repo_->VisibleFolderIdSet(*domain::MakeAuthzCallerKeys(caller, groups)).value();
    };
    EXPECT_EQ(setOf("bob", {}), setOf("nobody", {"g1"}));
    EXPECT_EQ(setOf("bob", {}), setOf("bob", {"g1", "g2"}));
    EXPECT_EQ(foldersOf("bob", {}), foldersOf("gina", {"g1"}));
    EXPECT_EQ(setOf("lister", {}), setOf("lister", {"g2"}));
    EXPECT_NE(setOf("erin", {}), setOf("bob", {}));  // 16 added: a set of its own
  }
}

// An older writer lists a folder role's grant on every workspace below the
// folder, so one member holds thousands of workspaces through one role. The
// set is that list whole when the role grants the permission, and is read
// entry by entry when one of the member's roles does not.
TEST_F(AuthzWorkspaceIdsTest, AMembersWholeListIsTheSetWhenEveryRoleGrants) {
  std::vector<std::pair<int64_t, std::vector<Member>>> workspaces;
  std::vector<int64_t> all, olgaGets;
  for (int64_t id = 5000; id > 3000; --id) {  // listed descending
    std::vector<Member> bound{{"ursula", "user", "Workspace Viewer"}};
    bound.push_back({"olga", "user", id == 4000 ? "Quota Editor" : "Workspace Viewer"});
    if (id % 500 == 0) bound.push_back({"g1", "group", "Workspace Viewer"});
    workspaces.emplace_back(id, bound);
    all.insert(all.begin(), id);
    if (id != 4000) olgaGets.insert(olgaGets.begin(), id);
  }
  workspaces.push_back({100, {{"g1", "group", "Workspace Viewer"}}});
  Build(workspaces);
  std::vector<int64_t> withG1 = all;
  withG1.insert(withG1.begin(), 100);
  const types::Permission get("orvane.workspace.get"), quota("orvane.workspace.updateresourcequota");
  struct Case {
    std::string caller;
    std::vector<std::string> groups;
    types::Permission permission;
    std::vector<int64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {"ursula", {}, get, all},
           {"ursula", {"g1"}, get, withG1},
           {"ursula", {}, quota, {}},
           {"olga", {}, get, olgaGets},
           {"olga", {}, quota, {4000}},
           {"olga", {"g1"}, get, [&] {
              auto v = olgaGets;
              v.insert(v.begin(), 100);
              v.insert(std::lower_bound(v.begin(), v.end(), int64_t{4000}), 4000);  // g1 holds 4000
              return v;
            }()},
       }) {
    SCOPED_TRACE(c.caller + " with " + std::to_string(c.groups.size()) + " groups, " + c.permission.String());
    auto keys = domain::MakeAuthzCallerKeys(c.caller, c.groups);
    auto set = repo_->WorkspaceIdSetByPermission(*keys, c.permission);
    ASSERT_TRUE(set && *set);
    EXPECT_EQ(**set, c.want);
    auto sets = repo_->ListWorkspacesByPermissions(*keys, {c.permission});
    ASSERT_TRUE(sets) << sets.error().text();
    std::vector<int64_t> listed;
    for (const auto& [id, node] : (*sets)[c.permission]) listed.push_back(id);
    EXPECT_EQ(listed, c.want);
  }
  // The whole list is shared, not copied per caller.
  EXPECT_EQ(repo_->WorkspaceIdSetByPermission(*domain::MakeAuthzCallerKeys("ursula", {}), get).value(),
            repo_->WorkspaceIdSetByPermission(*domain::MakeAuthzCallerKeys("ursula", {"g2"}), get).value());
}

// The cache by itself: sets are found for the very snapshots they were kept
// for, the least recently used goes first past either bound, and a set
// larger than the whole bound is not kept.
TEST(AuthzListSetCache, KeepsSetsPerSnapshotsWithinItsBounds) {
  using authz::listSetCache;
  listSetCache cache(2, 5);
  auto ids = [](std::vector<int64_t> v) { return std::make_shared<const std::vector<int64_t>>(std::move(v)); };
  auto snapshot = [] { return std::make_shared<const int>(0); };
  const listSetCache::sources now{snapshot(), snapshot(), snapshot()};
  auto a = ids({1, 2}), b = ids({3}), c = ids({4, 5});
  cache.keep(now, "a", a);
  cache.keep(now, "b", b);
  EXPECT_EQ(cache.find(now, "a"), a);  // a used last: b goes first
  cache.keep(now, "c", c);
  EXPECT_EQ(cache.find(now, "b"), nullptr);
  EXPECT_EQ(cache.find(now, "a"), a);
  EXPECT_EQ(cache.find(now, "c"), c);
  cache.keep(now, "d", ids({1, 2, 3, 4}));  // 4 + 2 ids are past 5: only d stays
  EXPECT_EQ(cache.sets(), 1u);
  cache.keep(now, "e", ids({1, 2, 3, 4, 5, 6}));  // larger than the bound
  EXPECT_EQ(cache.find(now, "e"), nullptr);
  EXPECT_NE(cache.find(now, "d"), nullptr);
  // Another folder snapshot: nothing is found, and the old sets are gone.
  const listSetCache::sources later{now.roles, snapshot(), now.workspaces};
  EXPECT_EQ(cache.find(later, "d"), nullptr);
  EXPECT_EQ(cache.sets(), 0u);
  cache.keep(later, "a", a);
  EXPECT_EQ(cache.find(now, "a"), nullptr);
  // Keys of different callers never meet.
  const authz::hashedKey ab{"ab", 0}, c1{"c", 0}, a1{"a", 0}, bc{"bc", 0};
  EXPECT_NE(listSetCache::keyOf('w', "p", std::vector{ab, c1}), listSetCache::keyOf('w', "p", std::vector{a1, bc}));
  EXPECT_NE(listSetCache::keyOf('w', "p", std::vector{ab}), listSetCache::keyOf('f', "p", std::vector{ab}));
}

}  // namespace authz_workspace_ids_test
}  // namespace orvane::repository
