// Page 1 of 10 of the listings whose cost should follow the page, not the
// installation, as the routes make them, against the fixture's databases:
//
// - GET workspaces and GET folders for a caller who sees the whole tree
//   through "Folder Viewer" on the root: the authorizer's set of the
//   caller's workspaces (or folders), then the store's page of that set, at 1,000 / 10,000 / 100,000 workspaces in a three-level tree
//   (root, a folder per hundred workspaces, ten subfolders under each);
// - GET roles: the role store's page 1 at 1,000 / 10,000 custom roles
//   beside the twelve system roles;
// - GET workspaces and GET folders for the administrator (the platform
//   permission): the store's page of every workspace or folder
//   (BM_AdminWorkspacesPage, BM_AdminFoldersPage), in the same trees.
//
// Each runs on MariaDB (engine 0) and PostgreSQL (engine 1), and in forms
// (code): 0 the former path (the whole id set bound into the count and the
// page; every role read and sorted in memory), 1 the current one with the
// authorizer's set computed afresh (the first page after a snapshot build:
// a roles build, not timed, drops the kept sets before each call), 2 the
// current one with the set the authorizer keeps for the caller while its
// snapshots stand (every later page). Wall time per call is what a request
// waits for.
//
// The workspaces' status comes in two forms: with the inherited roles
// listed on each workspace (older writers; BM_WorkspacesPage), and with the
// workspace's folder named and the roles taken from the folder binding (what
// the controller manager writes; BM_WorkspacesPageByFolder). In the second
// form BM_WorkspacesPageBySubtrees lists them for a caller bound on each
// first-level folder but the last instead of the root: a union of subtrees.
//
// Start the databases first (`bash test/fixtures/databases.sh start`), then:
//   build-rel/bench/list_pages_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "bench/authz/id_store.h"
#include "internal/authz/authz_cache_mem.h"
#include "internal/infra/db/soci_types.h"
#include "internal/repository/folder_db.h"
#include "internal/repository/role_db.h"
#include "test/support/test_databases.h"

namespace orvane::bench_list_pages {
namespace {

namespace crdv1 = crd::v1alpha1;
using repository::authz::Ref;
using testsupport::Engine;

const char* kViewer = "viewer";
// A Folder Viewer on each first-level folder but the last instead of the
// root: nearly the same workspaces, as a union of many subtrees.
const char* kTopViewer = "top-viewer";

[[noreturn]] void Die(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  std::exit(1);
}

Engine EngineOf(const benchmark::State& state) { return state.range(0) == 0 ? Engine::kMysql : Engine::kPostgres; }

// Rows inserted in statements of a thousand: generated numbers only.
void InsertRows(db::Session& s, const std::string& head, int64_t from, int64_t to,
                const std::function<std::string(int64_t)>& row) {
  for (int64_t start = from; start <= to; start += 1000) {
    std::string text = head;
    for (int64_t id = start; id <= std::min(to, start + 999); ++id) {
      text += (id == start ? " " : ", ") + row(id);
    }
    if (auto r = s.Exec(text); !r) Die("fill", r.error());
  }
}

// An installation of `workspaces` workspaces: the store's rows and the
// authorizer's snapshot of a Folder Viewer on the root.
struct Tree {
  std::optional<testsupport::TestDatabase> tdb;
  db::DBPtr db;
  std::shared_ptr<repository::FolderDBRepository> folders;
  std::vector<Ref<crdv1::OrvaneRoles>> roles;
  std::vector<Ref<crdv1::MembersRoles>> members;
  std::vector<Ref<crdv1::FoldersAuthz>> bindings;
  std::vector<Ref<crdv1::FolderTree>> trees;
  std::vector<Ref<crdv1::Workspace>> workspaceObjects;
  std::shared_ptr<bench::IdStore> ids = std::make_shared<bench::IdStore>();
  std::unique_ptr<repository::AuthzCacheRepository> authz;
  // The same viewer over statuses that name each workspace's folder.
  std::vector<Ref<crdv1::Workspace>> byFolderObjects;
  std::unique_ptr<repository::AuthzCacheRepository> byFolder;
  domain::AuthzCallerKeysPtr caller, topCaller;
};

Tree& TreeOf(Engine e, int64_t workspaces) {
  static std::map<std::pair<Engine, int64_t>, std::unique_ptr<Tree>> trees;
  auto& slot = trees[{e, workspaces}];
  if (slot) return *slot;
  slot = std::make_unique<Tree>();
  Tree& t = *slot;
  auto tdb = testsupport::TestDatabase::CreateMigrated(e);
  if (!tdb) Die("create database", tdb.error());
  t.tdb.emplace(std::move(*tdb));
  auto handle = db::New(t.tdb->Config(), false);
  if (!handle) Die("open database", handle.error());
  t.db = *handle;
  t.folders = std::make_shared<repository::FolderDBRepository>(t.db);

  // Ids: 1 the root, 2.. the first level, then the second level, then the
  // workspaces, each under a second-level folder.
  const int64_t top = std::max<int64_t>(1, workspaces / 100), second = top * 10;
  const int64_t firstWorkspace = 2 + top + second, lastWorkspace = firstWorkspace + workspaces - 1;
  auto parentOf = [&](int64_t id) -> int64_t {
    if (id < 2 + top) return 1;
    if (id < firstWorkspace) return 2 + (id - 2 - top) / 10;
    return 2 + top + (id - firstWorkspace) % second;
  };
  auto s = t.db->Session(Context::Background());
  if (!s) Die("session", s.error());
  const std::string now = "'2026-01-01 00:00:00'";
  InsertRows(*s, "INSERT INTO folders (id, name, is_workspace, alias, created_at, updated_at) VALUES", 2,
             lastWorkspace, [&](int64_t id) {
               const bool ws = id >= firstWorkspace;
               return "(" + std::to_string(id) + ", 'n" + std::to_string(id) + "', " + (ws ? "1" : "0") + ", 'a" +
                      std::to_string(id) + "', " + now + ", " + now + ")";
             });
  InsertRows(*s, "INSERT INTO folder_tree (ancestor_id, descendant_id, distance) VALUES", 2, lastWorkspace,
             [&](int64_t id) { return "(" + std::to_string(parentOf(id)) + ", " + std::to_string(id) + ", 1)"; });
  if (e == Engine::kPostgres) {
    if (auto r = s->Exec("ANALYZE folders"); !r) Die("analyze", r.error());
  }

  // The snapshot as the controller manager's mirrors give it: the viewer's
  // binding on the root, and on every workspace the role it inherits.
  auto rolesObj = std::make_shared<crdv1::OrvaneRoles>();
  rolesObj->Status.Roles.push_back({"Folder Viewer", "folder", "internal", {"*.*.get"}});
  // What a folder role inherited by a workspace acts as there.
  rolesObj->Status.Roles.push_back({"Workspace Viewer", "workspace", "internal", {"*.*.get"}});
  t.roles = {rolesObj};
  t.members = {std::make_shared<crdv1::MembersRoles>()};
  auto treeObj = std::make_shared<crdv1::FolderTree>();
  t.ids->folders.push_back(1);
  for (int64_t id = 2; id < firstWorkspace; ++id) {
    treeObj->Status.FolderTreeNodes.push_back({parentOf(id), id, 1});
    t.ids->folders.push_back(id);
  }
  t.trees = {treeObj};
  auto bindingsObj = std::make_shared<crdv1::FoldersAuthz>();
  bindingsObj->Status.MembersRolesFolders.push_back({"user", kViewer, "Folder Viewer", 1});
  for (int64_t id = 2; id + 1 < 2 + top; ++id)
    bindingsObj->Status.MembersRolesFolders.push_back({"user", kTopViewer, "Folder Viewer", id});
  for (auto& b : bindingsObj->Status.MembersRolesFolders) b.MemberId = b.MemberName;
  t.bindings = {bindingsObj};
  for (int64_t id = firstWorkspace; id <= lastWorkspace; ++id) {
    auto ws = std::make_shared<crdv1::Workspace>();
    ws->ObjectMeta["name"] = std::to_string(id);
    ws->Status.Authz.push_back({kViewer, "user", {"Folder Viewer"}});
    for (auto& m : ws->Status.Authz) m.MemberId = m.MemberName;
    t.workspaceObjects.push_back(ws);
    t.ids->workspaces.push_back(id);
    auto split = std::make_shared<crdv1::Workspace>();
    split->ObjectMeta["name"] = std::to_string(id);
    split->Status.ParentFolderId = parentOf(id);
    t.byFolderObjects.push_back(split);
  }
  repository::AuthzCacheSources src;
  src.listOrvaneRoles = [&t] { return Result<std::vector<Ref<crdv1::OrvaneRoles>>>(t.roles); };
  src.listMembersRoles = [&t] { return Result<std::vector<Ref<crdv1::MembersRoles>>>(t.members); };
  src.listFoldersAuthz = [&t] { return Result<std::vector<Ref<crdv1::FoldersAuthz>>>(t.bindings); };
  src.listFolderTrees = [&t] { return Result<std::vector<Ref<crdv1::FolderTree>>>(t.trees); };
  src.listWorkspaces = [&t] { return Result<std::vector<Ref<crdv1::Workspace>>>(t.workspaceObjects); };
  repository::AuthzCacheSources bySrc = src;
  bySrc.listWorkspaces = [&t] { return Result<std::vector<Ref<crdv1::Workspace>>>(t.byFolderObjects); };
  t.authz = std::make_unique<repository::AuthzCacheRepository>(std::move(src), t.ids, nullptr);
  t.authz->refreshRoles();
  t.authz->refreshFolders();
  t.authz->refreshWorkspaces();
  t.byFolder = std::make_unique<repository::AuthzCacheRepository>(std::move(bySrc), t.ids, nullptr);
  t.byFolder->refreshRoles();
  t.byFolder->refreshFolders();
  t.byFolder->refreshWorkspaces();
  t.caller = domain::MakeAuthzCallerKeys(kViewer, {});
  t.topCaller = domain::MakeAuthzCallerKeys(kTopViewer, {});
  return t;
}

// What ListWorkspaces (kind 1) and ListFolders (kind 0) do for a caller
// without the platform permission once its keys are read: the authorizer's
// set, then the page of it. The former path took the workspaces as a map of
// the set and made the folder list distinct in a tree set, then had the
// store count and page the whole id list; the current one takes the ids
// ascending and has the store read the page's rows (the folder service's
// ListFoldersInSet adds only a check that they are ascending).
Result<domain::FolderPage> PageOfTree(Tree& t, int32_t kind, int64_t code, bool byFolder, bool subtrees) {
  const Context ctx = Context::Background();
  const types::Permission get("orvane.workspace.get");
  repository::AuthzCacheRepository& authz = byFolder ? *t.byFolder : *t.authz;
  const domain::AuthzCallerKeys& caller = subtrees ? *t.topCaller : *t.caller;
  if (code != 0) {
    // The handlers' path: the set (kept, or computed afresh after a build),
    // and only the page's rows.
    auto set = kind == 1 ? authz.WorkspaceIdSetByPermission(caller, get) : authz.VisibleFolderIdSet(caller);
    if (!set) return std::unexpected(set.error());
    return t.folders->ListPageOfIds(ctx, **set, 1, 10, kind);
  }
  std::vector<int64_t> ids;
  if (kind == 1) {
    auto sets = authz.ListWorkspacesByPermissions(caller, {get});
    if (!sets) return std::unexpected(sets.error());
    for (const auto& [id, folder] : (*sets)[get]) ids.push_back(id);
  } else {
    auto visible = authz.ListVisibleFolders(caller);
    if (!visible) return std::unexpected(visible.error());
    std::set<int64_t> unique;
    for (const auto& f : *visible) unique.insert(f.FolderID);
    ids.assign(unique.begin(), unique.end());
  }
  return t.folders->ListByIds(ctx, ids, 1, 10, kind);
}

double ResidentMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096 / (1 << 20);
}

void RunTree(benchmark::State& state, int32_t kind, bool byFolder = false, bool subtrees = false) {
  Tree& t = TreeOf(EngineOf(state), state.range(1));
  const int64_t code = state.range(2);
  repository::AuthzCacheRepository& authz = byFolder ? *t.byFolder : *t.authz;
  for (auto _ : state) {
    if (code == 1) {
      state.PauseTiming();
      authz.refreshRoles();  // a build: every kept set is dropped
      state.ResumeTiming();
    }
    auto page = PageOfTree(t, kind, code, byFolder, subtrees);
    if (!page || page->Folders.size() != 10u) {
      state.SkipWithError(page ? "not a full page" : page.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(page->Total);
  }
  // What the snapshots hold, and the process's resident memory once every
  // installation so far is filled.
  const auto workspaces = authz.getWorkspaceAuthorizer();
  const auto folders = authz.getFolderAuthorizer();
  state.counters["snapshotKB"] =
      static_cast<double>((workspaces ? workspaces->heapBytes() : 0) + (folders ? folders->heapBytes() : 0) +
                          (folders && folders->graph ? folders->graph->heapBytes() : 0)) /
      1024;
  state.counters["rssMB"] = ResidentMB();
}

// What ListWorkspaces (kind 1) and ListFolders (kind 0) do for a caller
// with the platform permission: the store's page of every workspace (or
// folder) with its total. Code 0: the former form (a count of the matching
// rows and a page read by id); 1: the current one (the total the database
// keeps beside the rows, the page from the (is_workspace, id) index).
void RunAdmin(benchmark::State& state, int32_t kind) {
  Tree& t = TreeOf(EngineOf(state), state.range(1));
  const bool former = state.range(2) == 0;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Result<domain::FolderPage> page = domain::FolderPage{};
    if (former) {
      // The former listing's two statements: a count of the matching rows,
      // then the page.
      auto s = t.db->Session(ctx);
      if (!s) {
        state.SkipWithError(s.error().text().c_str());
        return;
      }
      long long total = 0;
      auto counted = s->Run([&](soci::session& sql) {
        sql << "SELECT COUNT(*) FROM folders WHERE folders.is_workspace = :k", soci::use(kind), soci::into(total);
      });
      if (!counted) {
        state.SkipWithError(counted.error().text().c_str());
        return;
      }
      std::vector<long long> ids(10);
      auto rows = s->Run([&](soci::session& sql) {
        sql << "SELECT folders.id FROM folders WHERE folders.is_workspace = :k ORDER BY folders.id ASC LIMIT 10",
            soci::use(kind), soci::into(ids);
      });
      if (!rows) {
        state.SkipWithError(rows.error().text().c_str());
        return;
      }
      page->Total = total;
      for (long long id : ids) page->Folders.push_back(domain::Folder{.Id = id});
    } else {
      page = t.folders->List(ctx, 1, 10, domain::Folder{.IsWorkspace = kind});
    }
    if (!page || page->Folders.size() != 10u) {
      state.SkipWithError(page ? "not a full page" : page.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(page->Total);
  }
}

void AdminArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"engine", "workspaces", "code"});
  for (int64_t engine : {0, 1}) {
    for (int64_t n : {1000, 10000, 100000}) {
      for (int64_t code : {0, 1}) b->Args({engine, n, code});
    }
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_AdminWorkspacesPage(benchmark::State& state) { RunAdmin(state, 1); }
void BM_AdminFoldersPage(benchmark::State& state) { RunAdmin(state, 0); }

void BM_WorkspacesPage(benchmark::State& state) { RunTree(state, 1); }
void BM_FoldersPage(benchmark::State& state) { RunTree(state, 0); }
void BM_WorkspacesPageByFolder(benchmark::State& state) { RunTree(state, 1, true); }
void BM_WorkspacesPageBySubtrees(benchmark::State& state) { RunTree(state, 1, true, true); }

// The role store holding the system roles and `custom` custom roles.
struct Roles {
  std::optional<testsupport::TestDatabase> tdb;
  db::DBPtr db;
  std::shared_ptr<repository::RoleDBRepository> repo;
};

Roles& RolesOf(Engine e, int64_t custom) {
  static std::map<std::pair<Engine, int64_t>, std::unique_ptr<Roles>> all;
  auto& slot = all[{e, custom}];
  if (slot) return *slot;
  slot = std::make_unique<Roles>();
  auto tdb = testsupport::TestDatabase::CreateMigrated(e);
  if (!tdb) Die("create database", tdb.error());
  slot->tdb.emplace(std::move(*tdb));
  auto handle = db::New(slot->tdb->Config(), false);
  if (!handle) Die("open database", handle.error());
  slot->db = *handle;
  slot->repo = std::make_shared<repository::RoleDBRepository>(slot->db);
  auto s = slot->db->Session(Context::Background());
  if (!s) Die("session", s.error());
  InsertRows(*s,
             "INSERT INTO roles (name, alias, description, type, auth_scope, qproduct, permissions, created_at, "
             "updated_at) VALUES",
             1, custom, [](int64_t n) {
               const std::string at = "TIMESTAMP '2025-01-01 00:00:00'";
               return "('custom-" + std::to_string(n) + "', '', '{\"en-US\":\"a custom role\"}', 'custom', " +
                      (n % 3 == 0 ? "'folder'" : "'platform'") + ", '', '[\"orvane.role.get\",\"orvane.user.get\"]', " +
                      at + " + INTERVAL '" + std::to_string(n) + "' SECOND, " + at + ")";
             });
  if (e == Engine::kPostgres) {
    if (auto r = s->Exec("ANALYZE roles"); !r) Die("analyze", r.error());
  }
  return *slot;
}

// The former listing: every matching row read by time, sorted in memory,
// the page cut from the whole list.
Result<domain::RolePage> FormerListRoles(Roles& r, int page, int pageSize) {
  auto s = r.db->Session(Context::Background());
  if (!s) return std::unexpected(s.error());
  repository::roledb::Binds binds;
  std::vector<domain::Role> rows;
  domain::Role role;
  auto read = repository::roledb::SelectKept(
      *s, "SELECT " + repository::roledb::kRoleColumns + " FROM roles ORDER BY roles.created_at DESC, roles.name",
      binds, [&](soci::statement& st) { repository::roledb::IntoRole(st, role); }, [&] { role = domain::Role{}; },
      [&] { rows.push_back(role); });
  if (!read) return std::unexpected(read.error());
  auto place = [](const std::string& name) {
    const auto& order = domain::kInternalRoleOrder;
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const domain::Role& a, const domain::Role& b) {
    bool ai = a.Type == domain::kRoleTypeInternal, bi = b.Type == domain::kRoleTypeInternal;
    if (ai != bi) return ai;
    if (ai) return place(a.Name) < place(b.Name);
    return a.CreatedAt.UnixMS() > b.CreatedAt.UnixMS();
  });
  domain::RolePage out;
  out.Total = static_cast<int64_t>(rows.size());
  out.Roles = repository::roledb::Cut(rows, repository::roledb::PageWindow(page, pageSize));
  return out;
}

void BM_RolesPage(benchmark::State& state) {
  Roles& r = RolesOf(EngineOf(state), state.range(1));
  const bool former = state.range(2) == 0;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto page = former ? FormerListRoles(r, 1, 10) : r.repo->ListRoles(ctx, "", "", "", 1, 10);
    if (!page || page->Roles.size() != 10u) {
      state.SkipWithError(page ? "not a full page" : page.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(page->Total);
  }
}

void TreeArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"engine", "workspaces", "code"});
  for (int64_t engine : {0, 1}) {
    for (int64_t n : {1000, 10000, 100000}) {
      for (int64_t code : {0, 1, 2}) b->Args({engine, n, code});
    }
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void RoleArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"engine", "roles", "code"});
  for (int64_t engine : {0, 1}) {
    for (int64_t n : {1000, 10000}) {
      for (int64_t code : {0, 1}) b->Args({engine, n, code});
    }
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_WorkspacesPage)->Apply(TreeArgs);
BENCHMARK(BM_FoldersPage)->Apply(TreeArgs);
BENCHMARK(BM_WorkspacesPageByFolder)->Apply(TreeArgs);
BENCHMARK(BM_WorkspacesPageBySubtrees)->Apply(TreeArgs);
BENCHMARK(BM_RolesPage)->Apply(RoleArgs);
BENCHMARK(BM_AdminWorkspacesPage)->Apply(AdminArgs);
BENCHMARK(BM_AdminFoldersPage)->Apply(AdminArgs);

}  // namespace
}  // namespace orvane::bench_list_pages
