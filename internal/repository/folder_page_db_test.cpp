// Pages of a set of node ids the caller already holds (the authorizer's
// visible set) on both engines: the same rows, order and totals as the
// listing that counts and pages the whole id list in the store, for the sets
// the usual callers hold, while only the page's rows are read.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/infra/db/soci_types.h"
#include "internal/repository/folder_db.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace folder_page_test {

using domain::Folder;
using domain::FolderPage;

std::string Describe(const FolderPage& p) {
  std::string out = "total " + std::to_string(p.Total) + ":";
  for (const auto& f : p.Folders) {
    out += " " + std::to_string(f.Id) + "/" + f.Alias + "/" + std::to_string(f.IsWorkspace) + "/" +
           std::to_string(f.CreatedAt.UnixMS()) + "/" + std::to_string(f.UpdatedAt.UnixMS());
  }
  return out;
}

class FolderPageDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    repo_.emplace(db_);
    // root (1) -> a -> a1, root -> b; workspaces at every level, one of
    // them deleted so that the ids have a gap.
    a_ = Make("a", 1, 0);
    b_ = Make("b", 1, 0);
    a1_ = Make("a1", a_, 0);
    for (int i = 0; i < 3; ++i) Make("root-ws" + std::to_string(i), 1, 1);
    for (int i = 0; i < 4; ++i) Make("a-ws" + std::to_string(i), a_, 1);
    const int64_t gone = Make("a1-gone", a1_, 1);
    for (int i = 0; i < 4; ++i) Make("a1-ws" + std::to_string(i), a1_, 1);
    for (int i = 0; i < 3; ++i) Make("b-ws" + std::to_string(i), b_, 1);
    ASSERT_TRUE(repo_->Delete(ctx_, Folder{.Id = gone, .IsWorkspace = 1}));
  }

  int64_t Make(const std::string& alias, int64_t parent, int32_t isWorkspace) {
    auto r = repo_->Create(ctx_, Folder{.IsWorkspace = isWorkspace, .Alias = alias}, parent);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Id : 0;
  }

  // The nodes of a kind at or below a node, ascending: what a folder role
  // bound there lets its holder see.
  std::vector<int64_t> Below(int64_t node, int32_t isWorkspace) {
    std::vector<long long> ids(1000);
    auto s = db_->Session(ctx_);
    EXPECT_TRUE(s);
    auto r = s->Run([&](soci::session& sql) {
      sql << "SELECT folders.id FROM folder_tree JOIN folders ON folders.id = folder_tree.descendant_id "
             "WHERE folder_tree.ancestor_id = :node AND folders.is_workspace = :kind ORDER BY folders.id",
          soci::use(static_cast<long long>(node)), soci::use(isWorkspace), soci::into(ids);
    });
    EXPECT_TRUE(r) << r.error().text();
    return std::vector<int64_t>(ids.begin(), ids.end());
  }

  Context ctx_ = Context::Background();
  std::optional<FolderDBRepository> repo_;
  int64_t a_ = 0, b_ = 0, a1_ = 0;
};

TEST_P(FolderPageDBTest, PagesOfAHeldSetEqualTheStoreCountedListing) {
  const std::vector<int64_t> allWorkspaces = Below(1, 1);
  ASSERT_EQ(allWorkspaces.size(), 14u);
  // Workspace roles only: a few workspaces here and there.
  const std::vector<int64_t> scattered = {allWorkspaces[1], allWorkspaces[6], allWorkspaces[13]};
  struct Set {
    std::string caller;
    int32_t kind;
    std::vector<int64_t> ids;
  };
  const std::vector<Set> sets = {
      {"folder viewer of the root, workspaces", 1, allWorkspaces},
      {"folder viewer of a subfolder, workspaces", 1, Below(a_, 1)},
      {"folder viewer of a leaf folder, workspaces", 1, Below(a1_, 1)},
      {"workspace roles only", 1, scattered},
      {"folder viewer of the root, folders", 0, Below(1, 0)},
      {"folder viewer of a subfolder, folders", 0, Below(a_, 0)},
      {"one folder", 0, {b_}},
  };
  // Every page of the paging rule: whole list, full, short and empty pages,
  // size 0, and the odd pairs the store reads as "from the start".
  const std::vector<std::pair<int, int>> pages = {{1, -1}, {1, 10}, {2, 10}, {3, 10}, {1, 3}, {2, 3},
                                                  {5, 3},  {40, 3}, {1, 0},  {2, 0},  {0, 5}, {-2, 5},
                                                  {2, -1}, {1, -7}, {1, 1000}};
  for (const auto& set : sets) {
    for (auto [page, size] : pages) {
      SCOPED_TRACE(set.caller + ", page " + std::to_string(page) + " size " + std::to_string(size));
      auto want = repo_->ListByIds(ctx_, set.ids, page, size, set.kind);
      ASSERT_TRUE(want) << want.error().text();
      const auto before = db_->Counts();
      auto got = repo_->ListPageOfIds(ctx_, set.ids, page, size, set.kind);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(Describe(*got), Describe(*want));
      // The page's rows are one statement; no count is run, and an empty
      // page reads nothing.
      EXPECT_EQ((db_->Counts() - before).statements, got->Folders.empty() ? 0 : 1);
    }
  }

  // The administrator's listing pages the whole table; the set of every
  // workspace gives the same pages.
  for (auto [page, size] : std::vector<std::pair<int, int>>{{1, -1}, {1, 10}, {2, 10}, {3, 10}}) {
    auto admin = repo_->List(ctx_, page, size, Folder{.IsWorkspace = 1});
    ASSERT_TRUE(admin) << admin.error().text();
    auto held = repo_->ListPageOfIds(ctx_, allWorkspaces, page, size, 1);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(Describe(*held), Describe(*admin)) << page << "/" << size;
  }

  auto none = repo_->ListPageOfIds(ctx_, {}, 1, -1, 1);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Folders.empty());
}

// The set is the caller's view at one moment: when the store changes after
// it was taken, the total and the page still come from that one set, so
// that pages of one total neither repeat nor skip a node of the set.
TEST_P(FolderPageDBTest, TotalAndPageComeFromTheHeldSetWhenTheStoreMovesOn) {
  const std::vector<int64_t> held = Below(1, 1);
  ASSERT_EQ(held.size(), 14u);
  // After the set was taken: a workspace of page 1 is deleted and a new one
  // is made.
  ASSERT_TRUE(repo_->Delete(ctx_, Folder{.Id = held[2], .IsWorkspace = 1}));
  const int64_t added = Make("late", b_, 1);

  std::vector<int64_t> seen;
  for (int page = 1; page <= 3; ++page) {
    auto got = repo_->ListPageOfIds(ctx_, held, page, 5, 1);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Total, 14) << "page " << page;
    for (const auto& f : got->Folders) seen.push_back(f.Id);
  }
  std::vector<int64_t> want = held;
  want.erase(want.begin() + 2);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).count(added), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, FolderPageDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace folder_page_test
}  // namespace orvane::repository
