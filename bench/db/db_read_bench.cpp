// The stores behind four frequent console requests, one call at a time on
// one pooled connection, as a request handler makes them: a role by name
// (GET roles/check-role-name/{name}), the role list (GET roles), a
// workspace by id (GET workspaces/{id}) and the caller's stored language
// (GET current-user). Each runs on MariaDB (engine 0) and PostgreSQL
// (engine 1) of the test fixture, in a fresh migrated database per engine.
// Wall time per call is what a request waits for; CPU time is this
// process's share only (the server's own work is not in it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "internal/repository/folder_db.h"
#include "internal/repository/role_db.h"
#include "internal/repository/user_info_db.h"
#include "test/support/test_databases.h"

namespace orvane::bench_db_read {
namespace {

using testsupport::Engine;

struct Store {
  std::optional<testsupport::TestDatabase> tdb;
  db::DBPtr db;
  std::shared_ptr<repository::RoleDBRepository> roles;
  std::shared_ptr<repository::FolderDBRepository> folders;
  std::shared_ptr<repository::UserInfoDBRepository> infos;
  int64_t workspace = 0;
};

[[noreturn]] void Die(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  std::exit(1);
}

// One database per engine for the whole run, with a custom role, a
// workspace and a user's language stored.
Store& StoreOf(Engine e) {
  static std::map<Engine, Store> stores;
  auto it = stores.find(e);
  if (it != stores.end()) return it->second;
  Store& s = stores[e];
  auto tdb = testsupport::TestDatabase::CreateMigrated(e);
  if (!tdb) Die("create database", tdb.error());
  s.tdb.emplace(std::move(*tdb));
  auto handle = db::New(s.tdb->Config(), false);
  if (!handle) Die("open database", handle.error());
  s.db = *handle;
  s.roles = std::make_shared<repository::RoleDBRepository>(s.db);
  s.folders = std::make_shared<repository::FolderDBRepository>(s.db);
  s.infos = std::make_shared<repository::UserInfoDBRepository>(s.db);
  const Context ctx = Context::Background();
  domain::Role role;
  role.Name = "bench-role";
  role.Type = "custom";
  role.AuthScope = "platform";
  if (auto r = s.roles->CreateRole(ctx, role); !r) Die("create role", r.error());
  domain::Folder ws;
  ws.IsWorkspace = 1;
  ws.Alias = "bench-ws";
  auto made = s.folders->Create(ctx, ws, 1);
  if (!made) Die("create workspace", made.error());
  s.workspace = made->Id;
  domain::UserInfo info;
  info.ID = "bench-user";
  info.Locale = "en";
  if (auto r = s.infos->CreateUserInfo(ctx, info); !r) Die("create user info", r.error());
  return s;
}

Engine EngineOf(const benchmark::State& state) { return state.range(0) == 0 ? Engine::kMysql : Engine::kPostgres; }

void BM_RoleByName(benchmark::State& state) {
  Store& s = StoreOf(EngineOf(state));
  const Context ctx = Context::Background();
  domain::Role key;
  key.Name = "zz";  // a free name: the check-role-name answer "false"
  for (auto _ : state) {
    auto got = s.roles->GetRole(ctx, key);
    if (got || !got.error().Is(domain::ErrRoleRecordNotFound())) state.SkipWithError("unexpected answer");
  }
}

void BM_ListRoles(benchmark::State& state) {
  Store& s = StoreOf(EngineOf(state));
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto page = s.roles->ListRoles(ctx, "", "", "", 1, 10);
    if (!page || page->Roles.empty()) state.SkipWithError("no roles");
  }
}

void BM_WorkspaceById(benchmark::State& state) {
  Store& s = StoreOf(EngineOf(state));
  const Context ctx = Context::Background();
  domain::Folder key;
  key.Id = s.workspace;
  key.IsWorkspace = 1;
  for (auto _ : state) {
    auto got = s.folders->Find(ctx, key);
    if (!got) state.SkipWithError(got.error().text().c_str());
  }
}

void BM_UserInfo(benchmark::State& state) {
  Store& s = StoreOf(EngineOf(state));
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto got = s.infos->GetUserInfo(ctx, "bench-user");
    if (!got) state.SkipWithError(got.error().text().c_str());
  }
}

BENCHMARK(BM_RoleByName)->Arg(0)->Arg(1)->ArgName("engine");
BENCHMARK(BM_ListRoles)->Arg(0)->Arg(1)->ArgName("engine");
BENCHMARK(BM_WorkspaceById)->Arg(0)->Arg(1)->ArgName("engine");
BENCHMARK(BM_UserInfo)->Arg(0)->Arg(1)->ArgName("engine");

}  // namespace
}  // namespace orvane::bench_db_read
