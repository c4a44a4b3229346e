// The folder tree store on both engines: every change is followed by a check
// of the closure table against the parent edges it implies.
#include "internal/repository/folder_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "internal/infra/db/migrate.h"
#include "internal/infra/db/soci_types.h"
#include "internal/repository/node_lock.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::Folder;
using testsupport::Engine;
using testsupport::TestDatabase;

using ClosureRow = std::tuple<int64_t, int64_t, int>;  // ancestor, descendant, distance

// Fixture run once per engine, by the instantiations at the end. Make builds trees through the
// repository, while Closure, Folders and Bindings read the tables with plain SQL, so a test does
// not judge the repository's writes by its own listings. Tests that change the tree usually end
// with ExpectTreeInvariants.
class FolderDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  // The base class goes first because tdb_ and db_ come from it. The checks after it pin the
  // starting state that the exact row sets in the tests count on.
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the lines below would go on to use a database that was not set up.
    if (HasFatalFailure()) return;
    // The migrations create the root folder 1 and its self row.
    ASSERT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM folders WHERE id = 1 AND is_workspace = 0"), "1");
    // One row with descendant 1 means the root has nothing above it. The parent walk in
    // ExpectTreeInvariants ends at node 1 for that reason.
    ASSERT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM folder_tree WHERE descendant_id = 1"), "1");
    // FolderDBRepository has no default constructor and needs db_, which is there only now; hence
    // the optional filled here.
    repo_.emplace(db_);
  }

  // Creates a node through the repository and gives its id, or 0 when the create failed. The
  // failure is recorded without ending the test, since an ASSERT cannot be used in a function that
  // returns a value. Name stays empty, so tests that look at it call Create themselves.
  int64_t Make(const std::string& alias, int64_t parent, int32_t is_workspace = 0) {
    Folder f;
    f.Alias = alias;
    f.IsWorkspace = is_workspace;
    auto r = repo_->Create(ctx_, f, parent);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Id : 0;
  }

  // Reads the whole closure table as a set of triples, so two calls can be compared with ==
  // whatever order the database returns the rows in.
  std::set<ClosureRow> Closure() {
    // SOCI fills the vectors up to their size and shrinks them to the number of rows fetched.
    // 10000 is therefore also the most rows a test can look at; a larger table would be cut there.
    std::vector<long long> a(10000), d(10000);
    std::vector<int> dist(10000);
    auto s = db_->Session(ctx_);
    EXPECT_TRUE(s);
    auto r = s->Run([&](soci::session& sql) {
      sql << "SELECT ancestor_id, descendant_id, distance FROM folder_tree", soci::into(a), soci::into(d),
          soci::into(dist);
    });
    EXPECT_TRUE(r) << r.error().text();
    std::set<ClosureRow> rows;
    for (size_t i = 0; i < a.size(); ++i) rows.emplace(a[i], d[i], dist[i]);
    // The set drops repeated triples, so a smaller size betrays them. A pair stored twice with
    // different distances passes here and is caught by the comparison in ExpectTreeInvariants.
    EXPECT_EQ(rows.size(), a.size()) << "duplicate closure rows";
    return rows;
  }

  // id -> (alias, is_workspace) of every folders row.
  std::map<int64_t, std::pair<std::string, int>> Folders() {
    // Bulk buffers as in Closure. Vectors bound to one statement must have the same size.
    std::vector<long long> ids(10000);
    std::vector<std::string> aliases(10000);
    std::vector<int> ws(10000);
    auto s = db_->Session(ctx_);
    EXPECT_TRUE(s);
    auto r = s->Run([&](soci::session& sql) {
      sql << "SELECT id, alias, is_workspace FROM folders", soci::into(ids), soci::into(aliases), soci::into(ws);
    });
    EXPECT_TRUE(r) << r.error().text();
    std::map<int64_t, std::pair<std::string, int>> out;
    // Comparing two of these maps shows added, removed, renamed or retyped nodes. A change of the
    // name or of the times does not show.
    for (size_t i = 0; i < ids.size(); ++i) out[ids[i]] = {aliases[i], ws[i]};
    return out;
  }

  // The closure table is exactly what the distance-1 edges imply: one self
  // row per node, one row per proper ancestor at the right distance, nothing
  // else; every node reaches the root and workspaces have no descendants.
  void ExpectTreeInvariants() {
    // The two tables are read by separate statements on separate sessions, so call this when no
    // writer is running; a commit between the reads would look like a broken tree.
    auto folders = Folders();
    auto rows = Closure();
    // The distance-1 rows are taken as the truth about parents, and all other rows are derived
    // from them. With two parent rows for one node the check below reports it and the later row
    // wins.
    std::map<int64_t, int64_t> parent;
    for (auto [a, d, dist] : rows) {
      if (dist == 1) {
        EXPECT_FALSE(parent.contains(d)) << "node " << d << " has two parents";
        parent[d] = a;
      }
    }
    // Rebuilds the table by walking up from each node. For 1 -> a -> b, node b yields (b, b, 0),
    // (a, b, 1) and (1, b, 2).
    std::set<ClosureRow> want;
    for (const auto& [id, info] : folders) {
      want.emplace(id, id, 0);
      int64_t node = id;
      int depth = 0;
      // The limit of 100 steps ends the walk if the parent edges form a cycle, which would
      // otherwise loop forever.
      while (parent.contains(node) && depth < 100) {
        node = parent[node];
        ++depth;
        want.emplace(node, id, depth);
        // Without this check the lookup with [] would insert an entry of kind 0 for a parent that
        // has no folders row, into the very map the loop is walking.
        if (folders.contains(node)) {
          EXPECT_EQ(folders[node].second, 0) << "workspace " << node << " has children";
        }
      }
      // The root passes with no step taken. A node whose parent row is lacking, or whose chain
      // stops at a deleted node, ends somewhere else and is reported.
      EXPECT_EQ(node, 1) << "node " << id << " does not reach the root";
    }
    // Equality works both ways: a missing ancestor row fails, and so does a leftover one, such as
    // the self row of a node no longer in folders.
    EXPECT_EQ(rows, want);
  }

  // Inserts a role binding straight into the table, using member as both id and name. The value is
  // pasted into the SQL, so it must not contain a quote.
  void Bind(int64_t folder, const std::string& member) {
    ASSERT_TRUE(tdb_->Execute(
        "INSERT INTO members_roles_folders (member_id, member_name, member_type, role_name, folder_id) VALUES ('" +
        member + "', '" + member + "', 'user', 'Workspace Admin', " + std::to_string(folder) + ")"));
  }
  // Gives the number of bindings as text, the way QueryText returns it, so tests compare it with
  // "0" or "1".
  std::string Bindings(int64_t folder) {
    return *tdb_->QueryText("SELECT COUNT(*) FROM members_roles_folders WHERE folder_id = " + std::to_string(folder));
  }

  // Runs every task on its own thread, all released together once each is
  // ready, and waits for them.
  static void RunTogether(const std::vector<std::function<void()>>& tasks) {
    // The latch opens when as many threads have arrived as there are tasks, so the count must
    // equal the number of threads started; with a larger one they would all wait forever.
    std::latch go(static_cast<std::ptrdiff_t>(tasks.size()));
    std::vector<std::thread> threads;
    for (const auto& task : tasks) {
      // Capturing by reference works because the threads are joined before this function returns,
      // so the latch and the tasks outlive them. The same join lets the tasks themselves refer to
      // locals of the calling test.
      threads.emplace_back([&go, &task] {
        go.arrive_and_wait();
        task();
      });
    }
    for (auto& t : threads) t.join();
  }

  // A write that depends on a node the way binds and grants do: the node's
  // row locked, its existence checked, then the row written, all in one
  // transaction. Gives whether the row went in.
  bool WriteOnNode(int64_t node, const std::string& insert) {
    // Declared outside the callback so the outcome is still there after the transaction has ended.
    bool written = false;
    auto r = db_->RetryingTransaction(Context::Background(), [&](db::Session& tx) -> Result<void> {
      // Reset at the start of the callback, so that if it runs again the result tells of the last
      // run and not of one that was rolled back.
      written = false;
      auto locked = LockNode(tx, node);
      if (!locked) return std::unexpected(locked.error());
      // A node that is gone ends the transaction without a write and without an error: in a race
      // with a delete that is an expected outcome, told apart by the false that is returned.
      if (!*locked) return Ok();
      if (auto w = tx.Exec(insert); !w) return w;
      written = true;
      return Ok();
    });
    EXPECT_TRUE(r) << r.error().text();
    // Both are needed: written is set before the commit, so on its own it would still be true if
    // the commit failed.
    return r && written;
  }

  // Carries no cancellation or deadline. Tasks on other threads mostly make a background context
  // of their own, and CancelledContextRunsNothing uses a cancelled one.
  Context ctx_ = Context::Background();
  // Empty until SetUp has run. One repository is shared by all threads of a test; it holds nothing
  // but the database handle.
  std::optional<FolderDBRepository> repo_;
};

// Builds 1 -> a -> b -> w step by step and checks the closure rows after the first create and
// after the last, then reads the same tree back through the single-row lookups.
TEST_P(FolderDBTest, CreateAddsARowPerAncestorAndASelfRow) {
  Folder in;
  in.Name = "n";
  in.Alias = "Team A";
  auto a = repo_->Create(ctx_, in, 1);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_GT(a->Id, 1);
  // The times were left zero in the input, so non-zero values here were filled in by Create.
  EXPECT_FALSE(a->CreatedAt.IsZero());
  EXPECT_FALSE(a->UpdatedAt.IsZero());
  EXPECT_EQ(Closure(), (std::set<ClosureRow>{{1, 1, 0}, {1, a->Id, 1}, {a->Id, a->Id, 0}}));

  int64_t b = Make("Team A/1", a->Id);
  int64_t w = Make("ws", b, 1);
  auto rows = Closure();
  for (ClosureRow r : {ClosureRow{1, b, 2}, ClosureRow{a->Id, b, 1}, ClosureRow{b, b, 0}, ClosureRow{1, w, 3},
                       ClosureRow{a->Id, w, 2}, ClosureRow{b, w, 1}, ClosureRow{w, w, 0}}) {
    EXPECT_TRUE(rows.contains(r)) << std::get<0>(r) << "," << std::get<1>(r) << "," << std::get<2>(r);
  }
  // A node at depth n has n + 1 rows, its ancestors and itself: 1 for the root, 2 for a, 3 for b
  // and 4 for w make 10.
  EXPECT_EQ(rows.size(), 10u);
  ExpectTreeInvariants();

  // What was returned is what was stored, times to the millisecond.
  Folder filter;
  // Only the id is given. The row found has a name and an alias, so the empty fields of the filter
  // put no condition on them.
  filter.Id = a->Id;
  auto found = repo_->Find(ctx_, filter);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->Name, "n");
  EXPECT_EQ(found->Alias, "Team A");
  EXPECT_EQ(found->IsWorkspace, 0);
  EXPECT_EQ(found->CreatedAt, a->CreatedAt);
  EXPECT_EQ(found->UpdatedAt, a->UpdatedAt);

  // Depth and parent checks.
  auto depth = repo_->GetFolderTree(ctx_, w, 1);
  ASSERT_TRUE(depth) << depth.error().text();
  EXPECT_EQ(depth->AncestorId, 1);
  EXPECT_EQ(depth->DescendantId, w);
  // The second id may be any ancestor, not just the parent: the root is three edges above w, by
  // way of b and a.
  EXPECT_EQ(depth->Distance, 3);
  auto parent = repo_->GetParentFolder(ctx_, w);
  ASSERT_TRUE(parent) << parent.error().text();
  EXPECT_EQ(*parent, b);
  // Both b and w lie below a, but only b is a direct child, so the count is 1.
  EXPECT_EQ(*repo_->GetSonFolderCount(ctx_, a->Id), 1);
  EXPECT_EQ(*repo_->GetSonFolderCount(ctx_, w), 0);
  auto ws = repo_->FindByIsWorkspace(ctx_, w);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(ws->Alias, "ws");
}

// A new node needs a folder above it: a missing parent would leave it
// outside the tree, a workspace parent would break the rule that workspaces
// are leaves. Nothing is written either way.
TEST_P(FolderDBTest, CreateRefusesAMissingOrWorkspaceParent) {
  int64_t ws = Make("ws", 1, 1);
  // The error depends on the kind of the new node as well as on the parent: for the same missing
  // parent 999999 a workspace gets ErrParentFolderNotFound and a folder gets
  // ErrParentNotBelowRoot. Under a workspace both kinds get the first error.
  struct Case {
    const char* name;
    int32_t kind;
    int64_t parent;
    const Error& want;
  } cases[] = {
      {"workspace under a missing parent", 1, 999999, domain::ErrParentFolderNotFound()},
      {"folder under a missing parent", 0, 999999, domain::ErrParentNotBelowRoot()},
      {"workspace under a workspace", 1, ws, domain::ErrParentFolderNotFound()},
      {"folder under a workspace", 0, ws, domain::ErrParentFolderNotFound()},
  };
  auto folders = Folders();
  auto rows = Closure();
  for (const auto& c : cases) {
    // The case name makes each alias different, so a refusal cannot come from the rule on taken
    // aliases.
    auto f = repo_->Create(ctx_, Folder{.IsWorkspace = c.kind, .Alias = std::string("new ") + c.name}, c.parent);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().Is(c.want)) << c.name << ": " << f.error().text();
  }
  EXPECT_EQ(Folders(), folders);
  EXPECT_EQ(Closure(), rows);
}

// A new folder takes an alias no node holds and a parent at most 3 levels
// below the root; workspaces have neither rule.
TEST_P(FolderDBTest, CreateOfAFolderKeepsTheAliasAndDepthRules) {
  // chain[i] is the folder i levels below the root, with the root itself at index 0. Creating
  // level-4 under chain[3] already uses the deepest parent that is allowed.
  std::vector<int64_t> chain = {1};
  for (int level = 1; level <= 4; ++level) chain.push_back(Make("level-" + std::to_string(level), chain.back()));
  int64_t twin = Make("twin", 1, 1);
  ASSERT_NE(Make("twin", 1, 1), twin);  // workspaces may share an alias
  // This workspace sits at level 5, where the last case below shows that a folder is refused.
  Make("deep-ws", chain[4], 1);

  // Each case breaks one rule: the taken aliases are tried under parents of allowed depth, and the
  // parent that is too deep is tried with a free alias.
  struct Case {
    const char* name;
    std::string alias;
    int64_t parent;
    const Error& want;
  } cases[] = {
      {"a folder's alias", "level-2", 1, domain::ErrFolderAliasTaken()},
      {"a workspace's alias", "twin", 1, domain::ErrFolderAliasTaken()},
      {"the root's alias", "root", chain[1], domain::ErrFolderAliasTaken()},
      {"below the deepest folder", "too-deep", chain[4], domain::ErrFolderDepthMaximum()},
  };
  auto folders = Folders();
  for (const auto& c : cases) {
    auto f = repo_->Create(ctx_, Folder{.Alias = c.alias}, c.parent);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().Is(c.want)) << c.name << ": " << f.error().text();
  }
  EXPECT_EQ(Folders(), folders);
  EXPECT_NE(Make("level-5-sibling", chain[3]), 0);  // level 3 is still a valid parent
  ExpectTreeInvariants();
}

// Renaming is stricter than creating: two workspaces may be created with the same alias, but a
// workspace cannot be renamed to an alias that another node holds.
TEST_P(FolderDBTest, UpdateRefusesAnAliasAnotherNodeHoldsAndANodeThatIsGone) {
  int64_t a = Make("a", 1);
  int64_t w = Make("w", a, 1);
  // The cases run in order on the same two nodes. The refusals come first, while the aliases are
  // still "a" and "w"; the last case frees "w".
  struct Case {
    const char* name;
    int64_t id;
    std::string alias;
    const Error* want;  // null: success
  } cases[] = {
      {"folder to a workspace's alias", a, "w", &domain::ErrFolderAliasTaken()},
      {"workspace to a folder's alias", w, "a", &domain::ErrFolderAliasTaken()},
      {"to the root's alias", w, "root", &domain::ErrFolderAliasTaken()},
      {"a missing node", 999999, "free", &domain::ErrFolderRecordNotFound()},
      {"to its own alias", a, "a", nullptr},
      {"to a free alias", w, "w2", nullptr},
  };
  for (const auto& c : cases) {
    auto r = repo_->Update(ctx_, Folder{.Id = c.id, .Alias = c.alias});
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().text();
    }
  }
  // "a" was refused one alias and given its own again, so it is unchanged. Of the renames tried on
  // w, only the one to "w2" was stored, and the rename of a missing id added no row.
  EXPECT_EQ(Folders().at(a).first, "a");
  EXPECT_EQ(Folders().at(w).first, "w2");
  EXPECT_FALSE(Folders().contains(999999));
}

// Checks that a create is undone as a whole: the folders row is written before the closure rows
// that need its id, so a failure in the closure table must take the folders row back too.
TEST_P(FolderDBTest, FailedCreateLeavesBothTablesAsTheyWere) {
  int64_t a = Make("a", 1);
  // A stray row for the id the next insert will get makes copying the
  // parent's rows hit the (ancestor, descendant) key.
  ASSERT_TRUE(tdb_->Execute("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) VALUES (1, " +
                            std::to_string(a + 1) + ", 7)"));
  auto folders = Folders();
  auto rows = Closure();
  // If a is 2, the stray row is (1, 3, 7). The new node gets id 3 and its copied root row would be
  // (1, 3, 2), which has the same ancestor and descendant, so the insert fails.
  auto r = repo_->Create(ctx_, Folder{.Alias = "b"}, a);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_EQ(Folders(), folders);
  EXPECT_EQ(Closure(), rows);
}

// w starts below f2 with the rows (1, w, 3), (f1, w, 2), (f2, w, 1) and (w, w, 0). The move to g
// must drop the first three, keep the self row and add the path by way of g.
TEST_P(FolderDBTest, MoveWorkspaceReplacesItsAncestorRowsOnly) {
  int64_t f1 = Make("f1", 1);
  int64_t f2 = Make("f2", f1);
  int64_t g = Make("g", 1);
  int64_t w = Make("w", f2, 1);
  Bind(w, "alice");
  ASSERT_TRUE(repo_->MoveWorkspace(ctx_, w, g));
  auto rows = Closure();
  std::set<ClosureRow> of_w;
  for (ClosureRow r : rows) {
    if (std::get<1>(r) == w) of_w.insert(r);
  }
  // The root row survives in meaning but not in value: its distance falls from 3 to 2, because g
  // hangs directly below the root.
  EXPECT_EQ(of_w, (std::set<ClosureRow>{{1, w, 2}, {g, w, 1}, {w, w, 0}}));
  ExpectTreeInvariants();
  EXPECT_EQ(*repo_->GetParentFolder(ctx_, w), g);
  // Bindings refer to the node's id, which a move does not change, so the roles given on the
  // workspace go with it.
  EXPECT_EQ(Bindings(w), "1");
  EXPECT_EQ(Folders().at(w).first, "w");

  // Deeper destination: the rows follow the new depth.
  ASSERT_TRUE(repo_->MoveWorkspace(ctx_, w, f2));
  EXPECT_EQ(repo_->GetFolderTree(ctx_, w, 1)->Distance, 3);
  ExpectTreeInvariants();
}

TEST_P(FolderDBTest, FailedMoveWorkspaceKeepsTheOldRows) {
  int64_t f1 = Make("f1", 1);
  int64_t g = Make("g", 1);
  int64_t w = Make("w", f1, 1);
  // A stray self-distance row survives the first step and blocks the second.
  ASSERT_TRUE(tdb_->Execute("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) VALUES (" +
                            std::to_string(g) + ", " + std::to_string(w) + ", 0)"));
  auto rows = Closure();
  // The move would add (g, w, 1), whose key the stray (g, w, 0) already holds. If the removal of
  // the old rows were kept despite that, w would be left without a parent.
  auto r = repo_->MoveWorkspace(ctx_, w, g);
  ASSERT_FALSE(r);
  EXPECT_EQ(Closure(), rows);
  EXPECT_EQ(*repo_->GetParentFolder(ctx_, w), f1);
}

// Covers a child of each kind and, as the third id, the root, which has p1 and p2 below it. A
// refusal must leave all three tables as they were, bindings included.
TEST_P(FolderDBTest, DeleteRefusesANodeWithChildren) {
  int64_t with_folder = Make("p1", 1);
  Make("child folder", with_folder);
  int64_t with_workspace = Make("p2", 1);
  Make("child workspace", with_workspace, 1);
  Bind(with_folder, "bob");
  // The braces give the literal the type of the other two ids; an initializer list with mixed
  // types would not compile in this loop.
  for (int64_t id : {with_folder, with_workspace, int64_t{1}}) {
    auto folders = Folders();
    auto rows = Closure();
    auto r = repo_->Delete(ctx_, Folder{.Id = id});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(),
              "the folder cannot be deleted because it has subfolders or workspaces. folder id is " +
                  std::to_string(id));
    EXPECT_EQ(Folders(), folders);
    EXPECT_EQ(Closure(), rows);
  }
  EXPECT_EQ(Bindings(with_folder), "1");
}

TEST_P(FolderDBTest, DeleteOfALeafRemovesItsRowsAndBindings) {
  int64_t p = Make("p", 1);
  int64_t w = Make("w", p, 1);
  int64_t other = Make("other", p, 1);
  Bind(w, "alice");
  Bind(w, "bob");
  Bind(other, "carol");
  // The node is chosen by its id. The result is the folder as passed in, not as stored: the alias
  // returned is "as given" although the row held "w".
  auto r = repo_->Delete(ctx_, Folder{.Id = w, .Alias = "as given"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Id, w);
  EXPECT_EQ(r->Alias, "as given");
  EXPECT_FALSE(Folders().contains(w));
  // A deleted node must be gone from both columns: a leftover as ancestor would still count as a
  // parent, one as descendant would still be listed below p.
  for (ClosureRow row : Closure()) {
    EXPECT_NE(std::get<0>(row), w);
    EXPECT_NE(std::get<1>(row), w);
  }
  EXPECT_EQ(Bindings(w), "0");
  // Carol's binding is on a sibling under the same parent, so it shows that the removal is limited
  // to the deleted node.
  EXPECT_EQ(Bindings(other), "1");
  ExpectTreeInvariants();
  // With its last child gone the folder itself may go.
  ASSERT_TRUE(repo_->Delete(ctx_, Folder{.Id = other}));
  // The order matters: p can be deleted only after both of its workspaces are gone, and what is
  // left then is the root's self row.
  ASSERT_TRUE(repo_->Delete(ctx_, Folder{.Id = p}));
  EXPECT_EQ(Closure(), (std::set<ClosureRow>{{1, 1, 0}}));
}

TEST_P(FolderDBTest, SingleRowReadsThatFindNothingFailWithRecordNotFound) {
  int64_t a = Make("a", 1);
  int64_t b = Make("b", 1);
  std::vector<std::pair<std::string, Result<void>>> cases;
  // Drops the value and keeps the error, so calls with different result types fit in one table of
  // cases.
  auto drop = [](const auto& r) -> Result<void> {
    if (r) return Ok();
    return Fail(r.error());
  };
  cases.emplace_back("parent of the root", drop(repo_->GetParentFolder(ctx_, 1)));
  // The first id is the node and the second the ancestor. The siblings a and b share the root, but
  // neither is above the other, so no closure row joins them.
  cases.emplace_back("siblings", drop(repo_->GetFolderTree(ctx_, b, a)));
  // The nodes are related, but in the opposite direction: the stored row has 1 as ancestor and a
  // as descendant, and it is not found the other way round.
  cases.emplace_back("child above parent", drop(repo_->GetFolderTree(ctx_, 1, a)));
  cases.emplace_back("workspace that is a folder", drop(repo_->FindByIsWorkspace(ctx_, a)));
  cases.emplace_back("absent workspace", drop(repo_->FindByIsWorkspace(ctx_, 424242)));
  cases.emplace_back("no matching alias", drop(repo_->Find(ctx_, Folder{.Alias = "nobody"})));
  for (const auto& [name, r] : cases) {
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(domain::ErrFolderRecordNotFound())) << name;
    EXPECT_EQ(r.error().text(), "record not found") << name;
  }
}

TEST_P(FolderDBTest, UpdateWritesOnlyTheAliasAndTheTime) {
  // Create stores times that are given instead of replacing them. This one is 1000 seconds after
  // the epoch, so any time set later by an update is clearly greater.
  auto a = repo_->Create(ctx_, Folder{.Name = "keep", .Alias = "old",
                                      .CreatedAt = types::Time::NewTimeMS(1000000),
                                      .UpdatedAt = types::Time::NewTimeMS(1000000)}, 1);
  ASSERT_TRUE(a) << a.error().text();

  // An id of 0 counts as empty and is refused, instead of becoming an update that matches no row.
  auto none = repo_->Update(ctx_, Folder{.Alias = "x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "folder id cannot be empty");

  // Name and IsWorkspace are set to other values on purpose; the checks below show that neither
  // reaches the row.
  ASSERT_TRUE(repo_->Update(ctx_, Folder{.Id = a->Id, .Name = "ignored", .IsWorkspace = 1, .Alias = "new"}));
  auto f = repo_->Find(ctx_, Folder{.Id = a->Id});
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Alias, "new");
  EXPECT_EQ(f->Name, "keep");
  EXPECT_EQ(f->IsWorkspace, 0);
  EXPECT_EQ(f->CreatedAt, types::Time::NewTimeMS(1000000));
  EXPECT_GT(f->UpdatedAt, types::Time::NewTimeMS(1000000));

  // An empty alias is not written; the time still is.
  ASSERT_TRUE(tdb_->Execute("UPDATE folders SET updated_at = '2001-01-01 00:00:00' WHERE id = " +
                            std::to_string(a->Id)));
  ASSERT_TRUE(repo_->Update(ctx_, Folder{.Id = a->Id}));
  f = repo_->Find(ctx_, Folder{.Id = a->Id});
  EXPECT_EQ(f->Alias, "new");
  // The limit, 1000000000000 ms, falls in September 2001, months after the time written above, so
  // passing it takes a fresh time and no time zone shift could explain it.
  EXPECT_GT(f->UpdatedAt.UnixMS(), types::Time::NewTimeMS(1000000000000).UnixMS());

  // Refused even though the folder already sits directly below the given parent 1.
  auto moved = repo_->Move(ctx_, *f, 1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "cannot move folder");
}

TEST_P(FolderDBTest, TreeListings) {
  // 1 -> a -> a1 -> w1;  a -> w2;  1 -> w3
  int64_t a = Make("a", 1);
  int64_t a1 = Make("a1", a);
  int64_t w1 = Make("w1", a1, 1);
  int64_t w2 = Make("w2", a, 1);
  int64_t w3 = Make("w3", 1, 1);
  ExpectTreeInvariants();

  auto tree = repo_->ListTree(ctx_);
  ASSERT_TRUE(tree) << tree.error().text();
  // The root and the five nodes made here.
  EXPECT_EQ(tree->Total, 6);
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const auto& n : tree->Trees) got.emplace_back(n.Id, n.ParentId);
  // The nodes come in order of id, and each carries its direct parent. The root has parent 0,
  // which stands for none.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {a, 1}, {a1, a}, {w1, a1}, {w2, a}, {w3, 1}}));
  EXPECT_TRUE(tree->Trees[3].FolderIsWorkspace());
  EXPECT_EQ(tree->Trees[1].Alias, "a");
  EXPECT_FALSE(tree->Trees[1].CreatedAt.IsZero());

  auto edges = repo_->ListChildFolderTrees(ctx_);
  ASSERT_TRUE(edges) << edges.error().text();
  std::vector<ClosureRow> got_edges;
  for (const auto& e : *edges) got_edges.emplace_back(e.AncestorId, e.DescendantId, e.Distance);
  // Only the edges between folders are listed. The three edges that lead to w1, w2 and w3 are left
  // out.
  EXPECT_EQ(got_edges, (std::vector<ClosureRow>{{1, a, 1}, {a, a1, 1}}));

  auto ids = [](const std::vector<Folder>& v) {
    std::set<int64_t> s;
    for (const auto& f : v) s.insert(f.Id);
    return s;
  };
  // Workspaces at any depth count: w2 is directly below a, and w1 is two levels down by way of a1.
  auto below_a = repo_->ListSubWorkspaceByAncestor(ctx_, a);
  ASSERT_TRUE(below_a) << below_a.error().text();
  EXPECT_EQ(ids(below_a->Folders), (std::set<int64_t>{w1, w2}));
  EXPECT_EQ(below_a->Total, 2);
  EXPECT_EQ(repo_->ListSubWorkspaceByAncestor(ctx_, 1)->Total, 3);
  // A workspace has a closure row to itself at distance 0, but it is not listed as one of its own
  // descendants.
  EXPECT_EQ(repo_->ListSubWorkspaceByAncestor(ctx_, w1)->Total, 0);
  auto all = repo_->ListAllWorkspaces(ctx_);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(ids(*all), (std::set<int64_t>{w1, w2, w3}));
}

TEST_P(FolderDBTest, PagedListings) {
  // Index 0 is the root and "Folder i" is at index i + 1. With the 24 folders made here that is 25
  // ids.
  std::vector<int64_t> all_ids = {1};
  for (int i = 0; i < 24; ++i) all_ids.push_back(Make("Folder " + std::to_string(i), 1));
  int64_t ws = Make("Workspace X", all_ids[1], 1);
  std::vector<int64_t> with_ws = all_ids;
  with_ws.push_back(ws);

  struct Case {
    int page, size;
    size_t rows;
  };
  // 25 folders: everything, a full page, the short last page, past the end.
  const std::vector<Case> cases = {{1, -1, 25}, {1, 10, 10}, {3, 10, 5}, {4, 10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.page << " size " << c.size);
    auto l = repo_->List(ctx_, c.page, c.size, Folder{});
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(l->Folders.size(), c.rows);
    // Total is the number of matching rows before paging, so it stays 25 even on page 4, which has
    // no rows.
    EXPECT_EQ(l->Total, 25);
    for (const auto& f : l->Folders) EXPECT_EQ(f.IsWorkspace, 0);

    // The ids include the workspace, 26 in all. The kind argument 0 leaves it out of both the rows
    // and the total.
    auto b = repo_->ListByIds(ctx_, with_ws, c.page, c.size, 0);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->Folders.size(), c.rows);
    EXPECT_EQ(b->Total, 25);

    auto p = repo_->ListFoldersWithParent(ctx_, all_ids, "", c.page, c.size);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Folders.size(), c.rows);
    EXPECT_EQ(p->Total, 25);
    for (size_t i = 1; i < p->Folders.size(); ++i) EXPECT_LT(p->Folders[i - 1].Id, p->Folders[i].Id);
  }
  // Pages 1..3 of ListFoldersWithParent are the ids in order, once each.
  std::vector<int64_t> paged;
  for (int page = 1; page <= 3; ++page) {
    auto p = repo_->ListFoldersWithParent(ctx_, all_ids, "", page, 10);
    ASSERT_TRUE(p) << p.error().text();
    for (const auto& f : p->Folders) paged.push_back(f.Id);
  }
  EXPECT_EQ(paged, all_ids);

  auto filtered = repo_->List(ctx_, 1, -1, Folder{.Alias = "Folder 3"});
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->Folders.size(), 1u);
  EXPECT_EQ(filtered->Total, 1);
  // The root takes index 0 and "Folder 0" index 1, so "Folder 3" is at index 4.
  EXPECT_EQ(filtered->Folders[0].Id, all_ids[4]);
  auto workspaces = repo_->List(ctx_, 1, -1, Folder{.IsWorkspace = 1});
  ASSERT_TRUE(workspaces);
  ASSERT_EQ(workspaces->Total, 1);
  EXPECT_EQ(workspaces->Folders[0].Id, ws);
  EXPECT_EQ(repo_->ListByIds(ctx_, with_ws, 1, -1, 1)->Total, 1);

  // An empty id list selects nothing; it does not mean that there is no filter.
  auto none = repo_->ListByIds(ctx_, {}, 1, -1, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Folders.empty());
  EXPECT_EQ(none->Total, 0);
}

// The listings of every folder and of every workspace take their total from
// the count the database keeps beside the rows: after each kind of write
// (through the store, straight into the table, many creates at once) both
// totals equal a count of the rows.
TEST_P(FolderDBTest, ListingTotalsFollowEveryWriteOfTheRows) {
  // Compares the listing's total with a fresh count of the rows, for both kinds. The label shows
  // in a failure which write came before it.
  auto expectTotals = [&](const std::string& after) {
    SCOPED_TRACE(after);
    for (int32_t kind : {0, 1}) {
      auto counted = tdb_->QueryText("SELECT COUNT(*) FROM folders WHERE is_workspace = " + std::to_string(kind));
      ASSERT_TRUE(counted) << counted.error().text();
      // Once without a limit and once with pages of 2 rows, because the total must not depend on
      // the page size.
      for (int size : {-1, 2}) {
        auto l = repo_->List(ctx_, 1, size, Folder{.IsWorkspace = kind});
        ASSERT_TRUE(l) << l.error().text();
        EXPECT_EQ(std::to_string(l->Total), *counted) << "kind " << kind << " size " << size;
      }
    }
  };
  expectTotals("migrations");
  const int64_t team = Make("counted-team", 1);
  const int64_t ws = Make("counted-ws", team, 1);
  Make("counted-ws-2", team, 1);
  expectTotals("creates through the store");
  ASSERT_TRUE(repo_->Delete(ctx_, Folder{.Id = ws}));
  expectTotals("a delete through the store");

  // These statements bypass the store, so the totals can only follow if the database updates them
  // itself. The insert adds one row of each kind, the first update turns 9001 into a folder, and
  // the alias change must count nothing. The next update turns both rows into workspaces in one
  // statement, which has to count as two, and the delete brings the totals back to where they
  // began.
  const std::vector<std::string> statements = {
      "INSERT INTO folders (id, name, is_workspace, alias) VALUES (9001, 'n', 1, 'raw-1'), (9002, 'n', 0, 'raw-2')",
      "UPDATE folders SET is_workspace = 0 WHERE id = 9001",
      "UPDATE folders SET alias = 'raw-renamed' WHERE id = 9001",
      "UPDATE folders SET is_workspace = 1 WHERE id IN (9001, 9002)",
      "DELETE FROM folders WHERE id IN (9001, 9002)",
  };
  for (const std::string& sql : statements) {
    ASSERT_TRUE(tdb_->Execute(sql)) << sql;
    expectTotals(sql);
  }

  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because it changes while the tasks are being collected. Odd
    // ones make workspaces under team and even ones folders under the root, eight of each, so both
    // totals are contended.
    tasks.emplace_back([&, i] {
      Folder f{.IsWorkspace = i % 2, .Alias = "together-" + std::to_string(i)};
      EXPECT_TRUE(repo_->Create(Context::Background(), f, i % 2 ? team : 1));
    });
  }
  RunTogether(tasks);
  expectTotals("creates at once");

  // A filter beyond the kind counts the matching rows.
  auto one = repo_->List(ctx_, 1, 10, Folder{.IsWorkspace = 1, .Alias = "together-3"});
  ASSERT_TRUE(one) << one.error().text();
  // 3 is odd, so together-3 is a workspace. There are nine workspaces by now, so an answer of 1
  // cannot be the kept total of the kind.
  EXPECT_EQ(one->Total, 1);
  ASSERT_EQ(one->Folders.size(), 1u);
  EXPECT_EQ(one->Folders[0].Alias, "together-3");
}

// The kept totals under writers that create, move and delete folders and
// workspaces at once: every committed state a reader sees holds totals that
// equal a count of its rows (both read in one snapshot), and once the
// writers are done the listings answer those counts.
TEST_P(FolderDBTest, ListingTotalsMatchTheRowsWhileWritersRunAtOnce) {
  const bool postgres = GetParam() == Engine::kPostgres;
  // The kept totals and the counted rows of one snapshot; "" when they agree.
  auto snapshotDisagreement = [&]() -> std::string {
    // All statements of one reading share this session, because the snapshot belongs to its
    // transaction.
    auto s = db_->Session(Context::Background());
    if (!s) return s.error().text();
    // No count can be -1, so a total that was not read shows up as a disagreement.
    long long held[2] = {-1, -1}, counted[2] = {-1, -1};
    auto r = s->Run([&](soci::session& sql) {
      // At PostgreSQL's default level each statement takes its own snapshot, and a commit between
      // the two SELECTs would look like a wrong total. REPEATABLE READ keeps one snapshot for the
      // transaction; the other engine's statement fixes it at the start.
      sql << (postgres ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                       : "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
      for (int kind : {0, 1}) {
        sql << "SELECT total FROM folder_counts WHERE is_workspace = :k", soci::use(kind), soci::into(held[kind]);
        sql << "SELECT COUNT(*) FROM folders WHERE is_workspace = :k", soci::use(kind), soci::into(counted[kind]);
      }
      sql << "COMMIT";
    });
    // A database error is returned as text too, so the caller records it like a disagreement and
    // does not take it for agreement.
    if (!r) return r.error().text();
    if (held[0] == counted[0] && held[1] == counted[1]) return "";
    return testing::PrintToString(std::vector<long long>{held[0], counted[0], held[1], counted[1]});
  };

  constexpr int kWriters = 6, kRounds = 12;
  // Each writer has two folders of its own to create in and move between. The writers still meet
  // on the two kept totals, which all of them change.
  std::vector<int64_t> homes, aways;
  for (int w = 0; w < kWriters; ++w) {
    homes.push_back(Make("home-" + std::to_string(w), 1));
    aways.push_back(Make("away-" + std::to_string(w), 1));
  }
  std::atomic<int> writing{kWriters}, snapshots{0};
  // Needs no lock: only the one reader task appends to it, and it is looked at after the threads
  // have been joined.
  std::vector<std::string> disagreements;
  std::vector<std::function<void()>> tasks;
  for (int w = 0; w < kWriters; ++w) {
    tasks.emplace_back([&, w] {
      const Context ctx = Context::Background();
      const std::string tag = std::to_string(w) + "-";
      for (int round = 0; round < kRounds; ++round) {
        // Two workspaces and a folder made, one workspace moved away and
        // back, then the folder and one workspace deleted: each round
        // leaves one workspace more.
        auto ws = repo_->Create(ctx, Folder{.IsWorkspace = 1, .Alias = "ws-" + tag + std::to_string(round)}, homes[w]);
        auto gone = repo_->Create(ctx, Folder{.IsWorkspace = 1, .Alias = "gone-" + tag + std::to_string(round)},
                                  aways[w]);
        auto folder = repo_->Create(ctx, Folder{.Alias = "f-" + tag + std::to_string(round)}, homes[w]);
        EXPECT_TRUE(ws && gone && folder);
        // Leaves the loop but not the task, so the writer still counts itself out below; if it did
        // not, the reader would never stop.
        if (!ws || !gone || !folder) break;
        EXPECT_TRUE(repo_->MoveWorkspace(ctx, ws->Id, aways[w]));
        EXPECT_TRUE(repo_->MoveWorkspace(ctx, ws->Id, homes[w]));
        EXPECT_TRUE(repo_->Delete(ctx, Folder{.Id = folder->Id}));
        EXPECT_TRUE(repo_->Delete(ctx, Folder{.Id = gone->Id}));
      }
      writing.fetch_sub(1);
    });
  }
  tasks.emplace_back([&] {
    // Snapshots until the last writer is done, at least one after it.
    for (bool last = false; !last;) {
      // Read before the snapshot is taken, not after. When it is true, the snapshot that follows
      // starts after all writers are done and sees their final state.
      last = writing.load() == 0;
      if (std::string d = snapshotDisagreement(); !d.empty()) disagreements.push_back(d);
      snapshots.fetch_add(1);
    }
  });
  RunTogether(tasks);
  // The last snapshot is the one started after the writers were done, so a second one means that
  // at least one was started while some writer was still counted as running.
  EXPECT_GT(snapshots.load(), 1);
  EXPECT_TRUE(disagreements.empty()) << "kept and counted (folders, workspaces): "
                                     << testing::PrintToString(disagreements);

  const std::vector<std::pair<int, int>> pages = {{1, -1}, {1, 10}, {2, 10}, {100, 10}};
  for (int32_t kind : {0, 1}) {
    auto counted = tdb_->QueryText("SELECT COUNT(*) FROM folders WHERE is_workspace = " + std::to_string(kind));
    ASSERT_TRUE(counted) << counted.error().text();
    // Workspaces: 6 writers with 12 rounds, each leaving one, make 72. Folders: the root and 2 for
    // each of the 6 writers make 13, as the folder of each round was deleted again.
    EXPECT_EQ(*counted, std::to_string(kind == 1 ? kWriters * kRounds : 1 + 2 * kWriters));
    for (auto [page, size] : pages) {
      auto l = repo_->List(ctx_, page, size, Folder{.IsWorkspace = kind});
      ASSERT_TRUE(l) << l.error().text();
      EXPECT_EQ(std::to_string(l->Total), *counted) << "kind " << kind << " page " << page << " size " << size;
    }
  }
  ExpectTreeInvariants();
}

TEST_P(FolderDBTest, FoldersWithParentCarryTheParentAndFilterByAlias) {
  int64_t team = Make("Team Blue", 1);
  int64_t ws = Make("blue-prod", team, 1);
  int64_t other = Make("red_dev", 1, 1);

  auto p = repo_->ListFoldersWithParent(ctx_, {1, team, ws, other}, "", 1, -1);
  ASSERT_TRUE(p) << p.error().text();
  // The rows come in order of id: the root, team, ws and other at the indexes 0 to 3.
  ASSERT_EQ(p->Folders.size(), 4u);
  EXPECT_EQ(p->Folders[0].Id, 1);
  // The root has no parent row, yet it must be listed, with 0 and an empty alias in place of the
  // parent.
  EXPECT_EQ(p->Folders[0].ParentId, 0);
  EXPECT_EQ(p->Folders[0].ParentAlias, "");
  EXPECT_EQ(p->Folders[2].Id, ws);
  EXPECT_EQ(p->Folders[2].ParentId, team);
  EXPECT_EQ(p->Folders[2].ParentAlias, "Team Blue");
  EXPECT_TRUE(p->Folders[2].FolderIsWorkspace());
  EXPECT_EQ(p->Folders[1].ParentAlias, "root");

  struct Case {
    std::string search;
    std::set<int64_t> want;
  };
  // The last case holds a quote and SQL of its own. It has to be matched as plain text, so it
  // finds nothing and the table is still there for the reads after it.
  const std::vector<Case> cases = {
      {"lue", {team, ws}},    // anywhere in the alias
      {"prod", {ws}},
      {"d_d", {other}},       // "_" matches any one character
      {"nothing", {}},
      {"'; DROP TABLE folders; --", {}},
  };
  for (const Case& c : cases) {
    auto r = repo_->ListFoldersWithParent(ctx_, {1, team, ws, other}, c.search, 1, -1);
    ASSERT_TRUE(r) << c.search << ": " << r.error().text();
    std::set<int64_t> got;
    for (const auto& f : r->Folders) got.insert(f.Id);
    EXPECT_EQ(got, c.want) << c.search;
    // The search narrows the total as well as the rows.
    EXPECT_EQ(r->Total, static_cast<int64_t>(c.want.size())) << c.search;
  }
  auto none = repo_->ListFoldersWithParent(ctx_, {}, "", 1, -1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Folders.empty());
  EXPECT_EQ(none->Total, 0);
}

// Folder creates and renames that claim one alias at the same time: one
// wins, every other one is told the alias is taken.
TEST_P(FolderDBTest, ConcurrentClaimsOfOneAliasLeaveOneHolder) {
  std::vector<int64_t> renamed;
  for (int i = 0; i < 8; ++i) renamed.push_back(Make("before-" + std::to_string(i), 1));
  int64_t parent = Make("parent", 1);
  std::atomic<int> won{0}, taken{0};
  std::vector<std::function<void()>> tasks;
  // Called from the task threads, hence the atomic counters. A null pointer means the claim
  // succeeded; any error other than a taken alias fails the test.
  auto judge = [&](const Error* err) {
    if (err == nullptr) {
      ++won;
    } else {
      EXPECT_TRUE(err->Is(domain::ErrFolderAliasTaken())) << err->text();
      ++taken;
    }
  };
  for (int i = 0; i < 16; ++i) {
    tasks.emplace_back([&, i] {
      // The creates are spread over two parents, and the renames touch no parent at all, so
      // locking a parent could not by itself keep the alias single.
      auto r = repo_->Create(Context::Background(), Folder{.Alias = "contested"}, i % 2 ? parent : 1);
      judge(r ? nullptr : &r.error());
    });
  }
  for (int64_t id : renamed) {
    tasks.emplace_back([&, id] {
      auto r = repo_->Update(Context::Background(), Folder{.Id = id, .Alias = "contested"});
      judge(r ? nullptr : &r.error());
    });
  }
  RunTogether(tasks);
  EXPECT_EQ(won.load(), 1);
  // 16 creates and 8 renames make 24 claims, so 23 must have been told that the alias is taken.
  EXPECT_EQ(taken.load(), static_cast<int>(tasks.size()) - 1);
  // Counted in the table as well, since the results alone would not show a second holder that had
  // been stored.
  EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM folders WHERE alias = 'contested'"), "1");
  ExpectTreeInvariants();
}

// Deletes of a folder racing with creates under it: either the folder goes
// and no child was made, or it stays with its children. No node is ever
// left without its parent.
TEST_P(FolderDBTest, DeletesRacingWithChildCreatesLeaveNoOrphans) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int64_t parent = Make("parent-" + std::to_string(round), 1);
    std::atomic<int> created{0}, deleted{0};
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 20; ++i) {
      // Of the 20 tasks 5 delete the parent and 15 create a child, 10 of them workspaces (odd i)
      // and 5 folders.
      if (i % 4 == 0) {
        tasks.emplace_back([&] {
          auto r = repo_->Delete(Context::Background(), Folder{.Id = parent});
          // A refused delete is not a failure here: it is the right answer once a child exists.
          if (r) ++deleted;
        });
      } else {
        tasks.emplace_back([&, i] {
          Folder f{.IsWorkspace = i % 2, .Alias = "child-" + std::to_string(round) + "-" + std::to_string(i)};
          auto r = repo_->Create(Context::Background(), f, parent);
          if (r) {
            ++created;
          } else {
            // Two errors are allowed because both kinds of child are made: for a missing parent a
            // workspace gets the first and a folder the second.
            EXPECT_TRUE(r.error().Is(domain::ErrParentFolderNotFound()) ||
                        r.error().Is(domain::ErrParentNotBelowRoot()))
                << r.error().text();
          }
        });
      }
    }
    RunTogether(tasks);
    auto folders = Folders();
    if (folders.contains(parent)) {
      EXPECT_EQ(*repo_->GetSonFolderCount(ctx_, parent), created.load());
      // If the parent is still there, all five deletes were refused, and that takes at least one
      // child.
      EXPECT_GT(created.load(), 0);
    } else {
      // A child that was made would have blocked the delete, so a parent that is gone means that
      // no create succeeded.
      EXPECT_EQ(created.load(), 0);
    }
    ExpectTreeInvariants();
  }
}

// A workspace delete racing with binds of resources and grants that lock the
// node: the delete either refuses (a resource went in first) or wins, and
// then no binding of the workspace is left behind.
TEST_P(FolderDBTest, WorkspaceDeletesRacingWithBindsLeaveNoBindingOfADeletedNode) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int64_t ws = Make("ws-" + std::to_string(round), 1, 1);
    const std::string id = std::to_string(ws);
    std::atomic<int> bound{0}, deleted{0}, refused{0};
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 21; ++i) {
      // Cluster bindings are exclusive: each round binds clusters of its own.
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      // The 21 tasks are split evenly: 7 deletes, 7 resource bindings and 7 role grants.
      if (i % 3 == 0) {
        tasks.emplace_back([&] {
          auto r = repo_->Delete(Context::Background(), Folder{.Id = ws});
          if (r) {
            ++deleted;
          } else {
            // The only refusal accepted is the one for resources. A delete that comes after
            // another has already won must therefore report success, so deleted can be more than
            // 1.
            EXPECT_EQ(r.error().text(),
                      "the workspace cannot be deleted because it has resources. workspace id is " + id);
            ++refused;
          }
        });
      } else if (i % 3 == 1) {
        tasks.emplace_back([&, n] {
          if (WriteOnNode(ws, "INSERT INTO workspaces_resources (resource_name, workspace_id, resource_type, "
                              "qproduct, resource_scope, quota_hard) VALUES ('c" + n + "', " + id +
                                  ", 'cluster', 'lodmir', '', '{}')")) {
            ++bound;
          }
        });
      } else {
        tasks.emplace_back([&, n] {
          // The result is not counted, because a grant does not block the delete: it is removed
          // with the workspace if it went in first, and finds no node if it came later.
          WriteOnNode(ws, "INSERT INTO members_roles_folders (member_id, member_name, member_type, role_name, "
                          "folder_id) VALUES ('u" + n + "', 'u" + n + "', 'user', 'Workspace Admin', " + id + ")");
        });
      }
    }
    RunTogether(tasks);
    const std::string resources =
        *tdb_->QueryText("SELECT COUNT(*) FROM workspaces_resources WHERE workspace_id = " + id);
    if (Folders().contains(ws)) {
      // A workspace that survived was refused all its deletes, so at least one resource went in,
      // and each bind that reported success must have its row.
      EXPECT_GT(bound.load(), 0);
      EXPECT_EQ(resources, std::to_string(bound.load()));
    } else {
      EXPECT_EQ(resources, "0");
      EXPECT_EQ(Bindings(ws), "0");
    }
    ExpectTreeInvariants();
  }
}

// Moves of workspaces between folders while the folders are being deleted:
// every move takes both nodes' locks (the lower id first), so moves in
// opposite directions finish without a deadlock, and no workspace lands in
// a folder that is gone.
TEST_P(FolderDBTest, MovesRacingWithEachOtherAndWithDeletesKeepTheTree) {
  int64_t a = Make("a", 1);
  int64_t b = Make("b", 1);
  std::vector<int64_t> targets;
  for (int i = 0; i < 3; ++i) targets.push_back(Make("target-" + std::to_string(i), 1));
  std::vector<int64_t> in_a, in_b;
  for (int i = 0; i < 6; ++i) in_a.push_back(Make("wa-" + std::to_string(i), a, 1));
  for (int i = 0; i < 6; ++i) in_b.push_back(Make("wb-" + std::to_string(i), b, 1));
  std::atomic<int> failed{0};
  std::vector<std::function<void()>> tasks;
  for (size_t i = 0; i < in_a.size(); ++i) {
    // Crossing moves: a's workspaces to b, b's to a.
    tasks.emplace_back([&, i] {
      // Must succeed whatever the other tasks do, since neither b nor the workspace is deleted in
      // this test.
      auto r = repo_->MoveWorkspace(Context::Background(), in_a[i], b);
      EXPECT_TRUE(r) << r.error().text();
    });
    tasks.emplace_back([&, i] {
      auto r = repo_->MoveWorkspace(Context::Background(), in_b[i], a);
      EXPECT_TRUE(r) << r.error().text();
    });
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    // Into a folder that a racing delete may take away.
    tasks.emplace_back([&, i] {
      // The first three workspaces of a are also being moved to b by the tasks above, so each of
      // them has two moves competing for it and may end in either place.
      auto r = repo_->MoveWorkspace(Context::Background(), in_a[i], targets[i]);
      if (!r) {
        EXPECT_TRUE(r.error().Is(domain::ErrMoveDestinationNotFound())) << r.error().text();
        ++failed;
      }
    });
    // The result is dropped because both are right: the target goes if it is empty and is refused
    // if a workspace got there first.
    tasks.emplace_back([&, i] { (void)repo_->Delete(Context::Background(), Folder{.Id = targets[i]}); });
  }
  RunTogether(tasks);
  ExpectTreeInvariants();
  auto folders = Folders();
  for (int64_t t : targets) {
    if (!folders.contains(t)) {
      EXPECT_EQ(*repo_->GetSonFolderCount(ctx_, t), 0);
    }
  }
  // These workspaces had a single move, from b to a, so their end is certain. Those of a are not
  // checked one by one, as some had two moves.
  for (int64_t w : in_b) EXPECT_NE(*repo_->GetParentFolder(ctx_, w), b);

  // What a move checks in its transaction.
  auto onto_workspace = repo_->MoveWorkspace(ctx_, in_b[0], in_b[1]);
  ASSERT_FALSE(onto_workspace);
  EXPECT_TRUE(onto_workspace.error().Is(domain::ErrMoveDestinationNotFound())) << onto_workspace.error().text();
  // A folder given as the node to move gets the same error as a missing id: MoveWorkspace moves
  // workspaces only.
  auto a_folder = repo_->MoveWorkspace(ctx_, a, b);
  ASSERT_FALSE(a_folder);
  EXPECT_TRUE(a_folder.error().Is(domain::ErrMoveWorkspaceNotFound())) << a_folder.error().text();
  auto missing = repo_->MoveWorkspace(ctx_, 999999, b);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrMoveWorkspaceNotFound())) << missing.error().text();
}

// Listings page by ascending id, whatever order the rows sit in on disk: a
// rename rewrites a row, which on PostgreSQL moves it to the end of the
// table, so pages without an order skipped some rows and repeated others.
TEST_P(FolderDBTest, PagesFollowTheIdsAfterRowsWereRewritten) {
  std::vector<int64_t> folders = {1}, workspaces;
  for (int i = 0; i < 12; ++i) folders.push_back(Make("f" + std::to_string(i), 1));
  for (int i = 0; i < 12; ++i) workspaces.push_back(Make("w" + std::to_string(i), folders[1], 1));
  // Starts at index 0, so the root is renamed too. The rewritten rows are spread over the list,
  // which would upset any order taken from the table itself.
  for (size_t i = 0; i < folders.size(); i += 3) {
    ASSERT_TRUE(repo_->Update(ctx_, Folder{.Id = folders[i], .Alias = "g" + std::to_string(i)}));
  }
  for (size_t i = 0; i < workspaces.size(); i += 2) {
    ASSERT_TRUE(repo_->Update(ctx_, Folder{.Id = workspaces[i], .Alias = "v" + std::to_string(i)}));
  }

  // Keeps the order and any repeats, unlike the set used in TreeListings, because both are what
  // this test is about.
  auto ids = [](const std::vector<Folder>& v) {
    std::vector<int64_t> out;
    for (const auto& f : v) out.push_back(f.Id);
    return out;
  };
  std::vector<int64_t> all = folders;
  all.insert(all.end(), workspaces.begin(), workspaces.end());
  for (int32_t kind : {0, 1}) {
    const auto& want = kind == 0 ? folders : workspaces;
    std::vector<int64_t> listed, by_ids;
    // Three pages of 5 cover both kinds: the 13 folders come as 5, 5 and 3 rows, the 12 workspaces
    // as 5, 5 and 2.
    for (int page = 1; page <= 3; ++page) {
      auto l = repo_->List(ctx_, page, 5, Folder{.IsWorkspace = kind});
      ASSERT_TRUE(l) << l.error().text();
      for (int64_t id : ids(l->Folders)) listed.push_back(id);
      auto b = repo_->ListByIds(ctx_, all, page, 5, kind);
      ASSERT_TRUE(b) << b.error().text();
      for (int64_t id : ids(b->Folders)) by_ids.push_back(id);
    }
    EXPECT_EQ(listed, want) << "List, kind " << kind;
    EXPECT_EQ(by_ids, want) << "ListByIds, kind " << kind;
  }
  // The listings without pages must follow the ids as well.
  EXPECT_EQ(ids(repo_->ListAllWorkspaces(ctx_).value()), workspaces);
  EXPECT_EQ(ids(repo_->ListSubWorkspaceByAncestor(ctx_, 1).value().Folders), workspaces);
}

// Text with a NUL character would be cut short on its way to the database:
// it is refused as InvalidArgument and nothing is written.
TEST_P(FolderDBTest, TextWithANulCharacterIsRefused) {
  int64_t a = Make("a", 1);
  // The length is passed because the string would otherwise end at the NUL. Cut there, it would
  // read "a", the alias of the folder just made, so a find would even return a row.
  const std::string nul("a\0hidden", 8);
  std::vector<std::pair<std::string, Result<void>>> cases;
  auto drop = [](const auto& r) -> Result<void> {
    if (r) return Ok();
    return Fail(r.error());
  };
  cases.emplace_back("create, alias", drop(repo_->Create(ctx_, Folder{.Alias = nul}, 1)));
  cases.emplace_back("create, name", drop(repo_->Create(ctx_, Folder{.Name = nul, .Alias = "b"}, 1)));
  cases.emplace_back("update", drop(repo_->Update(ctx_, Folder{.Id = a, .Alias = nul})));
  cases.emplace_back("find", drop(repo_->Find(ctx_, Folder{.Alias = nul})));
  cases.emplace_back("list", drop(repo_->List(ctx_, 1, -1, Folder{.Name = nul})));
  cases.emplace_back("search", drop(repo_->ListFoldersWithParent(ctx_, {a}, nul, 1, -1)));
  for (const auto& [name, r] : cases) {
    ASSERT_FALSE(r) << name;
    // The error must carry a status; the check for null comes before the code is read from it.
    const rpc::Status* st = rpc::StatusOf(r.error());
    ASSERT_NE(st, nullptr) << name << ": " << r.error().text();
    EXPECT_EQ(st->code, rpc::Code::kInvalidArgument) << name;
    EXPECT_NE(r.error().text().find("must not contain a NUL character"), std::string::npos) << name;
  }
  // Only the root and a are left, so neither of the two creates wrote a row.
  EXPECT_EQ(Folders().size(), 2u);
  EXPECT_EQ(Folders().at(a).first, "a");
}

TEST_P(FolderDBTest, CancelledContextRunsNothing) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the first call, so none of the calls below has any time to work in.
  cancel();
  auto folders = Folders();
  auto rows = Closure();
  auto c = repo_->Create(ctx, Folder{.Alias = "late"}, 1);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(Context::Canceled())) << c.error().text();
  auto l = repo_->ListTree(ctx);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(Context::Canceled())) << l.error().text();
  // The root has no children in this test, so the refusal cannot come from the rule about
  // subfolders.
  EXPECT_FALSE(repo_->Delete(ctx, Folder{.Id = 1}));
  EXPECT_EQ(Folders(), folders);
  EXPECT_EQ(Closure(), rows);
}

// The migration that starts keeping the totals, over an installation that
// already holds folders and workspaces, while a server that has not been
// upgraded yet keeps writing folders: once it is done, the kept totals are
// the numbers of rows.
class FolderCountsMigrationTest : public ::testing::TestWithParam<Engine> {};

// Works in two steps on a database of its own: first the migrations before the counts, then rows
// of both kinds, then the full set while a second thread writes. The other fixture would not do,
// as its SetUp expects a database that is already migrated.
TEST_P(FolderCountsMigrationTest, TotalsCountTheRowsWrittenBeforeAndWhileItRuns) {
  const Context ctx = Context::Background();
  auto tdb = TestDatabase::Create(GetParam());
  ASSERT_TRUE(tdb) << tdb.error().text();
  auto db = db::New(tdb->Config(), false);
  ASSERT_TRUE(db) << db.error().text();
  const std::filesystem::path all =
      std::filesystem::path(testsupport::SourceDir()) / "sql" / std::string(testsupport::EngineName(GetParam()));
  auto files = db::ListUpMigrations(all);
  ASSERT_TRUE(files) << files.error().text();
  // The migrations before the counts, in a directory of their own.
  const std::filesystem::path earlier = std::filesystem::temp_directory_path() / ("earlier-" + tdb->name());
  std::filesystem::create_directories(earlier);
  // Once the counts migration is met the flag stays set, so that file and all listed after it are
  // held back. This relies on the list being in the order the migrations run.
  bool counted = false;
  for (const auto& f : *files) {
    if (f.title.find("folder_counts") != std::string::npos) counted = true;
    if (!counted) std::filesystem::copy_file(f.path, earlier / f.path.filename());
  }
  auto first = db::MigrateUp(**db, earlier, ctx);
  // The result is checked only after the directory is removed, so a failed migration leaves
  // nothing behind in the temporary path.
  std::filesystem::remove_all(earlier);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(tdb->Execute("INSERT INTO folders (name, is_workspace, alias) VALUES ('f', 0, 'f1'), ('f', 0, 'f2'), "
                           "('w', 1, 'w1'), ('w', 1, 'w2'), ('w', 1, 'w3')"));

  // The writer adds and removes rows of both kinds until the migration is
  // done and a few more after it.
  std::atomic<bool> migrated{false};
  std::thread writer([&] {
    // Goes on until the migration is reported done and then for 20 more rounds, so there are also
    // rows written when the totals should already be kept.
    for (int i = 0, after = 0; after < 20; ++i) {
      if (migrated.load()) ++after;
      auto s = (*db)->Session(ctx);
      ASSERT_TRUE(s) << s.error().text();
      const std::string alias = "'raced-" + std::to_string(i) + "'";
      ASSERT_TRUE(s->Exec("INSERT INTO folders (name, is_workspace, alias) VALUES ('r', " + std::to_string(i % 2) +
                          ", " + alias + ")"));
      // Of six rows in a row, numbers 0 and 3 are deleted again, one of each kind. Both totals
      // thus have to go down as well as up while the table keeps growing.
      if (i % 3 == 0) ASSERT_TRUE(s->Exec("DELETE FROM folders WHERE alias = " + alias));
    }
  });
  auto second = db::MigrateUp(**db, all, ctx);
  // Set whether or not the migration succeeded, and before the join: the writer ends only after
  // seeing it. The ASSERT on the result waits until after the join, because returning with a
  // running thread would end the whole program.
  migrated.store(true);
  writer.join();
  ASSERT_TRUE(second) << second.error().text();

  // A repository built by hand on the migrated database, as this test has no fixture to provide
  // one.
  FolderDBRepository repo(*db);
  for (int32_t kind : {0, 1}) {
    auto rows = tdb->QueryText("SELECT COUNT(*) FROM folders WHERE is_workspace = " + std::to_string(kind));
    ASSERT_TRUE(rows) << rows.error().text();
    auto l = repo.List(ctx, 1, 10, Folder{.IsWorkspace = kind});
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(std::to_string(l->Total), *rows) << "kind " << kind;
  }
}

// A TEST_P body runs only through an instantiation such as this one, which makes one test per
// engine, named after it.
INSTANTIATE_TEST_SUITE_P(Engines, FolderCountsMigrationTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

INSTANTIATE_TEST_SUITE_P(Engines, FolderDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::repository
