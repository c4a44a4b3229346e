// WorkspaceResourceDBRepository against real PostgreSQL and MariaDB.
#include "internal/repository/workspace_resource_db.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/infra/db/db.h"
#include "pkg/base/gofmt.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::WorkspaceResource;
using testsupport::Engine;
using testsupport::TestDatabase;

// Leaves Id and both times at zero, so saving the result takes the insert path and gets fresh
// times. The product is the same for each binding; tests that need another one set it themselves.
WorkspaceResource Binding(std::string name, int64_t workspace, std::string type, std::string scope = "",
                          std::string quota = "") {
  WorkspaceResource w;
  w.ResourceName = std::move(name);
  w.WorkspaceId = workspace;
  w.ResourceType = std::move(type);
  w.QProduct = "kubernetes";
  w.ResourceScope = std::move(scope);
  w.QuotaHard = std::move(quota);
  return w;
}

// Keeps the order of the rows, so comparing with an expected vector also checks that the store
// sorts by id.
std::vector<std::string> ResourceNames(const std::vector<WorkspaceResource>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ResourceName);
  return out;
}

// The counterpart of ResourceNames for tests in which the rows share a name and differ by type.
std::vector<std::string> Types(const std::vector<WorkspaceResource>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ResourceType);
  return out;
}

// Each TEST_P below runs once per database engine, chosen by the test parameter. The store under
// test works on db_, while tdb_ runs plain SQL beside it, so that results can be checked without
// trusting the code being tested.
class WorkspaceResourceDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the next line would use a database that was not set up.
    if (HasFatalFailure()) return;
    // The repository needs db_, which is ready only after the base SetUp; the optional lets it be
    // built this late.
    repo_.emplace(db_);
  }

  // Saves a binding and returns it with its id.
  WorkspaceResource Save(WorkspaceResource w) {
    // w is this helper's own copy, and the store writes the id, times and default quota into it. A
    // failed save is reported but doesn't stop the test.
    auto r = repo_->Save(ctx_, w);
    EXPECT_TRUE(r) << r.error().text();
    return w;
  }

  std::string Query(const std::string& sql) {
    auto r = tdb_->QueryText(sql);
    EXPECT_TRUE(r) << r.error().text();
    // After a failure the text is empty and the test goes on, so callers compare against text that
    // an error can't produce.
    return r ? *r : std::string();
  }

  // Counts the rows of the whole table over all workspaces. If the query failed, stoll throws on
  // the empty text rather than giving a wrong count.
  int64_t CountAll() { return std::stoll(Query("SELECT COUNT(*) FROM workspaces_resources")); }

  bool IsMysql() const { return GetParam() == Engine::kMysql; }

  Context ctx_ = Context::Background();
  // Used through -> without a check, which holds because a test body doesn't run when SetUp failed
  // fatally.
  std::optional<WorkspaceResourceDBRepository> repo_;
};

// Follows one row through the insert and both forms of the update: the one that writes created_at
// and the one that leaves it alone.
TEST_P(WorkspaceResourceDBTest, SaveInsertsThenUpdatesAndFindReadsEveryColumnBack) {
  WorkspaceResource w = Binding("c1", 3, "cluster");
  ASSERT_TRUE(repo_->Save(ctx_, w));
  EXPECT_GT(w.Id, 0);
  // An insert without quota stores "{}" and tells the caller so.
  EXPECT_EQ(w.QuotaHard, "{}");
  EXPECT_FALSE(w.CreatedAt.IsZero());
  // Equal because the insert reads the clock once for both columns.
  EXPECT_EQ(w.CreatedAt, w.UpdatedAt);
  // Plain SQL shows that "{}" is in the table itself and not just filled into the caller's record.
  EXPECT_EQ(Query(gofmt::Sprintf("SELECT quota_hard FROM workspaces_resources WHERE id = %d", w.Id)), "{}");

  WorkspaceResource byId;
  byId.Id = w.Id;
  auto found = repo_->Find(ctx_, byId);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->ResourceName, "c1");
  EXPECT_EQ(found->WorkspaceId, 3);
  EXPECT_EQ(found->ResourceType, "cluster");
  EXPECT_EQ(found->QProduct, "kubernetes");
  EXPECT_EQ(found->ResourceScope, "");
  EXPECT_EQ(found->QuotaHard, "{}");
  EXPECT_EQ(found->CreatedAt, w.CreatedAt);
  EXPECT_EQ(found->UpdatedAt, w.UpdatedAt);

  // An update writes every column of the row; the id stays.
  WorkspaceResource changed = *found;
  // The copy comes from Find and so carries a creation time, which selects the update that writes
  // created_at as well.
  changed.ResourceType = "shared-cluster";
  changed.WorkspaceId = 4;
  changed.QuotaHard = R"({"limits.cpu":"2"})";
  ASSERT_TRUE(repo_->Save(ctx_, changed));
  EXPECT_EQ(changed.Id, w.Id);
  // Not strictly greater, because both saves may fall in the same millisecond.
  EXPECT_GE(changed.UpdatedAt, w.UpdatedAt);
  found = repo_->Find(ctx_, byId);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ResourceType, "shared-cluster");
  EXPECT_EQ(found->WorkspaceId, 4);
  EXPECT_EQ(found->QuotaHard, R"({"limits.cpu":"2"})");
  EXPECT_EQ(found->CreatedAt, w.CreatedAt);
  EXPECT_EQ(found->UpdatedAt, changed.UpdatedAt);
  // Still one row: a nonzero id updated the row instead of adding another.
  EXPECT_EQ(CountAll(), 1);

  // A record built by hand, with the id but no times and no quota, neither
  // wipes the creation time nor stores an empty quota.
  WorkspaceResource rebuilt = Binding("c1", 4, "shared-cluster");
  // With an id but a zero CreatedAt, Save takes the statement that leaves created_at out; the
  // comparison with w.CreatedAt below would fail otherwise.
  rebuilt.Id = w.Id;
  ASSERT_TRUE(repo_->Save(ctx_, rebuilt));
  EXPECT_EQ(rebuilt.QuotaHard, "{}");
  found = repo_->Find(ctx_, byId);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->CreatedAt, w.CreatedAt);
  EXPECT_EQ(found->QuotaHard, "{}");
}

// Shows which fields of the example become conditions and that the smallest id wins among several
// matches. The order of the saves matters, since a, b and dup get rising ids.
TEST_P(WorkspaceResourceDBTest, FindMatchesTheExampleAndReportsMissingRows) {
  WorkspaceResource a = Save(Binding("ns1", 3, "fentilor-namespace", "c1"));
  WorkspaceResource b = Save(Binding("ns1", 4, "fentilor-namespace", "c1"));
  // A binding of a type that is not exclusive may be stored twice.
  WorkspaceResource dup = Save(Binding("ns1", 4, "fentilor-namespace", "c1"));
  EXPECT_NE(dup.Id, b.Id);
  // A row written around the store, with NULL quota and times.
  ASSERT_TRUE(tdb_->Execute(
      "INSERT INTO workspaces_resources (resource_name, workspace_id, resource_type, qproduct, resource_scope) "
      "VALUES ('bare', 9, 'mesh', 'istio', '')"));

  // An id of 0 can stand for "not found" because a stored row has a positive id.
  struct Case {
    const char* what;
    WorkspaceResource example;
    int64_t want_id;  // 0: not found
  };
  WorkspaceResource byWorkspace;
  // Matches b and dup, and b was saved first.
  byWorkspace.WorkspaceId = 4;
  WorkspaceResource byScopeAndName;
  byScopeAndName.ResourceScope = "c1";
  byScopeAndName.ResourceName = "ns1";
  WorkspaceResource byQuotaAndTime;
  // The bindings were saved without a quota, so the stored text to search for is the default "{}".
  byQuotaAndTime.QuotaHard = "{}";
  byQuotaAndTime.CreatedAt = b.CreatedAt;
  // All three rows may share one creation time when saved within a millisecond, so the workspace
  // is needed to rule out a. If dup has the same time as b, the smaller id decides.
  byQuotaAndTime.WorkspaceId = 4;
  // Differs from row a in the scope alone, which shows that the conditions are joined with AND.
  WorkspaceResource noMatch = Binding("ns1", 3, "fentilor-namespace", "c2");
  WorkspaceResource wrongProduct;
  wrongProduct.ResourceName = "ns1";
  // The name belongs to the first three rows and this product to the row named 'bare', so no
  // single row meets both conditions.
  wrongProduct.QProduct = "istio";
  const std::vector<Case> cases{
      {"every field zero: the first row", WorkspaceResource{}, a.Id},
      {"workspace: the smaller of two ids", byWorkspace, b.Id},
      {"scope and name over two workspaces", byScopeAndName, a.Id},
      {"quota text, creation time and workspace", byQuotaAndTime, b.Id},
      {"one field differs", noMatch, 0},
      {"product differs", wrongProduct, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = repo_->Find(ctx_, c.example);
    if (c.want_id == 0) {
      // ASSERT and not EXPECT, because reading the error of a successful result makes no sense.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(domain::ErrWorkspaceResourceRecordNotFound()));
      EXPECT_EQ(r.error().text(), "record not found");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Id, c.want_id);
    }
  }

  WorkspaceResource bare;
  bare.ResourceName = "bare";
  auto r = repo_->Find(ctx_, bare);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->QProduct, "istio");
  // NULL columns come back as an empty text and zero times, not as an error and not as the "{}"
  // that Save would have stored.
  EXPECT_EQ(r->QuotaHard, "");
  EXPECT_TRUE(r->CreatedAt.IsZero());
  EXPECT_TRUE(r->UpdatedAt.IsZero());
}

// The row with the smallest id has the right name but the wrong type, so passing needs both the
// type filter and the order by id.
TEST_P(WorkspaceResourceDBTest, FindClusterTakesTheSmallestIdOfClusterOrSharedCluster) {
  Save(Binding("c1", 3, "cluster-namespace", "c0"));  // same name, not a cluster type
  WorkspaceResource shared = Save(Binding("c1", 4, "shared-cluster"));
  Save(Binding("c1", 3, "cluster"));
  Save(Binding("c1", 5, "shared-cluster"));
  Save(Binding("c2", 3, "cluster"));

  auto r = repo_->FindCluster(ctx_, "c1");
  ASSERT_TRUE(r) << r.error().text();
  // Three rows match: the shared cluster of workspace 4, the cluster of workspace 3 and the shared
  // cluster of workspace 5. The first one saved wins, whatever its type or workspace number.
  EXPECT_EQ(r->Id, shared.Id);
  EXPECT_EQ(r->WorkspaceId, 4);

  // "c0" occurs in the table as a scope but not as a name, so a search that looked at the scope
  // would wrongly find a row.
  auto none = repo_->FindCluster(ctx_, "c0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(domain::ErrWorkspaceResourceRecordNotFound()));
  EXPECT_EQ(none.error().text(), "record not found");
}

// The two rows are alike in everything but the id and times, so a delete that went by name, type
// and scope would remove both.
TEST_P(WorkspaceResourceDBTest, DeleteRemovesOneRowByIdAndRefusesABindingWithoutId) {
  WorkspaceResource a = Save(Binding("ns1", 3, "fentilor-namespace", "c1"));
  WorkspaceResource b = Save(Binding("ns1", 3, "fentilor-namespace", "c1"));

  // Without an id nothing goes, whatever else the binding names.
  WorkspaceResource noId = a;
  // The copy still names workspace, type and scope, and is refused all the same.
  noId.Id = 0;
  auto r = repo_->Delete(ctx_, noId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WHERE conditions required");
  EXPECT_TRUE(r.error().Is(domain::ErrWorkspaceResourceMissingCondition()));
  EXPECT_EQ(CountAll(), 2);

  ASSERT_TRUE(repo_->Delete(ctx_, a));
  EXPECT_EQ(CountAll(), 1);
  WorkspaceResource gone;
  gone.Id = a.Id;
  // Finding a fails and finding b succeeds, so exactly the row with the given id went.
  EXPECT_FALSE(repo_->Find(ctx_, gone));
  gone.Id = b.Id;
  EXPECT_TRUE(repo_->Find(ctx_, gone));

  // A row that is not there is no error.
  EXPECT_TRUE(repo_->Delete(ctx_, a));
  EXPECT_EQ(CountAll(), 1);
}

// Seven rows are stored and two triples are deleted. The ns1 triple matches three rows in two
// workspaces, the ns2 triple one, so three rows remain.
TEST_P(WorkspaceResourceDBTest, BatchDeleteRemovesTheTriplesInEveryWorkspace) {
  Save(Binding("ns1", 3, "fentilor-namespace", "c1"));
  Save(Binding("ns1", 4, "fentilor-namespace", "c1"));
  Save(Binding("ns1", 4, "fentilor-namespace", "c1"));  // a duplicate goes too
  Save(Binding("ns1", 3, "fentilor-namespace", "c2"));  // other scope
  Save(Binding("ns1", 3, "mesh-namespace", "c1"));      // other type
  Save(Binding("ns2", 5, "fentilor-namespace", "c1"));
  Save(Binding("ns3", 5, "fentilor-namespace", "c1"));

  // The empty list succeeds and must not be taken as "no condition", which would empty the table.
  ASSERT_TRUE(repo_->BatchDelete(ctx_, {}));
  EXPECT_EQ(CountAll(), 7);

  // Only name, type and scope of the given bindings count: its workspace
  // and id do not.
  WorkspaceResource ns1 = Binding("ns1", 3, "fentilor-namespace", "c1");
  // No row has this id, so the delete would miss if the id were part of the condition. The
  // workspace 0 of the second binding does the same job for the workspace.
  ns1.Id = 424242;
  auto r = repo_->BatchDelete(ctx_, {ns1, Binding("ns2", 0, "fentilor-namespace", "c1")});
  ASSERT_TRUE(r) << r.error().text();

  // An example without fields and a page size of -1 list the whole table.
  auto left = repo_->List(ctx_, 1, -1, WorkspaceResource{});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Total, 3);
  // A set, because this test is about which rows remain and not about their order.
  std::set<std::string> kept;
  for (const auto& w : left->Resources) kept.insert(w.ResourceName + "/" + w.ResourceType + "/" + w.ResourceScope);
  EXPECT_EQ(kept, (std::set<std::string>{"ns1/fentilor-namespace/c2", "ns1/mesh-namespace/c1",
                                         "ns3/fentilor-namespace/c1"}));
}

// A list longer than one statement takes is deleted in several statements of
// one transaction: all of it, or, when one statement fails, none of it.
TEST_P(WorkspaceResourceDBTest, LongBatchDeleteIsAllOrNothing) {
  // At 1000 triples per statement this makes chunks of 1000, 1000 and 500, so two statements have
  // already succeeded when the third one fails.
  constexpr int kRows = 2500;
  std::string insert =
      "INSERT INTO workspaces_resources (resource_name, workspace_id, resource_type, qproduct, resource_scope, "
      "quota_hard) VALUES ";
  std::vector<WorkspaceResource> all;
  for (int i = 0; i < kRows; ++i) {
    // The last index, 2499, falls in the third chunk; were it in the first, there would be nothing
    // to roll back.
    std::string name = i == kRows - 1 ? "poison" : gofmt::Sprintf("ns%d", i);
    // The rows go in through one plain INSERT, which is much quicker than 2500 saves. They are
    // spread over workspaces 1 to 7, while the bindings passed to BatchDelete name workspace 0.
    insert += gofmt::Sprintf("%s('%s', %d, 'cluster-namespace', 'kubernetes', 'c1', '{}')", i == 0 ? "" : ", ", name,
                             1 + i % 7);
    all.push_back(Binding(name, 0, "cluster-namespace", "c1"));
  }
  ASSERT_TRUE(tdb_->Execute(insert));
  // A row outside the list, which has to survive both the failed and the successful delete.
  ASSERT_TRUE(tdb_->Execute("INSERT INTO workspaces_resources (resource_name, workspace_id, resource_type) "
                            "VALUES ('other', 1, 'cluster')"));

  // The last triple, in the last statement, is refused by a trigger.
  if (IsMysql()) {
    // MariaDB raises the error from inside the trigger body; no separate function is needed as on
    // PostgreSQL.
    ASSERT_TRUE(tdb_->Execute(
        "CREATE TRIGGER refuse_poison BEFORE DELETE ON workspaces_resources FOR EACH ROW "
        "IF OLD.resource_name = 'poison' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'poison refused'; END IF"));
  } else {
    // RETURN OLD lets the other rows be deleted: a BEFORE DELETE trigger that returns NULL would
    // skip them silently instead.
    ASSERT_TRUE(tdb_->Execute(
        "CREATE FUNCTION refuse_poison() RETURNS trigger AS $$ BEGIN IF OLD.resource_name = 'poison' THEN "
        "RAISE EXCEPTION 'poison refused'; END IF; RETURN OLD; END; $$ LANGUAGE plpgsql"));
    ASSERT_TRUE(tdb_->Execute("CREATE TRIGGER refuse_poison BEFORE DELETE ON workspaces_resources FOR EACH ROW "
                              "EXECUTE FUNCTION refuse_poison()"));
  }
  auto r = repo_->BatchDelete(ctx_, all);
  ASSERT_FALSE(r);
  // Checks that the error of the DELETE comes back and isn't replaced by one from the rollback.
  EXPECT_NE(r.error().text().find("poison refused"), std::string::npos) << r.error().text();
  // 2501 rows: the 2000 deleted by the first two statements are back as well.
  EXPECT_EQ(CountAll(), kRows + 1);

  // PostgreSQL wants the table named when a trigger is dropped, MariaDB takes the trigger's name
  // alone.
  ASSERT_TRUE(tdb_->Execute("DROP TRIGGER refuse_poison" + std::string(IsMysql() ? "" : " ON workspaces_resources")));
  r = repo_->BatchDelete(ctx_, all);
  ASSERT_TRUE(r) << r.error().text();
  // The same list now goes completely, and just the row 'other' is left.
  EXPECT_EQ(CountAll(), 1);
  // The connection is back in a usable state for the next caller.
  EXPECT_TRUE(repo_->FindCluster(ctx_, "other"));
}

// Stores one binding of each of nine types in workspace 5 and checks which of them the exclusive
// listing shows, then combines name and type filters.
TEST_P(WorkspaceResourceDBTest, ExclusiveListingLeavesOutSharedAndInternalTypes) {
  for (const char* type : {"cluster", "cluster-namespace", "mesh", "mesh-namespace", "fentilor", "shared-cluster",
                           "registry", "dravinel-registry", "dravinel-project"}) {
    Save(Binding(std::string("r-") + type, 5, type));
  }
  // These two names differ in case alone, to show how each engine compares text in a LIKE.
  Save(Binding("xaby", 5, "cluster-namespace", "c1"));
  Save(Binding("XABY", 5, "mesh-namespace", "m1"));
  Save(Binding("other-ws", 6, "cluster"));

  auto all = repo_->ListExclusiveResourcesByWorkspaceId(ctx_, 1, -1, 5, "", "");
  ASSERT_TRUE(all) << all.error().text();
  // Nine bindings less the shared cluster and the three internal types leave five; "xaby" and
  // "XABY" make seven. The row of workspace 6 stays out.
  EXPECT_EQ(all->Total, 7);
  EXPECT_EQ(Types(all->Resources), (std::vector<std::string>{"cluster", "cluster-namespace", "mesh", "mesh-namespace",
                                                             "fentilor", "cluster-namespace", "mesh-namespace"}));

  // A shared type is an error, in contrast to the internal type "registry" below, which gives an
  // empty page.
  auto refused = repo_->ListExclusiveResourcesByWorkspaceId(ctx_, 1, -1, 5, "", "shared-cluster");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not matched exclusive resource type");
  EXPECT_TRUE(refused.error().Is(domain::ErrNotMatchedExclusiveResourceType()));

  struct Case {
    const char* name;
    const char* type;
    std::vector<std::string> want;
  };
  // A search for "ab" finds "XABY" on MariaDB, whose collation ignores case, but not on
  // PostgreSQL, where LIKE is case-sensitive. The name filter matches anywhere in the text, so
  // "cluster" finds "r-cluster" and "r-cluster-namespace".
  const std::vector<Case> cases{
      {"", "mesh", {"r-mesh"}},
      {"", "registry", {}},  // an internal type never shows
      {"", "cluster-namespace", {"r-cluster-namespace", "xaby"}},
      {"ab", "cluster-namespace", {"xaby"}},
      {"ab", "", IsMysql() ? std::vector<std::string>{"xaby", "XABY"} : std::vector<std::string>{"xaby"}},
      {"cluster", "", {"r-cluster", "r-cluster-namespace"}},  // not the shared cluster
      {"zzz", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.type);
    auto r = repo_->ListExclusiveResourcesByWorkspaceId(ctx_, 1, -1, 5, c.name, c.type);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ResourceNames(r->Resources), c.want);
    // No page limit is set, so the total must equal the number of rows returned.
    EXPECT_EQ(r->Total, static_cast<int64_t>(c.want.size()));
  }
}

// Workspace 5 gets three shared clusters and one plain cluster, and workspace 6 a shared cluster
// with a name used before, so both the type and the workspace condition are needed for the right
// answer.
TEST_P(WorkspaceResourceDBTest, SharedListingHoldsOnlyTheWorkspacesSharedClusters) {
  Save(Binding("gpu-a", 5, "shared-cluster", "", R"({"limits.cpu":"4"})"));
  Save(Binding("gpu-b", 5, "shared-cluster"));
  Save(Binding("cpu-a", 5, "shared-cluster"));
  Save(Binding("gpu-c", 5, "cluster"));
  Save(Binding("gpu-a", 6, "shared-cluster"));

  auto r = repo_->ListSharedResourcesByWorkspaceId(ctx_, 1, -1, 5, "");
  ASSERT_TRUE(r) << r.error().text();
  // The order is that of the saves, not of the alphabet, which would put "cpu-a" first.
  EXPECT_EQ(ResourceNames(r->Resources), (std::vector<std::string>{"gpu-a", "gpu-b", "cpu-a"}));
  EXPECT_EQ(r->Total, 3);
  EXPECT_EQ(r->Resources[0].QuotaHard, R"({"limits.cpu":"4"})");

  // Two shared clusters of the workspace contain "gpu", since gpu-c has another type. With one row
  // per page the first is returned, while the total stays 2.
  r = repo_->ListSharedResourcesByWorkspaceId(ctx_, 1, 1, 5, "gpu");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ResourceNames(r->Resources), (std::vector<std::string>{"gpu-a"}));
  EXPECT_EQ(r->Total, 2);

  // A workspace without bindings gives an empty page and a zero total, not an error.
  r = repo_->ListSharedResourcesByWorkspaceId(ctx_, 1, -1, 7, "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Resources.empty());
  EXPECT_EQ(r->Total, 0);
}

TEST_P(WorkspaceResourceDBTest, PagingCutsAfterCountingEveryMatchingRow) {
  // The two-digit names rise with the id, so a page can be checked by its first and last name.
  for (int i = 1; i <= 25; ++i) Save(Binding(gofmt::Sprintf("ns%02d", i), 9, "cluster-namespace", "c1"));
  // A row of another workspace, saved last; it would raise the total to 26 if the filter were
  // missing from the count.
  Save(Binding("elsewhere", 8, "cluster-namespace", "c1"));
  WorkspaceResource example;
  example.WorkspaceId = 9;

  struct Case {
    // first is 0 where no row is expected; it isn't looked at then.
    int page, size;
    int first, count;  // first name number and number of rows
  };
  // A page starts after (page - 1) * size rows: page 3 of size 10 skips 20 and holds rows 21 to
  // 25, and page 4 skips 30 and is empty. Page 0 would skip -10 rows, which counts as none.
  const std::vector<Case> cases{
      {1, -1, 1, 25},  // everything
      {1, 10, 1, 10},  {2, 10, 11, 10}, {3, 10, 21, 5}, {4, 10, 0, 0},
      {1, 0, 0, 0},    // a page of nothing
      {2, -1, 1, 25},  // no limit, and a negative offset skips nothing
      {0, 10, 1, 10},  // page 0 starts at the beginning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(gofmt::Sprintf("page %d size %d", c.page, c.size));
    auto r = repo_->List(ctx_, c.page, c.size, example);
    ASSERT_TRUE(r) << r.error().text();
    // The total is the same in each case, also for a page that has no rows.
    EXPECT_EQ(r->Total, 25);
    // Stops the test on a wrong size, because front() and back() below rely on it.
    ASSERT_EQ(r->Resources.size(), static_cast<size_t>(c.count));
    // front() and back() of an empty vector are undefined, so empty pages are checked by size
    // alone.
    if (c.count > 0) {
      EXPECT_EQ(r->Resources.front().ResourceName, gofmt::Sprintf("ns%02d", c.first));
      // Page 2 of size 10 starts at 11 and has 10 rows, so its last name is number 11 + 10 - 1 =
      // 20, "ns20".
      EXPECT_EQ(r->Resources.back().ResourceName, gofmt::Sprintf("ns%02d", c.first + c.count - 1));
    }
  }

  // The workspace listings page the same way.
  auto ex = repo_->ListExclusiveResourcesByWorkspaceId(ctx_, 3, 10, 9, "", "");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Total, 25);
  // The third page of ten starts at row 21, as in the table of cases above.
  EXPECT_EQ(ResourceNames(ex->Resources).front(), "ns21");
  EXPECT_EQ(ex->Resources.size(), 5u);
}

TEST_P(WorkspaceResourceDBTest, CountByWorkspace) {
  Save(Binding("a", 3, "cluster"));
  // An internal type counts too: the count has no type condition, unlike the exclusive listing.
  Save(Binding("b", 3, "registry"));
  Save(Binding("c", 4, "cluster"));
  EXPECT_EQ(repo_->GetResourcesCountByWorkspaceId(ctx_, 3).value_or(-1), 2);
  // value_or(-1) keeps an error apart from a real count of zero.
  EXPECT_EQ(repo_->GetResourcesCountByWorkspaceId(ctx_, 5).value_or(-1), 0);
  // No workspace id: no condition.
  EXPECT_EQ(repo_->GetResourcesCountByWorkspaceId(ctx_, 0).value_or(-1), 3);
}

// The name "c1" is given to rows of six types in six workspaces, and also serves as the scope of
// others, so each listing has to pick by the right column and type.
TEST_P(WorkspaceResourceDBTest, ScopeListingsSpanEveryWorkspace) {
  Save(Binding("c1", 1, "cluster"));
  Save(Binding("c1", 2, "shared-cluster"));
  Save(Binding("c1", 3, "mesh"));
  Save(Binding("c1", 4, "fentilor"));
  Save(Binding("c1", 5, "cluster-namespace", "c0"));  // a sub-resource of that name
  Save(Binding("c1", 6, "registry"));
  Save(Binding("c2", 1, "cluster"));
  Save(Binding("ns1", 1, "cluster-namespace", "c1"));
  Save(Binding("ns2", 2, "cluster-namespace", "c1"));
  Save(Binding("mns", 3, "mesh-namespace", "c1"));
  Save(Binding("ns3", 3, "cluster-namespace", "c2"));

  auto top = repo_->ListScopeResources(ctx_, "c1");
  ASSERT_TRUE(top) << top.error().text();
  // The cluster-namespace and the registry named "c1" are left out because their types are not
  // top-level ones. The rest come from four workspaces, in id order.
  EXPECT_EQ(Types(*top), (std::vector<std::string>{"cluster", "shared-cluster", "mesh", "fentilor"}));

  auto subs = repo_->ListScopeSubResources(ctx_, "c1", "cluster-namespace");
  ASSERT_TRUE(subs) << subs.error().text();
  // "mns" has the right scope but another type, and "ns3" the right type but another scope.
  EXPECT_EQ(ResourceNames(*subs), (std::vector<std::string>{"ns1", "ns2"}));

  auto none = repo_->ListScopeResources(ctx_, "missing");
  // A name without bindings is an empty list here, whereas FindCluster reports a missing row as an
  // error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(WorkspaceResourceDBTest, ResourceKindsPerWorkspace) {
  // An empty table gives an empty map, not an error.
  auto empty = repo_->ListWorkspaceResourceKind(ctx_);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  // Workspace 7 covers both ways a kind could be listed twice: two types of one kind, "cluster"
  // and "mesh", and two rows of one type.
  Save(Binding("c1", 7, "cluster"));
  Save(Binding("m1", 7, "mesh"));
  Save(Binding("s1", 7, "shared-cluster"));
  Save(Binding("s2", 7, "shared-cluster"));
  // Saved in an order other than byte order, so the expected list can't come about by following
  // the ids.
  for (const char* type : {"registry", "dravinel-project", "dravinel-registry", "cluster-namespace"}) {
    Save(Binding("r", 8, type));
  }
  Save(Binding("f", 9, "fentilor-namespace"));

  auto kinds = repo_->ListWorkspaceResourceKind(ctx_);
  ASSERT_TRUE(kinds) << kinds.error().text();
  domain::WorkspaceResourceKinds want{
      {7, {"resource_group", "shared_resource"}},
      // types in byte order: cluster-namespace, dravinel-project,
      // dravinel-registry, registry
      {8, {"resource_group", "dravinel_project", "dravinel_registry", "registry"}},
      {9, {"resource_group"}},
  };
  // Compares the order of the names as well, which the sort in the store makes equal on both
  // engines.
  EXPECT_EQ(*kinds, want);
}

TEST_P(WorkspaceResourceDBTest, SetQuotaHardWritesTheListAsJson) {
  WorkspaceResource w = Save(Binding("gpu", 5, "shared-cluster"));
  // The zero id is refused before anything is sent to the database, where no row would match and
  // the call would seem to succeed.
  auto r = repo_->SetQuotaHard(ctx_, 0, types::QuotaList());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WorkspaceResource id cannot be empty");
  EXPECT_TRUE(r.error().Is(domain::ErrWorkspaceResourceIdEmpty()));

  // The keys are given with requests before limits; the stored text below has them the other way
  // round, so the comparison relies on the order in which the list writes its keys.
  auto quota = types::QuotaList::ParseQuota(R"({"requests.memory":"1Gi","limits.cpu":"1500m"})");
  ASSERT_TRUE(quota) << quota.error().text();
  ASSERT_TRUE(repo_->SetQuotaHard(ctx_, w.Id, *quota));

  WorkspaceResource byId;
  byId.Id = w.Id;
  auto found = repo_->Find(ctx_, byId);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->QuotaHard, R"({"limits.cpu":"1500m","requests.memory":"1Gi"})");
  // May be equal, since the save and the update can fall in the same millisecond.
  EXPECT_GE(found->UpdatedAt, w.UpdatedAt);
  EXPECT_EQ(found->CreatedAt, w.CreatedAt);
  // Parsing the stored text again shows that no entry was lost or changed on the way through the
  // database.
  auto back = types::QuotaList::ParseQuota(found->QuotaHard);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToMap(false), quota->ToMap(false));

  // No row with that id: nothing changes, and no error.
  EXPECT_TRUE(repo_->SetQuotaHard(ctx_, w.Id + 100, *quota));
  // The update of a missing id didn't insert a row in its place.
  EXPECT_EQ(CountAll(), 1);
}

// Values travel as bound parameters: quotes and LIKE wildcards in a name are
// data, and a search matches the wildcards only as themselves.
TEST_P(WorkspaceResourceDBTest, TextsAreBoundNeverSpliced) {
  // The name is the five characters a, quote, b, backslash, c: the quote would end a spliced SQL
  // text, and the backslash is an escape character in MariaDB texts and in LIKE patterns.
  WorkspaceResource odd = Save(Binding("a'b\\c", 5, "cluster"));
  Save(Binding("a_bc", 5, "cluster"));
  Save(Binding("plain", 5, "cluster"));

  WorkspaceResource byName;
  byName.ResourceName = "a'b\\c";
  auto found = repo_->Find(ctx_, byName);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->Id, odd.Id);

  // Spliced into the statement, this text would make the condition true for each row. Bound, it is
  // a name fragment that no row contains.
  auto r = repo_->ListExclusiveResourcesByWorkspaceId(ctx_, 1, -1, 5, "' OR '1'='1", "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Resources.empty());

  // "_", "%" and "\" match only themselves.
  r = repo_->ListExclusiveResourcesByWorkspaceId(ctx_, 1, -1, 5, "a_b", "");
  ASSERT_TRUE(r) << r.error().text();
  // An unescaped "_" stands for any one character, so "a_b" would also match the start of the
  // first name, where a quote sits between a and b.
  EXPECT_EQ(ResourceNames(r->Resources), (std::vector<std::string>{"a_bc"}));
  r = repo_->ListExclusiveResourcesByWorkspaceId(ctx_, 1, -1, 5, "a%c", "");
  ASSERT_TRUE(r) << r.error().text();
  // As a wildcard, "%" would match both names that start with a and end with c.
  EXPECT_EQ(r->Total, 0);
  r = repo_->ListExclusiveResourcesByWorkspaceId(ctx_, 1, -1, 5, "b\\c", "");
  ASSERT_TRUE(r) << r.error().text();
  // The backslash must be escaped in the pattern as well, or it would be read as an escape for the
  // c behind it.
  EXPECT_EQ(ResourceNames(r->Resources), (std::vector<std::string>{"a'b\\c"}));

  // The row-value IN list of BatchDelete binds its texts too: exactly the odd row goes, and two
  // remain.
  ASSERT_TRUE(repo_->BatchDelete(ctx_, {Binding("a'b\\c", 0, "cluster")}));
  EXPECT_EQ(CountAll(), 2);
}

// An exclusive binding is one row over all workspaces: a second insert of
// the same (name, type, scope) is refused by the database, whichever way it
// comes; the types that may repeat still do.
TEST_P(WorkspaceResourceDBTest, ExclusiveBindingsAreUniqueOverAllWorkspaces) {
  // first is stored without trouble; second is tried through both Save and SaveGuarded.
  struct Case {
    WorkspaceResource first, second;
    bool refused;
  };
  // The first four pairs repeat name, type and scope of an exclusive type, within one workspace or
  // across two. The fifth differs in scope and is therefore another binding; the last three have
  // types that may repeat.
  const std::vector<Case> cases{
      {Binding("c1", 3, "cluster"), Binding("c1", 4, "cluster"), true},
      {Binding("ns1", 3, "cluster-namespace", "c1"), Binding("ns1", 4, "cluster-namespace", "c1"), true},
      {Binding("m1", 3, "mesh"), Binding("m1", 3, "mesh"), true},
      {Binding("mns1", 3, "mesh-namespace", "m1"), Binding("mns1", 5, "mesh-namespace", "m1"), true},
      {Binding("ns2", 3, "cluster-namespace", "c1"), Binding("ns2", 3, "cluster-namespace", "c2"), false},
      {Binding("s1", 3, "shared-cluster"), Binding("s1", 4, "shared-cluster"), false},
      {Binding("f1", 3, "fentilor"), Binding("f1", 4, "fentilor"), false},
      {Binding("r1", 3, "registry"), Binding("r1", 3, "registry"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second.ResourceName + " " + c.second.ResourceType);
    Save(c.first);
    // Taken after the first binding is stored, so it is the count that a refused second one must
    // leave unchanged.
    const int64_t before = CountAll();
    // Each attempt gets its own copy, because Save writes an id into the record on success.
    WorkspaceResource second = c.second;
    auto saved = repo_->Save(ctx_, second);
    WorkspaceResource guarded = c.second;
    auto viaGuard = repo_->SaveGuarded(ctx_, guarded, [](domain::IWorkspaceResourceReader&) { return Ok(); });
    if (!c.refused) {
      EXPECT_TRUE(saved) << saved.error().text();
      // The guarded insert locks a workspace node; these have none.
      ASSERT_FALSE(viaGuard);
      EXPECT_TRUE(viaGuard.error().Is(domain::ErrWorkspaceResourceNoWorkspace()));
      // One more row, from the plain Save; the guarded call stopped at the lock and wrote nothing.
      EXPECT_EQ(CountAll(), before + 1);
      continue;
    }
    ASSERT_FALSE(saved);
    // The plain Save passes the database error on as it is. Turning it into a domain error is done
    // by SaveGuarded alone.
    EXPECT_TRUE(db::IsUniqueViolationError(saved.error())) << saved.error().text();
    EXPECT_EQ(CountAll(), before);
  }
}

// The guarded writes lock the workspace's node, run the guard inside their
// transaction and write only when it passes.
TEST_P(WorkspaceResourceDBTest, GuardedWritesCheckInsideTheirTransaction) {
  // Node 40 is a workspace and 41 a folder, while 42, used further down, doesn't exist. The two
  // ways for LockWorkspace to refuse are thus both covered.
  ASSERT_TRUE(tdb_->Execute("INSERT INTO folders (id, name, is_workspace, alias) VALUES (40, '', 1, 'ws-40')"));
  ASSERT_TRUE(tdb_->Execute("INSERT INTO folders (id, name, is_workspace, alias) VALUES (41, '', 0, 'folder-41')"));
  WorkspaceResource first = Binding("c1", 40, "cluster");
  // Counts the runs of the guard: once, since nothing here makes the transaction retry.
  int guardRuns = 0;
  auto saved = repo_->SaveGuarded(ctx_, first, [&](domain::IWorkspaceResourceReader& rows) -> Result<void> {
    ++guardRuns;
    // Workspace 0 adds no condition, so the guard looks for the name and type in all workspaces.
    // It runs before the insert and so finds nothing.
    auto none = rows.Find(Binding("c1", 0, "cluster"));
    EXPECT_FALSE(none);
    return Ok();
  });
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(guardRuns, 1);
  EXPECT_GT(first.Id, 0);
  // The default quota and the id reach the caller's record after the transaction has succeeded.
  EXPECT_EQ(first.QuotaHard, "{}");

  // The guard sees the row and refuses: nothing more is written.
  WorkspaceResource second = Binding("c2", 40, "cluster");
  auto refused = repo_->SaveGuarded(ctx_, second, [&](domain::IWorkspaceResourceReader& rows) -> Result<void> {
    // Empty texts add no condition, which leaves the workspace and the product that Binding sets.
    auto all = rows.ListAll(Binding("", 40, "", "", ""));
    if (!all) return Fail(all.error());
    EXPECT_EQ(ResourceNames(*all), (std::vector<std::string>{"c1"}));
    return Fail("refused by the guard");
  });
  ASSERT_FALSE(refused);
  // The guard's own error comes back unchanged, so callers can tell why the write was refused.
  EXPECT_EQ(refused.error().text(), "refused by the guard");
  EXPECT_EQ(CountAll(), 1);

  // A second exclusive binding that the guard missed is refused by the key.
  WorkspaceResource dup = Binding("c1", 40, "cluster");
  // This guard accepts everything and so stands for one that missed the conflict. The insert then
  // meets the unique key, and the error must be the domain's and not the bare database error.
  auto taken = repo_->SaveGuarded(ctx_, dup, [](domain::IWorkspaceResourceReader&) { return Ok(); });
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(domain::ErrWorkspaceResourceExclusiveTaken())) << taken.error().text();
  EXPECT_EQ(CountAll(), 1);

  // The folder and the missing node give the same error, for the insert and for the quota update
  // alike, even though the guard would accept.
  for (int64_t node : {41, 42}) {
    WorkspaceResource w = Binding("x", node, "fentilor");
    auto r = repo_->SaveGuarded(ctx_, w, [](domain::IWorkspaceResourceReader&) { return Ok(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrWorkspaceResourceNoWorkspace())) << r.error().text();
    auto q = repo_->SetQuotaHardGuarded(ctx_, first.Id, node, types::QuotaList(types::QuotaList::Entries{}),
                                        [](domain::IWorkspaceResourceReader&) { return Ok(); });
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().Is(domain::ErrWorkspaceResourceNoWorkspace())) << q.error().text();
  }
  EXPECT_EQ(CountAll(), 1);

  auto quota = types::QuotaList::ParseQuota(R"({"requests.cpu":"2"})");
  ASSERT_TRUE(quota);
  auto no = repo_->SetQuotaHardGuarded(ctx_, first.Id, 40, *quota,
                                       [](domain::IWorkspaceResourceReader&) -> Result<void> { return Fail("no"); });
  ASSERT_FALSE(no);
  // Read with plain SQL: the refused update left the quota that the first save stored.
  EXPECT_EQ(Query(gofmt::Sprintf("SELECT quota_hard FROM workspaces_resources WHERE id = %d", first.Id)), "{}");
  // The same call with an accepting guard writes, so it was the guard and not the arguments that
  // stopped the one before.
  ASSERT_TRUE(repo_->SetQuotaHardGuarded(ctx_, first.Id, 40, *quota,
                                         [](domain::IWorkspaceResourceReader&) { return Ok(); }));
  EXPECT_EQ(Query(gofmt::Sprintf("SELECT quota_hard FROM workspaces_resources WHERE id = %d", first.Id)),
            R"({"requests.cpu":"2"})");
}

// A NUL character would be refused by PostgreSQL and cut off by MariaDB:
// every operation refuses such a text with InvalidArgument, writing nothing.
TEST_P(WorkspaceResourceDBTest, TextsWithANulCharacterAreRefused) {
  Save(Binding("c1", 3, "cluster"));
  // The length is given because a text built from the literal alone would end at the NUL and be
  // just "c1".
  const std::string nul("c1\0tail", 7);
  // The calls are collected first and run in one loop, so each is held to the same checks.
  std::vector<std::pair<std::string, std::function<Result<void>()>>> calls;
  // Drops the value of a result, so that reads with different return types fit the one function
  // type in the list.
  auto asVoid = [](const auto& r) -> Result<void> {
    if (r) return Ok();
    return Fail(r.error());
  };
  // One round per text column, with the NUL in that column and ordinary texts in the others, so a
  // column left out of the check would show.
  for (int field = 0; field < 5; ++field) {
    WorkspaceResource w = Binding("n", 3, "fentilor", "", "");
    std::string* texts[] = {&w.ResourceName, &w.ResourceType, &w.QProduct, &w.ResourceScope, &w.QuotaHard};
    *texts[field] = nul;
    // Captures w by value, because the loop variable is gone when the call runs. The lambda is
    // mutable because Save takes a record it may change.
    calls.emplace_back("Save field " + std::to_string(field), [this, w]() mutable { return repo_->Save(ctx_, w); });
    calls.emplace_back("Find field " + std::to_string(field), [this, w, asVoid] { return asVoid(repo_->Find(ctx_, w)); });
  }
  calls.emplace_back("List", [&] { return asVoid(repo_->List(ctx_, 1, -1, Binding(nul, 0, "", "", ""))); });
  calls.emplace_back("FindCluster", [&] { return asVoid(repo_->FindCluster(ctx_, nul)); });
  calls.emplace_back("ListExclusive name",
                     [&] { return asVoid(repo_->ListExclusiveResourcesByWorkspaceId(ctx_, 1, -1, 3, nul, "")); });
  calls.emplace_back("ListExclusive type",
                     [&] { return asVoid(repo_->ListExclusiveResourcesByWorkspaceId(ctx_, 1, -1, 3, "", nul)); });
  calls.emplace_back("ListShared", [&] { return asVoid(repo_->ListSharedResourcesByWorkspaceId(ctx_, 1, -1, 3, nul)); });
  calls.emplace_back("ListScopeResources", [&] { return asVoid(repo_->ListScopeResources(ctx_, nul)); });
  calls.emplace_back("ListScopeSubResources scope",
                     [&] { return asVoid(repo_->ListScopeSubResources(ctx_, nul, "cluster-namespace")); });
  calls.emplace_back("ListScopeSubResources type", [&] { return asVoid(repo_->ListScopeSubResources(ctx_, "c1", nul)); });
  calls.emplace_back("BatchDelete", [&] { return repo_->BatchDelete(ctx_, {Binding(nul, 0, "cluster")}); });
  calls.emplace_back("SaveGuarded", [&] {
    // Workspace 3 has no node in folders, so getting the NUL error here shows that the texts are
    // checked before the lock is tried.
    WorkspaceResource w = Binding(nul, 3, "cluster");
    return repo_->SaveGuarded(ctx_, w, [](domain::IWorkspaceResourceReader&) { return Ok(); });
  });
  for (auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    auto r = call();
    ASSERT_FALSE(r);
    // Checks the status code inside the error, which is what separates a refused argument from a
    // failure in the database.
    const auto* status = r.error().As<rpc::Status>();
    ASSERT_NE(status, nullptr) << r.error().text();
    EXPECT_EQ(status->code, rpc::Code::kInvalidArgument);
    EXPECT_NE(r.error().text().find("NUL"), std::string::npos) << r.error().text();
  }
  // The single row saved at the start is still alone and unchanged in name, so none of the refused
  // calls wrote or deleted anything.
  EXPECT_EQ(CountAll(), 1);
  EXPECT_TRUE(repo_->FindCluster(ctx_, "c1"));
}

// Bindings stored twice before exclusive bindings had their key: the
// migration that adds the key keeps the oldest row of each and every row of
// the types that may repeat.
TEST_P(WorkspaceResourceDBTest, TheUniqueKeyMigrationKeepsTheOldestOfDuplicatedExclusiveBindings) {
  namespace fs = std::filesystem;
  // The fixture's database has been migrated already, so this test needs one of its own that it
  // can stop before the key is added.
  auto fresh = TestDatabase::Create(GetParam());
  ASSERT_TRUE(fresh) << fresh.error().text();
  // An array and not a pointer to the literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/orvane-sql-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  // Removes the directory when the test ends, also when an ASSERT returns early.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{root};
  const std::string dialect(testsupport::EngineName(GetParam()));
  const fs::path src = fs::path(testsupport::SourceDir()) / "sql" / dialect;
  fs::create_directories(root / dialect);
  // Fills the temporary directory step by step, so the migrations found by db::New are those
  // copied so far. The prefix takes both the up and the down file of a number.
  auto copy = [&](const std::string& prefix) {
    for (const auto& f : fs::directory_iterator(src)) {
      if (f.path().filename().string().starts_with(prefix)) fs::copy_file(f.path(), root / dialect / f.path().filename());
    }
  };
  // Without the third migration the table has no unique key yet, and the duplicates below can be
  // inserted.
  copy("000001_");
  copy("000002_");
  config::DBConfig conf = fresh->Config();
  conf.migrate = true;
  conf.sqlPath = root.string();
  {
    // Opening the database runs the two migrations; the block ends its use before the rows are put
    // in.
    auto before = db::New(conf, false);
    ASSERT_TRUE(before) << before.error().text();
    (*before)->Close();
  }
  // In id order: the first of each exclusive (name, type, scope) stays.
  ASSERT_TRUE(fresh->Execute(
      "INSERT INTO workspaces_resources (resource_name, workspace_id, resource_type, qproduct, resource_scope) "
      "VALUES ('c1', 3, 'cluster', 'p', ''), ('c1', 4, 'cluster', 'p', ''), ('c1', 5, 'cluster', 'p', ''), "
      "('ns', 4, 'cluster-namespace', 'p', 'c1'), ('ns', 3, 'cluster-namespace', 'p', 'c1'), "
      "('ns', 3, 'cluster-namespace', 'p', 'c2'), ('m', 3, 'mesh', 'p', ''), ('m', 4, 'mesh', 'p', ''), "
      "('s', 3, 'shared-cluster', 'p', ''), ('s', 3, 'shared-cluster', 'p', ''), "
      "('f', 3, 'fentilor', 'p', ''), ('f', 4, 'fentilor', 'p', '')"));
  // The first two are done already, so the second db::New has just this one left to run, now on a
  // table with duplicates.
  copy("000003_");
  auto after = db::New(conf, false);
  ASSERT_TRUE(after) << after.error().text();
  WorkspaceResourceDBRepository repo(*after);
  auto left = repo.List(ctx_, 1, -1, WorkspaceResource{});
  ASSERT_TRUE(left) << left.error().text();
  std::vector<std::string> kept;
  for (const auto& r : left->Resources) {
    kept.push_back(gofmt::Sprintf("%s/%d/%s/%s", r.ResourceName, r.WorkspaceId, r.ResourceType, r.ResourceScope));
  }
  // Twelve rows become eight: two of the three c1 rows, one ns row of scope c1 and one m row go.
  // The ns row of workspace 4 stays over that of workspace 3 because it was inserted first; the
  // workspace number plays no part.
  EXPECT_EQ(kept, (std::vector<std::string>{"c1/3/cluster/", "ns/4/cluster-namespace/c1", "ns/3/cluster-namespace/c2",
                                            "m/3/mesh/", "s/3/shared-cluster/", "s/3/shared-cluster/",
                                            "f/3/fentilor/", "f/4/fentilor/"}));
  // After the clean-up the key is in force: a third workspace can't bind c1 again, while the new
  // name c2 is accepted.
  WorkspaceResource again = Binding("c1", 9, "cluster");
  auto refused = repo.Save(ctx_, again);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(db::IsUniqueViolationError(refused.error())) << refused.error().text();
  WorkspaceResource other = Binding("c2", 9, "cluster");
  EXPECT_TRUE(repo.Save(ctx_, other));

  // The down migration takes the key away again.
  std::ifstream downFile(src / "000003_exclusive_bindings.down.sql");
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string down((std::istreambuf_iterator<char>(downFile)), std::istreambuf_iterator<char>());
  // A file that couldn't be opened reads as empty text, and running that would prove nothing.
  ASSERT_FALSE(down.empty());
  ASSERT_TRUE(fresh->Execute(down));
  // The same binding that was refused before is now stored beside the kept one, so the key is
  // really gone.
  WorkspaceResource twice = Binding("c1", 9, "cluster");
  EXPECT_TRUE(repo.Save(ctx_, twice));
  (*after)->Close();
}

TEST_P(WorkspaceResourceDBTest, ADoneContextRunsNothing) {
  Save(Binding("c1", 3, "cluster"));
  // The context is cancelled before the first call, so no statement should start. An insert, a
  // delete and a read are tried.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  WorkspaceResource w = Binding("c2", 3, "cluster");
  EXPECT_FALSE(repo_->Save(ctx, w));
  EXPECT_FALSE(repo_->BatchDelete(ctx, {Binding("c1", 3, "cluster")}));
  EXPECT_FALSE(repo_->FindCluster(ctx, "c1"));
  // Counted through tdb_, which doesn't use the cancelled context: the new row isn't there and the
  // old one is.
  EXPECT_EQ(CountAll(), 1);
}

// Creates each TEST_P once per engine; the name generator puts the engine into the test's name, so
// a failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Engines, WorkspaceResourceDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

// A plain TEST, since the mapping is a pure function and needs no database. The empty type is
// included to pin down the fallback.
TEST(WorkspaceResourceKindName, NamesOfTheResourceKindEnumeration) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"registry", "registry"},
      {"shared-cluster", "shared_resource"},
      {"dravinel-registry", "dravinel_registry"},
      {"dravinel-project", "dravinel_project"},
      {"cluster", "resource_group"},
      {"cluster-namespace", "resource_group"},
      {"mesh", "resource_group"},
      {"", "resource_group"},
  };
  for (const auto& [type, kind] : cases) EXPECT_EQ(WorkspaceResourceKindName(type), kind) << type;
}

}  // namespace
}  // namespace orvane::repository
