// The authorizer's ascending id set of the workspaces a caller may see (the
// set the workspace listing cuts its page from) holds exactly the ids of the
// per-permission listing, for callers who see workspaces through their own
// bindings, their groups', both at once, a platform role, or not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/authz/id_store.h"
#include "internal/repository/authz_cache_mem.h"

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
    s.listFoldersAuthz = [] { return Result<std::vector<Ref<crdv1::FoldersAuthz>>>(std::vector<Ref<crdv1::FoldersAuthz>>{}); };
    s.listFolderTrees = [] { return Result<std::vector<Ref<crdv1::FolderTree>>>(std::vector<Ref<crdv1::FolderTree>>{}); };
    s.listWorkspaces = [this] { return Result<std::vector<Ref<crdv1::Workspace>>>(workspaces_); };
    repo_ = std::make_unique<AuthzCacheRepository>(std::move(s), store_, nullptr);
    repo_->refreshRoles();
    repo_->refreshFolders();
    repo_->refreshWorkspaces();
  }

  std::vector<Ref<crdv1::OrvaneRoles>> roles_;
  std::vector<Ref<crdv1::MembersRoles>> members_;
  std::vector<Ref<crdv1::Workspace>> workspaces_;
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

}  // namespace authz_workspace_ids_test
}  // namespace orvane::repository
