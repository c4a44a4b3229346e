// The in-memory authorizer against snapshots of a large installation: the
// cost of a platform check, a folder check (granted through an inherited
// binding, and refused after every member was searched), a folder listing,
// and of rebuilding the folder snapshot.
//
// Shape: 120 roles of 40 permissions (every tenth a wildcard), 20,000 users
// in 400 groups, 5,000 folders six levels deep, 30,000 folder bindings,
// 10,000 workspaces with 5 members each. A caller has 2 platform roles of
// its own and belongs to 3 groups.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/authz/id_store.h"
#include "internal/authz/authz_cache_mem.h"

namespace orvane::repository {
namespace {

namespace crdv1 = crd::v1alpha1;
using authz::Ref;

constexpr int kRoles = 120, kPermissionsPerRole = 40, kUsers = 20000, kGroups = 400;
constexpr int kFolders = 5000, kBindings = 30000, kWorkspaces = 10000, kMembersPerWorkspace = 5;
constexpr int kFanOut = 5;  // 1 + 5 + 25 + 125 + 625 + 3125 folders: six levels

std::string UserName(int n) { return "user-" + std::to_string(n); }
std::string GroupName(int n) { return "group-" + std::to_string(n); }
std::string RoleName(int n) { return "role-" + std::to_string(n); }


struct Installation {
  std::vector<Ref<crdv1::OrvaneRoles>> roles;
  std::vector<Ref<crdv1::MembersRoles>> members;
  std::vector<Ref<crdv1::FoldersAuthz>> bindings;
  std::vector<Ref<crdv1::FolderTree>> trees;
  std::vector<Ref<crdv1::Workspace>> workspaces;
  std::shared_ptr<bench::IdStore> store = std::make_shared<bench::IdStore>();
  std::unique_ptr<AuthzCacheRepository> repo;

  Installation() {
    std::mt19937 rnd(7);
    auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };

    auto rolesObj = std::make_shared<crdv1::OrvaneRoles>();
    for (int r = 0; r < kRoles; ++r) {
      crdv1::OrvaneRole role{RoleName(r), "platform", "custom", {}};
      for (int p = 0; p < kPermissionsPerRole; ++p) {
        role.Permissions.push_back(p % 10 == 9 ? "product" + std::to_string(r) + ".*.get"
                                               : "product" + std::to_string(r) + ".res" + std::to_string(p) + ".get");
      }
      rolesObj->Status.Roles.push_back(std::move(role));
    }
    // The permissions the benchmarks ask for, held by one role each.
    rolesObj->Status.Roles.push_back({"folder-viewer", "folder", "internal", {"orvane.folder.get"}});
    rolesObj->Status.Roles.push_back({"user-admin", "platform", "internal", {"orvane.user.*"}});
    roles = {rolesObj};

    auto membersObj = std::make_shared<crdv1::MembersRoles>();
    for (int u = 0; u < kUsers; ++u) membersObj->Status.Members.push_back({"user", UserName(u), {RoleName(pick(kRoles)), RoleName(pick(kRoles))}});
    for (int g = 0; g < kGroups; ++g) membersObj->Status.Members.push_back({"group", GroupName(g), {RoleName(pick(kRoles))}});
    membersObj->Status.Members.push_back({"group", "admins", {"user-admin"}});
    members = {membersObj};

    auto treeObj = std::make_shared<crdv1::FolderTree>();
    store->folders.push_back(1);
    for (int64_t id = 2; id <= kFolders; ++id) {
      treeObj->Status.FolderTreeNodes.push_back({(id - 2) / kFanOut + 1, id, 1});
      store->folders.push_back(id);
    }
    trees = {treeObj};

    auto bindingsObj = std::make_shared<crdv1::FoldersAuthz>();
    for (int b = 0; b < kBindings; ++b) {
      const bool group = b % 10 == 0;
      bindingsObj->Status.MembersRolesFolders.push_back({group ? "group" : "user",
                                                         group ? GroupName(pick(kGroups)) : UserName(pick(kUsers)),
                                                         RoleName(pick(kRoles)), 2 + pick(kFolders - 1)});
    }
    // The caller of the folder checks: a viewer on folder 3, one level below the root.
    bindingsObj->Status.MembersRolesFolders.push_back({"user", "caller", "folder-viewer", 3});
    bindings = {bindingsObj};

    for (int w = 0; w < kWorkspaces; ++w) {
      auto ws = std::make_shared<crdv1::Workspace>();
      const int64_t id = kFolders + 1 + w;
      ws->ObjectMeta["name"] = std::to_string(id);
      for (int m = 0; m < kMembersPerWorkspace; ++m) ws->Status.Authz.push_back({UserName(pick(kUsers)), "user", {RoleName(pick(kRoles))}});
      workspaces.push_back(ws);
      store->workspaces.push_back(id);
    }

    // Checks match members by id; here each member's id is its name.
    for (auto& m : membersObj->Status.Members) m.MemberId = m.MemberName;
    for (auto& b : bindingsObj->Status.MembersRolesFolders) b.MemberId = b.MemberName;
    for (auto& ws : workspaces) {
      auto edited = std::make_shared<crdv1::Workspace>(*ws);
      for (auto& m : edited->Status.Authz) m.MemberId = m.MemberName;
      ws = edited;
    }

    AuthzCacheSources s;
    s.listOrvaneRoles = [this] { return Result<std::vector<Ref<crdv1::OrvaneRoles>>>(roles); };
    s.listMembersRoles = [this] { return Result<std::vector<Ref<crdv1::MembersRoles>>>(members); };
    s.listFoldersAuthz = [this] { return Result<std::vector<Ref<crdv1::FoldersAuthz>>>(bindings); };
    s.listFolderTrees = [this] { return Result<std::vector<Ref<crdv1::FolderTree>>>(trees); };
    s.listWorkspaces = [this] { return Result<std::vector<Ref<crdv1::Workspace>>>(workspaces); };
    repo = std::make_unique<AuthzCacheRepository>(std::move(s), store, nullptr);
    repo->refreshRoles();
    repo->refreshFolders();
    repo->refreshWorkspaces();
  }
};

Installation& World() {
  static Installation w;
  return w;
}

const std::vector<std::string> kCallerGroups{GroupName(1), GroupName(2), "admins"};

// Granted by the last group's role, after the caller's other roles were tried.
void BM_VerifyGlobalPermissionGranted(benchmark::State& state) {
  auto& repo = *World().repo;
  for (auto _ : state) benchmark::DoNotOptimize(repo.VerifyGlobalPermission(UserName(10), kCallerGroups, "orvane.user.get"));
}
BENCHMARK(BM_VerifyGlobalPermissionGranted);

// Refused: every permission of every platform role of the caller is tried.
void BM_VerifyGlobalPermissionRefused(benchmark::State& state) {
  auto& repo = *World().repo;
  for (auto _ : state) benchmark::DoNotOptimize(repo.VerifyGlobalPermission(UserName(10), kCallerGroups, "orvane.audit.delete"));
}
BENCHMARK(BM_VerifyGlobalPermissionRefused);

// Granted on a folder five levels deep through the binding on folder 3.
void BM_VerifyFolderPermissionInherited(benchmark::State& state) {
  auto& repo = *World().repo;
  const int64_t deep = 3;  // find a descendant of 3 at the bottom level
  int64_t id = deep;
  while (id * kFanOut <= kFolders) id = (id - 1) * kFanOut + 2;
  for (auto _ : state) benchmark::DoNotOptimize(repo.VerifyFolderPermission("caller", kCallerGroups, id, "orvane.folder.get"));
  state.SetLabel("folder " + std::to_string(id));
}
BENCHMARK(BM_VerifyFolderPermissionInherited);

// Refused: the platform check, then the user and each group are searched.
void BM_VerifyFolderPermissionRefused(benchmark::State& state) {
  auto& repo = *World().repo;
  for (auto _ : state) benchmark::DoNotOptimize(repo.VerifyFolderPermission("caller", kCallerGroups, 2, "orvane.folder.delete"));
}
BENCHMARK(BM_VerifyFolderPermissionRefused);

void BM_ListFoldersByPermission(benchmark::State& state) {
  auto& repo = *World().repo;
  for (auto _ : state) benchmark::DoNotOptimize(repo.ListFoldersByPermission("caller", kCallerGroups, "orvane.folder.get"));
}
BENCHMARK(BM_ListFoldersByPermission);

void BM_RefreshFolders(benchmark::State& state) {
  auto& repo = *World().repo;
  for (auto _ : state) repo.refreshFolders();
}
BENCHMARK(BM_RefreshFolders)->Unit(benchmark::kMillisecond);

void BM_RefreshRoles(benchmark::State& state) {
  auto& repo = *World().repo;
  for (auto _ : state) repo.refreshRoles();
}
BENCHMARK(BM_RefreshRoles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::repository
