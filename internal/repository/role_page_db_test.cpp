// The role listing's pages read in the store, on both engines: for every
// filter and page they equal a reference that reads every matching row and
// sorts and cuts in memory (system roles first in their fixed order, then
// custom roles newest first), ties and rows without a time included; and
// roles created and deleted while pages are read leave each answer whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/db/soci_types.h"
#include "internal/repository/like_pattern.h"
#include "internal/repository/role_db.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace role_page_test {

struct Filter {
  std::string type, scope, search;
};

domain::Role NewRole(std::string name, std::string type, std::string scope, int64_t createdMs) {
  domain::Role r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.AuthScope = std::move(scope);
  r.Permissions = R"(["orvane.role.get"])";
  r.CreatedAt = types::Time::NewTimeMS(createdMs);
  r.UpdatedAt = r.CreatedAt;
  return r;
}

std::string Describe(const std::vector<domain::Role>& roles) {
  std::string out;
  for (const auto& r : roles) out += r.Name + "/" + std::to_string(r.CreatedAt.UnixMS()) + " ";
  return out;
}

size_t PlaceOf(const std::string& name) {
  const auto& order = domain::kInternalRoleOrder;
  return static_cast<size_t>(std::find(order.begin(), order.end(), name) - order.begin());
}

class RolePageDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    repo_.emplace(db_);
    ASSERT_TRUE(tdb_->Execute("DELETE FROM roles"));
  }

  void Add(const std::string& name, const std::string& type, const std::string& scope, int64_t ms) {
    auto r = repo_->CreateRole(ctx_, NewRole(name, type, scope, ms));
    ASSERT_TRUE(r) << name << ": " << r.error().text();
  }

  // Every matching row in the store's order by time, then the display
  // order applied in memory and the page cut from the whole list.
  domain::RolePage Reference(const Filter& f, int page, int pageSize) {
    std::string where = " WHERE 1 = 1";
    if (!f.type.empty()) where += " AND type = :type";
    if (!f.scope.empty()) where += " AND auth_scope = :scope";
    if (!f.search.empty()) where += " AND name LIKE :search";
    const std::string pattern = ContainsPattern(f.search);
    std::vector<domain::Role> rows;
    auto s = db_->Session(ctx_);
    EXPECT_TRUE(s);
    auto r = s->Run([&](soci::session& sql) {
      domain::Role row;
      std::optional<types::Time> at;
      soci::statement st(sql);
      st.alloc();
      st.prepare("SELECT name, type, created_at FROM roles" + where + " ORDER BY created_at DESC, name");
      if (!f.type.empty()) st.exchange(soci::use(f.type, "type"));
      if (!f.scope.empty()) st.exchange(soci::use(f.scope, "scope"));
      if (!f.search.empty()) st.exchange(soci::use(pattern, "search"));
      st.exchange(soci::into(row.Name));
      st.exchange(soci::into(row.Type));
      st.exchange(soci::into(at));
      st.define_and_bind();
      if (st.execute(true)) {
        do {
          row.CreatedAt = at.value_or(types::Time{});
          rows.push_back(row);
        } while (st.fetch());
      }
    });
    EXPECT_TRUE(r) << r.error().text();
    std::stable_sort(rows.begin(), rows.end(), [](const domain::Role& a, const domain::Role& b) {
      const bool ai = a.Type == domain::kRoleTypeInternal, bi = b.Type == domain::kRoleTypeInternal;
      if (ai != bi) return ai;
      if (ai) return PlaceOf(a.Name) < PlaceOf(b.Name);
      return a.CreatedAt.UnixMS() > b.CreatedAt.UnixMS();
    });
    domain::RolePage out;
    out.Total = static_cast<int64_t>(rows.size());
    out.Roles = roledb::Cut(rows, roledb::PageWindow(page, pageSize));
    return out;
  }

  Context ctx_ = Context::Background();
  std::optional<RoleDBRepository> repo_;
};

TEST_P(RolePageDBTest, PagesEqualTheInMemoryOrderForEveryFilterAndPage) {
  // System roles inserted out of their display order, two unlisted ones
  // of one instant, and custom roles with ties of one millisecond, one
  // without a time, across scopes and with searchable names.
  int64_t ms = 1700000000000;
  std::vector<std::string_view> system(domain::kInternalRoleOrder.begin(), domain::kInternalRoleOrder.end());
  std::rotate(system.begin(), system.begin() + 7, system.end());
  for (auto name : system) {
    const std::string scope = name.starts_with("Folder ") ? "folder" : "platform";
    Add(std::string(name), "internal", scope, ms -= 3000);
  }
  Add("Zeta System Role", "internal", "platform", 1650000000000);
  Add("Beta System Role", "internal", "platform", 1650000000000);
  const char* scopes[] = {"platform", "folder", "workspace"};
  for (int i = 0; i < 30; ++i) {
    const std::string name = (i % 4 == 0 ? "ops_" : "team") + std::to_string(i);
    Add(name, "custom", scopes[i % 3], 1600000000000 + (i / 3) * 1000);  // three per instant
  }
  ASSERT_TRUE(tdb_->Execute("INSERT INTO roles (name, type, auth_scope, created_at) "
                            "VALUES ('timeless', 'custom', 'platform', NULL)"));

  const std::vector<Filter> filters = {
      {},
      {"custom", "", ""},
      {"internal", "", ""},
      {"", "folder", ""},
      {"custom", "platform", ""},
      {"", "", "ops_"},     // "_" matches only itself
      {"", "", "System"},
      {"", "", "nothing matches"},
  };
  // Pages inside the system roles, across the boundary, inside the custom
  // roles, the last short page, beyond the end, size 0, all, odd pairs.
  const std::vector<std::pair<int, int>> pages = {{1, -1}, {1, 10}, {2, 10}, {3, 10}, {5, 10}, {9, 10},
                                                  {1, 14}, {2, 14}, {1, 0},  {3, 0},  {0, 5},  {-1, 5},
                                                  {2, -1}, {1, -4}, {1, 1}, {45, 1}, {4, 7}};
  for (const auto& f : filters) {
    for (auto [page, size] : pages) {
      SCOPED_TRACE("filter " + f.type + "|" + f.scope + "|" + f.search + ", page " + std::to_string(page) +
                   " size " + std::to_string(size));
      const auto want = Reference(f, page, size);
      auto got = repo_->ListRoles(ctx_, f.type, f.scope, f.search, page, size);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Total, want.Total);
      EXPECT_EQ(Describe(got->Roles), Describe(want.Roles));
    }
  }
  auto first = repo_->ListRoles(ctx_, "", "", "", 1, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Total, 45);
  EXPECT_EQ(first->Roles.front().Name, "Admin");
}

// A writer adds custom roles (each the newest) and deletes them again while
// pages are read: every answer is one moment's, its rows the window of its
// own total, each role once, system roles first.
TEST_P(RolePageDBTest, RolesCreatedAndDeletedWhilePagingLeaveEachAnswerWhole) {
  for (auto name : domain::kInternalRoleOrder) Add(std::string(name), "internal", "platform", 1700000000000);
  for (int i = 0; i < 20; ++i) Add("base" + std::to_string(i), "custom", "platform", 1600000000000 + i * 1000);

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    auto db = db_;
    RoleDBRepository repo(db);
    const auto ctx = Context::Background();
    for (int i = 0; !stop.load(); ++i) {
      const std::string name = "churn" + std::to_string(i % 8);
      if (i % 16 < 8) {
        if (repo.CreateRole(ctx, NewRole(name, "custom", "platform", 1800000000000 + i))) writes.fetch_add(1);
      } else if (repo.DeleteRole(ctx, name)) {
        writes.fetch_add(1);
      }
    }
  });
  const std::vector<std::pair<int, int>> pages = {{1, 10}, {2, 10}, {3, 10}, {4, 10}, {1, -1}};
  for (int round = 0; round < 60; ++round) {
    for (auto [page, size] : pages) {
      auto got = repo_->ListRoles(ctx_, "", "", "", page, size);
      ASSERT_TRUE(got) << got.error().text();
      const int64_t offset = size < 0 ? 0 : int64_t{size} * (page - 1);
      const int64_t expected = size < 0 ? got->Total : std::clamp<int64_t>(got->Total - offset, 0, size);
      EXPECT_EQ(static_cast<int64_t>(got->Roles.size()), expected)
          << "page " << page << " size " << size << " total " << got->Total << ": " << Describe(got->Roles);
      std::set<std::string> names;
      for (const auto& r : got->Roles) EXPECT_TRUE(names.insert(r.Name).second) << r.Name << " twice";
      for (size_t i = 1; i < got->Roles.size(); ++i) {
        const bool prev = got->Roles[i - 1].Type == domain::kRoleTypeInternal;
        const bool cur = got->Roles[i].Type == domain::kRoleTypeInternal;
        EXPECT_FALSE(cur && !prev) << "a system role after a custom one";
      }
      if (page == 2 && size == 10 && got->Roles.size() == 10u) {
        // Twelve system roles: page 2 starts with the last two of them.
        EXPECT_EQ(got->Roles[0].Name, "Folder Viewer");
        EXPECT_EQ(got->Roles[1].Name, "Tamsu Owner");
      }
    }
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(writes.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, RolePageDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace role_page_test
}  // namespace orvane::repository
