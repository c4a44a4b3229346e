// The folder and workspace bindings store on both engines: grants, revocations
// and role swaps with their all-or-nothing transactions, the reads through the
// ancestors of a node, the paged member listings and the counts.
//
// The fixture tree (ids fixed, made with plain SQL so the tree store plays no
// part):
//
//   1 root ── 2 "Team A" ── 3 "Team A/1" ── 4 workspace "ws-deep"
//          └─ 5 workspace "ws-top"
#include "internal/repository/folder_authz_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "internal/infra/db/soci_types.h"
#include "internal/repository/folder_db.h"
#include "internal/repository/role_db.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::Member;
using domain::MemberRoleFolder;
using domain::MemberRoles;
using testsupport::Engine;
using testsupport::TestDatabase;

// member_id, member_name, member_type, role_name, folder_id
using Row = std::tuple<std::string, std::string, std::string, std::string, int64_t>;

// These must match the ids in the SetUp inserts. Tests use 99 and 999 for nodes that do not exist,
// and 100 upwards for nodes they create themselves.
constexpr int64_t kRoot = 1, kTeam = 2, kSub = 3, kDeepWs = 4, kTopWs = 5;

// Runs call(0) ... call(n - 1) each on its own thread, all released at the
// same moment, and returns when every one has ended.
template <class F>
void AllAtOnce(int n, F call) {
  // The count must equal the number of threads started: the latch opens when the n-th thread
  // arrives, and with fewer than n the others would wait forever.
  std::latch go(n);
  // Declared after the latch, so it is destroyed first. Destroying a jthread joins it, which is
  // what makes the function wait, and it keeps go and call alive until the last thread has
  // finished with them.
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) {
    // The index is copied because the loop changes i while the threads run. The other captures can
    // be references, since the threads are joined before the function returns.
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      call(i);
    });
  }
}

// In the two delete races the thread with index kRacers / 2, here 10, does the delete, and the
// other 19 grant.
constexpr int kRacers = 20;

// SetUp inserts these names as roles. Authorize refuses a role that has no row, so a test granting
// another name has to insert it first. The custom role has no folder or workspace counterpart and
// so shows what the ancestor read does with such names.
const std::vector<std::string> kRoles = {"Folder Admin",     "Folder Editor",    "Folder Viewer", "Workspace Admin",
                                         "Workspace Editor", "Workspace Viewer", "custom-role"};

class FolderAuthzDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the code below would go on with a database that was not set up.
    if (HasFatalFailure()) return;
    repo_.emplace(db_);

    // Whatever the migrations seed, the fixture's tree and roles only.
    for (const char* table : {"folder_tree", "folders", "roles", "members_roles_folders", "workspaces_resources"}) {
      // Emptying the tables makes the exact row lists and counts in the tests hold whatever the
      // migrations insert, and frees the fixed ids for the fixture.
      ASSERT_TRUE(tdb_->Execute(std::string("DELETE FROM ") + table));
    }
    ASSERT_TRUE(tdb_->Execute(
        "INSERT INTO folders (id, name, is_workspace, alias) VALUES (1, 'root', 0, 'root'), (2, 'a', 0, 'Team A'), "
        "(3, 'a1', 0, 'Team A/1'), (4, 'w4', 1, 'ws-deep'), (5, 'w5', 1, 'ws-top')"));
    // One row per ancestor and descendant pair, with the number of steps between them. Node 4 has
    // four rows: (1, 4, 3), (2, 4, 2), (3, 4, 1) and itself at distance 0. The zero rows let a
    // read through the ancestors also find bindings made on the node itself.
    ASSERT_TRUE(tdb_->Execute(
        "INSERT INTO folder_tree (ancestor_id, descendant_id, distance) VALUES (1, 1, 0), (1, 2, 1), (2, 2, 0), "
        "(1, 3, 2), (2, 3, 1), (3, 3, 0), (1, 4, 3), (2, 4, 2), (3, 4, 1), (4, 4, 0), (1, 5, 1), (5, 5, 0)"));
    for (const auto& role : kRoles) {
      ASSERT_TRUE(tdb_->Execute("INSERT INTO roles (name, type, auth_scope) VALUES ('" + role + "', 'internal', '')"));
    }
  }

  // A binding made directly in the table, for the reads.
  void Bind(const std::string& name, const std::string& type, const std::string& role, int64_t folder,
            const std::string& id = "") {
    // Nothing here checks that the node exists, so tests can bind on node 99 to get a binding
    // without a node. The times are not set, which the tests on CreatedAt and UpdatedAt count on.
    // Values are pasted into the statement, so they must not contain a quote.
    ASSERT_TRUE(tdb_->Execute(
        "INSERT INTO members_roles_folders (member_id, member_name, member_type, role_name, folder_id) VALUES ('" + id +
        "', '" + name + "', '" + type + "', '" + role + "', " + std::to_string(folder) + ")"));
  }

  // Every binding, as a sorted list (duplicates kept).
  std::vector<Row> Rows() {
    // The vector sizes are the most rows one fetch can return; soci then shrinks them to the
    // number fetched. A test with more than 1000 bindings would see only the first 1000.
    std::vector<std::string> ids(1000), names(1000), types(1000), roles(1000);
    std::vector<long long> folders(1000);
    auto s = db_->Session(ctx_);
    // The ASSERT macros return without a value, so they cannot be used in a function that returns
    // one; EXPECT takes their place here.
    EXPECT_TRUE(s);
    auto r = s->Run([&](soci::session& sql) {
      sql << "SELECT member_id, member_name, member_type, role_name, folder_id FROM members_roles_folders",
          soci::into(ids), soci::into(names), soci::into(types), soci::into(roles), soci::into(folders);
    });
    EXPECT_TRUE(r) << r.error().text();
    std::vector<Row> out;
    for (size_t i = 0; i < ids.size(); ++i) out.emplace_back(ids[i], names[i], types[i], roles[i], folders[i]);
    // The query has no ORDER BY, so the order is made here: by id, name, type, role and then
    // folder. Expected lists must be written in that order; for example, a row with id g-1 comes
    // before one with u-1.
    std::sort(out.begin(), out.end());
    return out;
  }

  // A trigger that refuses to insert a binding of this role, so that one
  // insert of a transaction fails after the statements before it succeeded.
  void RefuseInsertsOf(const std::string& role) {
    // Both engines must end with the text "binding refused", which the tests look for in the
    // error. The trigger stays for the rest of the test and also hits Bind, so make the bindings
    // of this role before calling it.
    if (GetParam() == Engine::kPostgres) {
      // Returning NEW lets the other roles through unchanged; a BEFORE trigger that returned NULL
      // would drop their rows silently instead of failing.
      ASSERT_TRUE(tdb_->Execute(
          "CREATE FUNCTION refuse_binding() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.role_name = '" + role +
          "' THEN RAISE EXCEPTION 'binding refused'; END IF; RETURN NEW; END $$"));
      ASSERT_TRUE(tdb_->Execute(
          "CREATE TRIGGER refuse_binding BEFORE INSERT ON members_roles_folders FOR EACH ROW EXECUTE FUNCTION "
          "refuse_binding()"));
    } else {
      auto r = tdb_->Execute(
          "CREATE TRIGGER refuse_binding BEFORE INSERT ON members_roles_folders FOR EACH ROW BEGIN IF NEW.role_name = '" +
          role + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'binding refused'; END IF; END");
      ASSERT_TRUE(r) << r.error().text();
    }
  }

  // Builds the argument of Authorize. The id is empty unless given, and it is stored with the
  // inserted rows, so tests that compare Rows() by id have to pass one.
  static MemberRoles Grant(std::string name, std::string type, int64_t folder, std::vector<std::string> roles,
                           std::string id = "") {
    return MemberRoles{.MemberId = std::move(id),
                       .MemberName = std::move(name),
                       .MemberType = std::move(type),
                       .FolderId = folder,
                       .RoleNames = std::move(roles)};
  }

  // Serves as the argument of Deauthorize and Reauthorize and as the filter of ListMembersRoles,
  // where an empty type or role means no restriction. Members not named here keep their defaults.
  static MemberRoleFolder Binding(std::string name, std::string type, std::string role, int64_t folder,
                                  std::string id = "") {
    return MemberRoleFolder{.MemberId = std::move(id),
                            .MemberName = std::move(name),
                            .MemberType = std::move(type),
                            .RoleName = std::move(role),
                            .FolderId = folder};
  }

  Context ctx_ = Context::Background();
  // Optional because the repository needs db_, which is ready only after the base SetUp has run;
  // the constructor of the fixture would be too early.
  std::optional<FolderAuthzDBRepository> repo_;
};

TEST_P(FolderAuthzDBTest, AuthorizeAddsOnlyTheRolesNotYetHeld) {
  // Neither role is held yet, so both are inserted, and the returned Folder describes the node
  // granted on, as read from the folders table.
  auto first = repo_->Authorize(ctx_, Grant("alice", "user", kTeam, {"Folder Admin", "Folder Viewer"}, "u-1"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->Changed);
  ASSERT_TRUE(first->Folder);
  EXPECT_EQ(first->Folder->Id, kTeam);
  EXPECT_EQ(first->Folder->Alias, "Team A");
  EXPECT_EQ(first->Folder->IsWorkspace, 0);

  // Held roles: nothing changes.
  auto again = repo_->Authorize(ctx_, Grant("alice", "user", kTeam, {"Folder Viewer", "Folder Admin"}, "u-1"));
  ASSERT_TRUE(again) << again.error().text();
  // The roles are given in the other order to show that the comparison with the held ones does not
  // depend on it. Folder is filled even though nothing was written.
  EXPECT_FALSE(again->Changed);
  ASSERT_TRUE(again->Folder);
  EXPECT_EQ(again->Folder->Id, kTeam);

  // One held, one new: one row; the held roles are kept. The same name as a
  // group and the same user on another node are other members' bindings.
  auto more = repo_->Authorize(ctx_, Grant("alice", "user", kTeam, {"Folder Viewer", "Folder Editor"}, "u-1"));
  ASSERT_TRUE(more) << more.error().text();
  EXPECT_TRUE(more->Changed);
  ASSERT_TRUE(repo_->Authorize(ctx_, Grant("alice", "group", kTeam, {"Folder Viewer"}, "g-1")));
  // A folder role on a workspace node is accepted: Authorize does not compare the kind of role
  // with the kind of node.
  ASSERT_TRUE(repo_->Authorize(ctx_, Grant("alice", "user", kDeepWs, {"Folder Viewer"}, "u-1")));

  // Two rows from the first grant, none from the second and one from each of the other three make
  // five. Rows() keeps duplicates, so a held role inserted again would show up as a sixth.
  EXPECT_EQ(Rows(), (std::vector<Row>{{"g-1", "alice", "group", "Folder Viewer", kTeam},
                                      {"u-1", "alice", "user", "Folder Admin", kTeam},
                                      {"u-1", "alice", "user", "Folder Editor", kTeam},
                                      {"u-1", "alice", "user", "Folder Viewer", kTeam},
                                      {"u-1", "alice", "user", "Folder Viewer", kDeepWs}}));

  // Inserted rows carry their times.
  auto listed = repo_->ListFolderAuthzByFolderId(ctx_, kDeepWs);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_GT(listed->front().Id, 0);
  EXPECT_FALSE(listed->front().CreatedAt.IsZero());
  // An insert writes the same time into both columns. Rows made with Bind have neither, so this
  // needs a binding made through Authorize.
  EXPECT_EQ(listed->front().CreatedAt, listed->front().UpdatedAt);
}

// Authorize has to find out which roles are held before it inserts the rest. If two identical
// grants could do that side by side, both would find nothing and both would insert; the grants on
// one node must therefore take turns, for folders and workspaces alike.
TEST_P(FolderAuthzDBTest, ParallelIdenticalGrantsMakeOneBindingOnFoldersAndWorkspaces) {
  for (int64_t node : {kTeam, kDeepWs}) {
    SCOPED_TRACE(node);
    // Atomic because the racing threads update them together. They are read after AllAtOnce has
    // joined the threads, so the values are final by then.
    std::atomic<int> failed{0}, changed{0};
    AllAtOnce(kRacers, [&](int) {
      auto r = repo_->Authorize(ctx_, Grant("devs", "group", node, {"Folder Viewer", "Workspace Admin"}, "g-1"));
      if (!r) {
        ++failed;
        ADD_FAILURE() << r.error().text();
      } else if (r->Changed) {
        ++changed;
      }
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(changed, 1);  // one grant added the roles, every other found them held
  }
  // Two roles on two nodes make four rows. The rows of the first node are still there when the
  // second is raced, so one comparison after the loop covers both.
  EXPECT_EQ(Rows(), (std::vector<Row>{{"g-1", "devs", "group", "Folder Viewer", kTeam},
                                      {"g-1", "devs", "group", "Folder Viewer", kDeepWs},
                                      {"g-1", "devs", "group", "Workspace Admin", kTeam},
                                      {"g-1", "devs", "group", "Workspace Admin", kDeepWs}}));
}

// A grant that commits before the delete must have its binding removed with the node, and one that
// comes later must find no node. Which of the two happens varies from run to run, so several
// rounds are raced.
TEST_P(FolderAuthzDBTest, GrantsRacingTheDeleteOfTheirNodeLeaveNoBindingOfIt) {
  FolderDBRepository folders(db_);
  for (int round = 0; round < 5; ++round) {
    // Rounds use ids 100 to 104, clear of the fixture's 1 to 5. The delete removes the node, so
    // each round needs a new one.
    const int64_t node = 100 + round;
    ASSERT_TRUE(tdb_->Execute("INSERT INTO folders (id, name, is_workspace, alias) VALUES (" + std::to_string(node) +
                              ", 'w', 1, 'ws-" + std::to_string(node) + "')"));
    // The node hangs directly under the root, so its two tree rows are the root at distance 1 and
    // itself at distance 0.
    ASSERT_TRUE(tdb_->Execute("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) VALUES (1, " +
                              std::to_string(node) + ", 1), (" + std::to_string(node) + ", " + std::to_string(node) +
                              ", 0)"));
    // One delete in the middle of the grants.
    AllAtOnce(kRacers, [&](int i) {
      if (i == kRacers / 2) {
        domain::Folder f;
        f.Id = node;
        auto r = folders.Delete(ctx_, f);
        EXPECT_TRUE(r) << r.error().text();
        return;
      }
      // Every thread grants to a different member, so no grant can end early because the role is
      // already held; each one that wins adds a row of its own.
      auto r = repo_->Authorize(ctx_, Grant("user-" + std::to_string(i), "user", node, {"Workspace Viewer"}));
      if (!r) {
        // Losing to the delete is the one failure allowed. A deadlock or a constraint error
        // reaching the caller would fail the test.
        EXPECT_TRUE(r.error().Is(domain::ErrFolderOrWorkspaceNotFound())) << r.error().text();
      }
    });
    // Checked once all threads have ended: a row here would be a binding committed after the
    // delete had cleared the node's bindings. QueryText returns the count as text, hence the
    // comparison with a string.
    EXPECT_EQ(*tdb_->QueryText("SELECT COUNT(*) FROM members_roles_folders WHERE folder_id = " +
                               std::to_string(node)),
              "0")
        << "round " << round;
  }
}

// Unlike a node, a role is not deleted together with its bindings: DeleteRole refuses while one
// exists. A round can therefore end in two ways, with the role and its bindings gone or with the
// role kept.
TEST_P(FolderAuthzDBTest, GrantsRacingTheDeleteOfTheirRoleLeaveNoBindingOfIt) {
  RoleDBRepository roles(db_);
  for (int round = 0; round < 5; ++round) {
    // A name per round keeps the counts below apart, because bindings left from earlier rounds
    // stay on the same workspace.
    const std::string role = "short-lived-" + std::to_string(round);
    ASSERT_TRUE(tdb_->Execute("INSERT INTO roles (name, type, auth_scope) VALUES ('" + role +
                              "', 'custom', 'workspace')"));
    // Written by the deleting thread and read after the join, to tell which of the two endings to
    // check.
    std::atomic<bool> deleted{false};
    AllAtOnce(kRacers, [&](int i) {
      if (i == kRacers / 2) {
        // Refused while a binding exists; succeeds when it came first.
        deleted = roles.DeleteRole(ctx_, role).has_value();
        return;
      }
      auto r = repo_->Authorize(ctx_, Grant("user-" + std::to_string(i), "user", kTopWs, {role}));
      if (!r) {
        EXPECT_TRUE(r.error().Is(domain::ErrRoleNotExists())) << r.error().text();
      }
    });
    const std::string bindings =
        *tdb_->QueryText("SELECT COUNT(*) FROM members_roles_folders WHERE role_name = '" + role + "'");
    const std::string left = *tdb_->QueryText("SELECT COUNT(*) FROM roles WHERE name = '" + role + "'");
    // A successful delete means no grant had committed before it, and those after it must have
    // found no role, so both counts are zero. After a refused delete the role row must still be
    // there.
    if (deleted) {
      EXPECT_EQ(bindings, "0") << "round " << round;
      EXPECT_EQ(left, "0");
    } else {
      EXPECT_EQ(left, "1") << "round " << round;
    }
  }
}

// The three names differ only in letter case or a trailing blank. A column collation that ignored
// either would take two of them for one member, and the later grant would find its role already
// held and add no row.
TEST_P(FolderAuthzDBTest, MemberNamesCompareExactly) {
  ASSERT_TRUE(repo_->Authorize(ctx_, Grant("Dev", "group", kTeam, {"Folder Viewer"}, "g-1")));
  ASSERT_TRUE(repo_->Authorize(ctx_, Grant("dev", "group", kTeam, {"Folder Viewer"}, "g-2")));
  ASSERT_TRUE(repo_->Authorize(ctx_, Grant("dev ", "group", kTeam, {"Folder Viewer"}, "g-3")));
  EXPECT_EQ(Rows(), (std::vector<Row>{{"g-1", "Dev", "group", "Folder Viewer", kTeam},
                                      {"g-2", "dev", "group", "Folder Viewer", kTeam},
                                      {"g-3", "dev ", "group", "Folder Viewer", kTeam}}));
  // No id is passed, yet the binding with id g-2 goes: a revocation finds its row by name, type,
  // role and node. The two similar names must survive it.
  auto revoked = repo_->Deauthorize(ctx_, Binding("dev", "group", "Folder Viewer", kTeam));
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(Rows(), (std::vector<Row>{{"g-1", "Dev", "group", "Folder Viewer", kTeam},
                                      {"g-3", "dev ", "group", "Folder Viewer", kTeam}}));
}

TEST_P(FolderAuthzDBTest, AuthorizeRefusalsInsertNothing) {
  Bind("alice", "user", "Folder Viewer", kTeam);
  const auto before = Rows();

  // Node 999 does not exist, but with no roles to add the call succeeds without reporting that,
  // and it leaves Folder unset.
  auto none = repo_->Authorize(ctx_, Grant("alice", "user", 999, {}));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->Changed);
  EXPECT_FALSE(none->Folder);

  struct Case {
    const char* what;
    MemberRoles grant;
    // A reference, so the error functions must return objects that live longer than this table.
    const Error& want;
  };
  // The first two cases also name Folder Admin, which exists and is not held by alice, so
  // inserting before all the names are checked would leave a row behind. Naming a role twice is
  // refused like an unknown one, so a caller must remove duplicates first.
  for (const auto& c : std::vector<Case>{
           {"unknown role", Grant("alice", "user", kTeam, {"Folder Admin", "no-such-role"}),
            domain::ErrRoleNotExists()},
           {"role named twice", Grant("alice", "user", kTeam, {"Folder Admin", "Folder Admin"}),
            domain::ErrRoleNotExists()},
           {"role text is bound, not SQL", Grant("alice", "user", kTeam, {"x') OR ('1'='1"}),
            domain::ErrRoleNotExists()},
           // Role names compare exactly on both engines.
           {"other letter case", Grant("alice", "user", kTeam, {"folder admin"}), domain::ErrRoleNotExists()},
           {"trailing blank", Grant("alice", "user", kTeam, {"Folder Admin "}), domain::ErrRoleNotExists()},
           {"missing node", Grant("alice", "user", 999, {"Folder Admin"}), domain::ErrFolderOrWorkspaceNotFound()},
       }) {
    auto r = repo_->Authorize(ctx_, c.grant);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(c.want)) << c.what << ": " << r.error().text();
    // The text is compared as well as the kind, so the error must arrive without anything added
    // around it.
    EXPECT_EQ(r.error().text(), c.want.text()) << c.what;
  }
  EXPECT_EQ(Rows(), before);
}

TEST_P(FolderAuthzDBTest, AuthorizeRollsBackEveryInsertWhenOneFails) {
  // The order of the roles in the grant below matters: they are inserted in list order, so the
  // accepted one has to come first. The other way round nothing would have been written yet, and
  // the rollback would go untested.
  RefuseInsertsOf("Folder Viewer");
  // "Folder Admin" is inserted first and succeeds; "Folder Viewer" is refused.
  auto r = repo_->Authorize(ctx_, Grant("alice", "user", kTeam, {"Folder Admin", "Folder Viewer"}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("binding refused"), std::string::npos) << r.error().text();
  EXPECT_TRUE(Rows().empty());
}

// The three other bindings each differ from the revoked one in a single column: the role, the type
// or the node. Leaving any of these out of the DELETE condition would remove one row too many.
TEST_P(FolderAuthzDBTest, DeauthorizeRemovesOneMembersBindingOfOneRole) {
  Bind("alice", "user", "Folder Admin", kTeam, "u-1");
  Bind("alice", "user", "Folder Viewer", kTeam, "u-1");
  Bind("alice", "group", "Folder Admin", kTeam, "g-1");
  Bind("alice", "user", "Folder Admin", kSub, "u-1");

  auto gone = repo_->Deauthorize(ctx_, Binding("alice", "user", "Folder Admin", kTeam));
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_TRUE(gone->Changed);
  ASSERT_TRUE(gone->Folder);
  EXPECT_EQ(gone->Folder->Alias, "Team A");
  EXPECT_EQ(Rows(), (std::vector<Row>{{"g-1", "alice", "group", "Folder Admin", kTeam},
                                      {"u-1", "alice", "user", "Folder Admin", kSub},
                                      {"u-1", "alice", "user", "Folder Viewer", kTeam}}));

  // Nothing left to revoke: no error, nothing changed.
  auto again = repo_->Deauthorize(ctx_, Binding("alice", "user", "Folder Admin", kTeam));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->Changed);
  EXPECT_EQ(again->Folder->Id, kTeam);

  // A missing node is reported as an error, unlike a binding that is not there, so callers can
  // tell the two apart.
  auto missing = repo_->Deauthorize(ctx_, Binding("alice", "user", "Folder Viewer", 999));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrFolderOrWorkspaceNotFound())) << missing.error().text();
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_P(FolderAuthzDBTest, ReauthorizeSwapsTheRoleInOneTransaction) {
  Bind("bob", "user", "Folder Viewer", kTeam, "u-2");
  // The same member and role on a child node, to show that the swap touches the named node only
  // and does not go down the tree.
  Bind("bob", "user", "Folder Viewer", kSub, "u-2");

  auto swapped = repo_->Reauthorize(ctx_, Binding("bob", "user", "Folder Editor", kTeam, "u-2"), "Folder Viewer");
  ASSERT_TRUE(swapped) << swapped.error().text();
  EXPECT_EQ(swapped->Id, kTeam);
  EXPECT_EQ(swapped->Alias, "Team A");
  EXPECT_EQ(Rows(), (std::vector<Row>{{"u-2", "bob", "user", "Folder Editor", kTeam},
                                      {"u-2", "bob", "user", "Folder Viewer", kSub}}));

  // The new role already held: the old binding goes, no second row comes.
  Bind("bob", "user", "Folder Admin", kSub, "u-2");
  // After this second Bind bob holds both roles on kSub. Deleting Folder Viewer and inserting
  // Folder Admin unconditionally would leave Folder Admin there twice; the expected list has it
  // once.
  ASSERT_TRUE(repo_->Reauthorize(ctx_, Binding("bob", "user", "Folder Admin", kSub), "Folder Viewer"));
  EXPECT_EQ(Rows(), (std::vector<Row>{{"u-2", "bob", "user", "Folder Admin", kSub},
                                      {"u-2", "bob", "user", "Folder Editor", kTeam}}));
}

TEST_P(FolderAuthzDBTest, ReauthorizeFailuresLeaveEveryRowAsItWas) {
  Bind("bob", "user", "Folder Viewer", kTeam, "u-2");
  // The group named bob holds Folder Admin while the user does not. The first case below would
  // succeed if the old binding were looked up without the member type.
  Bind("bob", "group", "Folder Admin", kTeam, "g-2");
  const auto before = Rows();

  struct Case {
    const char* what;
    MemberRoleFolder param;
    std::string oldRole;
    const Error& want;
  };
  for (const auto& c : std::vector<Case>{
           // The new role exists, but the old one is not held (by this type).
           {"old role not held", Binding("bob", "user", "Folder Editor", kTeam), "Folder Admin",
            domain::ErrMemberRoleNotFound()},
           // The old binding is deleted before the new role is looked up.
           {"unknown new role", Binding("bob", "user", "no-such-role", kTeam), "Folder Viewer",
            domain::ErrRoleNotExists()},
           {"missing node", Binding("bob", "user", "Folder Editor", 999), "Folder Viewer",
            domain::ErrFolderOrWorkspaceNotFound()},
       }) {
    auto r = repo_->Reauthorize(ctx_, c.param, c.oldRole);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(c.want)) << c.what << ": " << r.error().text();
    EXPECT_EQ(r.error().text(), c.want.text()) << c.what;
    // Compared after every case, because a case that left a change behind would also alter the
    // starting point of the next one.
    EXPECT_EQ(Rows(), before) << c.what;
  }

  // The last step, the insert, fails: the deletion is undone as well.
  RefuseInsertsOf("Folder Editor");
  // The user bob does not hold Folder Editor, so the swap really gets to its insert and meets the
  // trigger; with the role already held, no insert would be tried.
  auto r = repo_->Reauthorize(ctx_, Binding("bob", "user", "Folder Editor", kTeam), "Folder Viewer");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("binding refused"), std::string::npos) << r.error().text();
  EXPECT_EQ(Rows(), before);
}

// A binding on a folder also counts for the workspaces below it, with the folder role turned into
// the workspace role of the same level. Names without such a counterpart, like custom-role, pass
// through unchanged.
TEST_P(FolderAuthzDBTest, RolesReachingAWorkspaceThroughItsAncestors) {
  Bind("devs", "group", "Folder Viewer", kTeam);
  Bind("alice", "user", "Folder Admin", kTeam);
  Bind("alice", "user", "Workspace Admin", kDeepWs);
  Bind("bob", "user", "custom-role", kSub);
  Bind("bob", "user", "Folder Editor", kRoot);
  Bind("carol", "user", "Workspace Editor", kTopWs);  // another branch
  Bind("dave", "user", "Folder Admin", 99);           // no node

  // The ancestors of node 4 are 3, 2, 1 and itself, so five of the seven bindings apply. Carol's
  // is on node 5 and dave's on a node outside the tree.
  auto got = repo_->ListAllMembersRolesByAncestor(ctx_, kDeepWs);
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  for (const auto& m : *got) {
    // The rows tell who holds which role, not where it was bound or under which id, so callers
    // must not read these two fields.
    EXPECT_EQ(m.FolderId, 0);
    EXPECT_TRUE(m.MemberId.empty());
    rows.emplace_back(m.MemberName, m.MemberType, m.RoleName);
  }
  std::sort(rows.begin(), rows.end());
  // alice's folder role and her workspace role read the same: two rows.
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string, std::string>>{
                      {"alice", "user", "Workspace Admin"},
                      {"alice", "user", "Workspace Admin"},
                      {"bob", "user", "Workspace Editor"},
                      {"bob", "user", "custom-role"},
                      {"devs", "group", "Workspace Viewer"}}));

  // The ancestors of node 5 are the root and itself. Bob arrives through the root with Folder
  // Editor turned into Workspace Editor, carol by her own binding; what is bound on Team A does
  // not reach this branch.
  auto top = repo_->ListAllMembersRolesByAncestor(ctx_, kTopWs);
  ASSERT_TRUE(top) << top.error().text();
  std::set<std::string> names;
  for (const auto& m : *top) names.insert(m.MemberName + "/" + m.RoleName);
  EXPECT_EQ(names, (std::set<std::string>{"bob/Workspace Editor", "carol/Workspace Editor"}));
}

TEST_P(FolderAuthzDBTest, MembersThroughTheAncestorsArePagedWithOneTotal) {
  // Bound on the workspace, its folders and the root; alice twice (two
  // roles), "ann" under two member ids, a group and another branch aside.
  Bind("alice", "user", "Folder Admin", kTeam, "u-a");
  Bind("alice", "user", "Workspace Admin", kDeepWs, "u-a");
  Bind("ann", "user", "Folder Viewer", kRoot, "u-n1");
  Bind("ann", "user", "Folder Viewer", kSub, "u-n2");
  Bind("bob", "user", "Workspace Viewer", kDeepWs, "u-b");
  Bind("cara_x", "user", "custom-role", kSub, "u-c");
  Bind("devs", "group", "Folder Viewer", kTeam, "g-d");
  Bind("eve", "user", "Workspace Editor", kTopWs, "u-e");

  using Entry = std::tuple<std::string, std::string, std::string>;  // name, type, id
  // Eight bindings give five entries: alice's two roles share one id and become one entry, ann's
  // two ids stay apart, and devs and eve are left out by type and by branch.
  const std::vector<Entry> all = {{"alice", "user", "u-a"}, {"ann", "user", "u-n1"},  {"ann", "user", "u-n2"},
                                  {"bob", "user", "u-b"},   {"cara_x", "user", "u-c"}};
  auto entries = [](const domain::MemberRoleFolderPage& p) {
    std::vector<Entry> out;
    for (const auto& m : p.Members) {
      // An entry can stand for several roles, as alice's does, so the role is left empty.
      EXPECT_TRUE(m.RoleName.empty());
      out.emplace_back(m.MemberName, m.MemberType, m.MemberId);
    }
    return out;
  };

  auto whole = repo_->ListAllMembersByAncestor(ctx_, kDeepWs, "user", "", 1, -1);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->Total, 5);
  auto sorted = entries(*whole);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, all);

  // Pages of two: the same total on each, together every entry once.
  std::vector<Entry> paged;
  // Five entries in pages of two give 2, 2, 1 and 0. The fourth page lies past the end: it is
  // empty, not an error, and still reports the total of 5.
  for (int page = 1; page <= 4; ++page) {
    auto p = repo_->ListAllMembersByAncestor(ctx_, kDeepWs, "user", "", page, 2);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Total, 5) << page;
    EXPECT_EQ(p->Members.size(), page <= 2 ? 2u : page == 3 ? 1u : 0u) << page;
    auto e = entries(*p);
    paged.insert(paged.end(), e.begin(), e.end());
  }
  // The pages together can equal the whole only if the query orders its rows the same way each
  // time; otherwise an entry could appear on two pages and another on none.
  std::sort(paged.begin(), paged.end());
  EXPECT_EQ(paged, all);

  struct Case {
    int64_t node;
    std::string type, search;
    std::vector<Entry> want;
  };
  // As wildcards, al_ce and a%e would match alice, so an empty result shows that the search text
  // is escaped. For kTeam ann appears once, through the root; her other id is bound on the child
  // node, and bindings below the node do not count.
  for (const auto& c : std::vector<Case>{
           {kDeepWs, "group", "", {{"devs", "group", "g-d"}}},
           {kDeepWs, "user", "an", {{"ann", "user", "u-n1"}, {"ann", "user", "u-n2"}}},
           {kDeepWs, "user", "lic", {{"alice", "user", "u-a"}}},
           {kDeepWs, "user", "al_ce", {}},  // "_" and "%" match only themselves
           {kDeepWs, "user", "a%e", {}},
           {kDeepWs, "user", "%", {}},
           {kDeepWs, "user", "o'brien", {}},
           {kTeam, "user", "", {{"alice", "user", "u-a"}, {"ann", "user", "u-n1"}}},
           {kTopWs, "user", "", {{"ann", "user", "u-n1"}, {"eve", "user", "u-e"}}},
       }) {
    auto p = repo_->ListAllMembersByAncestor(ctx_, c.node, c.type, c.search, 1, -1);
    ASSERT_TRUE(p) << p.error().text();
    auto got = entries(*p);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.node << " " << c.type << " " << c.search;
    // Total has to follow the type and search filters too, not just the node.
    EXPECT_EQ(p->Total, static_cast<int64_t>(c.want.size())) << c.node << " " << c.search;
  }
}

TEST_P(FolderAuthzDBTest, ListMembersRolesFiltersSearchesAndPages) {
  Bind("alice", "user", "Folder Admin", kTeam, "u-a");
  Bind("alice", "user", "Folder Viewer", kTeam, "u-a");
  Bind("bob", "user", "Folder Viewer", kTeam, "u-b");
  Bind("devs", "group", "Folder Editor", kTeam, "g-d");
  Bind("alice", "user", "Folder Admin", kSub, "u-a");

  // Not sorted, unlike the helpers of the other tests: the order of the listing is itself part of
  // what is checked.
  auto names = [](const domain::MemberRoleFolderPage& p) {
    std::vector<std::string> out;
    for (const auto& m : p.Members) out.push_back(m.MemberName + "/" + m.RoleName);
    return out;
  };
  struct Case {
    MemberRoleFolder filter;
    std::string search;
    int page, size;
    int64_t total;
    std::vector<std::string> want;  // in insertion order
  };
  // Four bindings are on kTeam and one on kSub. Page 2 of size 3 holds the fourth row, and page 3
  // is empty with the total still 4. Searching "li" with size 1 returns one row but counts both of
  // alice's. The quote case would match every row if the search were pasted into the SQL.
  for (const auto& c : std::vector<Case>{
           {Binding("", "", "", kTeam), "", 1, -1, 4,
            {"alice/Folder Admin", "alice/Folder Viewer", "bob/Folder Viewer", "devs/Folder Editor"}},
           {Binding("", "", "", kTeam), "", 2, 3, 4, {"devs/Folder Editor"}},
           {Binding("", "", "", kTeam), "", 3, 3, 4, {}},
           {Binding("", "", "", kTeam), "li", 1, 1, 2, {"alice/Folder Admin"}},
           {Binding("", "group", "", kTeam), "", 1, -1, 1, {"devs/Folder Editor"}},
           {Binding("", "", "Folder Viewer", kTeam), "b", 1, -1, 1, {"bob/Folder Viewer"}},
           {Binding("", "", "", kSub), "", 1, -1, 1, {"alice/Folder Admin"}},
           {Binding("", "", "", kTeam), "x' OR '1'='1", 1, -1, 0, {}},
       }) {
    auto p = repo_->ListMembersRoles(ctx_, c.page, c.size, c.filter, c.search);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Total, c.total) << c.filter.FolderId << " " << c.search << " " << c.page;
    EXPECT_EQ(names(*p), c.want) << c.filter.FolderId << " " << c.search << " " << c.page;
  }
}

// Each binding is returned with the folder row it points to, and the listing covers all nodes
// where the role is bound, folders and workspaces alike.
TEST_P(FolderAuthzDBTest, ListMembersFoldersByRoleJoinsTheNodes) {
  Bind("alice", "user", "Folder Viewer", kTeam, "u-a");
  Bind("bob", "user", "Folder Viewer", kDeepWs, "u-b");
  Bind("devs", "group", "Folder Viewer", kSub, "g-d");
  Bind("bob", "user", "Folder Admin", kTeam, "u-b");
  Bind("ghost", "user", "Folder Viewer", 99, "u-g");  // node gone: left out

  auto all = repo_->ListMembersFoldersByRole(ctx_, "Folder Viewer", "", 1, -1);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->Total, 3);
  ASSERT_EQ(all->Details.size(), 3u);
  // The rows come in insertion order, so bob, bound second, has index 1 and devs index 2.
  const auto& bob = all->Details[1];
  EXPECT_GT(bob.MemberRoleFolder->Id, 0);
  EXPECT_EQ(bob.MemberRoleFolder->MemberId, "u-b");
  EXPECT_EQ(bob.MemberRoleFolder->MemberName, "bob");
  EXPECT_EQ(bob.MemberRoleFolder->MemberType, "user");
  EXPECT_EQ(bob.MemberRoleFolder->RoleName, "Folder Viewer");
  EXPECT_EQ(bob.MemberRoleFolder->FolderId, kDeepWs);
  EXPECT_TRUE(bob.MemberRoleFolder->CreatedAt.IsZero());
  EXPECT_EQ(bob.Folder->Id, kDeepWs);
  EXPECT_EQ(bob.Folder->Alias, "ws-deep");
  EXPECT_EQ(bob.Folder->IsWorkspace, 1);
  EXPECT_TRUE(bob.FolderIsWorkspace());
  EXPECT_EQ(all->Details[0].Folder->IsWorkspace, 0);
  EXPECT_EQ(all->Details[2].Folder->Alias, "Team A/1");

  // Page 2 of size 2 skips alice and bob and leaves devs as the only row.
  auto page = repo_->ListMembersFoldersByRole(ctx_, "Folder Viewer", "", 2, 2);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->Total, 3);
  ASSERT_EQ(page->Details.size(), 1u);
  EXPECT_EQ(page->Details[0].MemberRoleFolder->MemberName, "devs");

  auto searched = repo_->ListMembersFoldersByRole(ctx_, "Folder Viewer", "o", 1, -1);
  ASSERT_TRUE(searched) << searched.error().text();
  // Both bob and ghost contain an "o", but ghost's node does not exist. A total of 1 shows that
  // the count uses the same join as the rows.
  EXPECT_EQ(searched->Total, 1);
  ASSERT_EQ(searched->Details.size(), 1u);
  EXPECT_EQ(searched->Details[0].MemberRoleFolder->MemberName, "bob");

  // Workspace Admin exists as a role but is bound nowhere here; that gives an empty page, not an
  // error.
  auto none = repo_->ListMembersFoldersByRole(ctx_, "Workspace Admin", "", 1, -1);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Details.empty());
}

TEST_P(FolderAuthzDBTest, FilterMembersKeepsDirectBindingsOnly) {
  Bind("alice", "user", "Folder Admin", kSub);
  Bind("alice", "user", "Folder Viewer", kSub);
  Bind("devs", "group", "Folder Viewer", kSub);
  Bind("devs", "user", "Folder Viewer", kTeam);  // a user named like the group, elsewhere
  Bind("bob", "user", "Folder Viewer", kTeam);   // on the ancestor only

  // No members asked about means none returned; the empty list must not read as "no filter" and
  // bring back everyone on the node.
  auto empty = repo_->FilterMembers(ctx_, kSub, {});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  // Name and type are matched as a pair: the user devs is asked for, and a group devs is bound
  // here, yet only the group comes back. Bob's binding on the parent does not count.
  auto got = repo_->FilterMembers(
      ctx_, kSub, {{"alice", "user"}, {"bob", "user"}, {"devs", "group"}, {"devs", "user"}, {"nobody", "user"}});
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> keys;
  for (const auto& m : *got) keys.push_back(m.MemberName + "-" + m.MemberType);
  std::sort(keys.begin(), keys.end());
  // Alice appears twice because she has two roles on the node; a caller that needs distinct
  // members has to remove the repeats.
  EXPECT_EQ(keys, (std::vector<std::string>{"alice-user", "alice-user", "devs-group"}));
}

TEST_P(FolderAuthzDBTest, HasWorkspacePermissionThroughUserOrGroups) {
  // Matched by member id: the names are for display only.
  Bind("devs", "group", "Workspace Viewer", kTopWs, "g-devs");
  Bind("alice", "user", "Folder Viewer", kSub, "u-alice");
  Bind("ghost", "user", "Folder Viewer", 99, "u-ghost");  // node gone
  Bind("carol", "user", "Folder Viewer", kSub);            // no id recorded

  struct Case {
    std::string user;
    std::vector<std::string> groups;
    bool want;
  };
  // Alice's one binding is on a folder, not on a workspace, and is enough; ghost's is not, as its
  // node does not exist. The id g-devs given as a user finds nothing, so ids are compared together
  // with the member type.
  for (const auto& c : std::vector<Case>{
           {"u-alice", {}, true},
           {"u-bob", {"g-ops", "g-devs"}, true},  // no binding of his own
           {"", {"g-devs"}, true},
           {"u-bob", {"g-ops"}, false},
           {"g-devs", {}, false},  // a user, not the group
           {"u-ghost", {}, false},
           {"alice", {"devs"}, false},  // the names of the members bound
           {"carol", {}, false},
           {"", {""}, false},           // the binding without an id matches nobody
           {"", {}, false},
       }) {
    // Carol's binding has an empty id, so a plain comparison with an empty user id would let any
    // caller without an id pass as her.
    auto r = repo_->HasWorkspacePermission(ctx_, c.user, c.groups);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want) << "user '" << c.user << "' with " << c.groups.size() << " groups";
  }
}

TEST_P(FolderAuthzDBTest, CountsAndDeletionOfAMembersBindings) {
  Bind("alice", "user", "Folder Viewer", kRoot);
  Bind("alice", "user", "Folder Viewer", kTeam);
  Bind("alice", "user", "Folder Viewer", kSub);
  Bind("alice", "group", "Folder Viewer", kSub);
  Bind("bob", "user", "Workspace Admin", kTopWs);

  auto count = repo_->GetMemberCountByRoleName(ctx_, "Folder Viewer");
  ASSERT_TRUE(count) << count.error().text();
  // Bindings are counted, not people: alice the user holds the role on three nodes and counts
  // three times, while the group of the same name counts once.
  EXPECT_EQ(count->Users, 3);
  EXPECT_EQ(count->Groups, 1);
  auto unused = repo_->GetMemberCountByRoleName(ctx_, "Folder Admin");
  ASSERT_TRUE(unused) << unused.error().text();
  EXPECT_EQ(unused->Users, 0);
  EXPECT_EQ(unused->Groups, 0);
  // Asks whether a role is bound anywhere, in spite of the name. Both roles exist here, so the
  // answer depends on bindings and not on the roles table.
  EXPECT_TRUE(*repo_->CheckMemberExist(ctx_, "Folder Viewer"));
  EXPECT_FALSE(*repo_->CheckMemberExist(ctx_, "Folder Admin"));

  auto deleted = repo_->DeleteMemberRolesFoldersByMember(ctx_, "alice", "user");
  ASSERT_TRUE(deleted) << deleted.error().text();
  // The deletion spans nodes: three rows go from the root, Team A and its child. The group alice
  // stays, since the type must match as well.
  EXPECT_EQ(*deleted, 3);
  EXPECT_EQ(Rows(), (std::vector<Row>{{"", "alice", "group", "Folder Viewer", kSub},
                                      {"", "bob", "user", "Workspace Admin", kTopWs}}));
  auto again = repo_->DeleteMemberRolesFoldersByMember(ctx_, "alice", "user");
  // A member without bindings is not an error; the count is simply 0, so the call can be repeated.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 0);
}

TEST_P(FolderAuthzDBTest, UpdateMemberIdFillsEveryBindingOfThatMemberOnly) {
  Bind("alice", "user", "Folder Viewer", kTeam);
  Bind("alice", "group", "Folder Viewer", kSub);
  Bind("bob", "user", "Folder Viewer", kTeam);
  // Carol already has an id, so she must be missing from the list of empty ids and come through
  // the updates unchanged.
  Bind("carol", "user", "Folder Viewer", kTeam, "u-c");

  auto empty = repo_->ListMembersRolesForEmptyMemberId(ctx_);
  ASSERT_TRUE(empty) << empty.error().text();
  std::vector<std::string> names;
  for (const auto& m : *empty) names.push_back(m.MemberName + "-" + m.MemberType);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alice-group", "alice-user", "bob-user"}));

  // The group "alice" keeps its empty id: only the user's bindings change.
  ASSERT_TRUE(repo_->UpdateMemberId(ctx_, "id-a", "alice", "user"));
  ASSERT_TRUE(repo_->UpdateMemberId(ctx_, "g-a", "alice", "group"));
  EXPECT_EQ(Rows(), (std::vector<Row>{{"", "bob", "user", "Folder Viewer", kTeam},
                                      {"g-a", "alice", "group", "Folder Viewer", kSub},
                                      {"id-a", "alice", "user", "Folder Viewer", kTeam},
                                      {"u-c", "carol", "user", "Folder Viewer", kTeam}}));
  auto rest = repo_->ListMembersRolesForEmptyMemberId(ctx_);
  ASSERT_TRUE(rest) << rest.error().text();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().MemberName, "bob");
  // The update stamps updated_at (the fixture rows have none).
  auto sub = repo_->ListFolderAuthzByFolderId(ctx_, kSub);
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_FALSE(sub->front().UpdatedAt.IsZero());
  // CreatedAt stays unset, so the update writes the id and updated_at without inventing a creation
  // time for a row that had none.
  EXPECT_TRUE(sub->front().CreatedAt.IsZero());
}

TEST_P(FolderAuthzDBTest, FolderBindingListings) {
  Bind("alice", "user", "Folder Viewer", kTeam, "u-a");
  Bind("bob", "user", "Folder Admin", kRoot, "u-b");
  Bind("carol", "user", "Workspace Admin", kDeepWs, "u-c");
  Bind("ghost", "user", "Folder Viewer", 99, "u-g");

  // Bindings on folders only: carol's is on a workspace, and ghost's node has no row in folders to
  // say what it is, so both are left out.
  auto folders = repo_->ListAllFolderAuthz(ctx_);
  ASSERT_TRUE(folders) << folders.error().text();
  std::set<std::string> names;
  for (const auto& m : *folders) names.insert(m.MemberName + "@" + std::to_string(m.FolderId) + ":" + m.MemberId);
  EXPECT_EQ(names, (std::set<std::string>{"alice@2:u-a", "bob@1:u-b"}));

  // Direct bindings only, for workspaces as well as folders. Alice's binding on Team A lies above
  // this node but is not listed; ListAllMembersRolesByAncestor is the read that follows the tree.
  auto ws = repo_->ListFolderAuthzByFolderId(ctx_, kDeepWs);
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_EQ(ws->size(), 1u);
  EXPECT_EQ(ws->front().MemberName, "carol");
  EXPECT_EQ(ws->front().RoleName, "Workspace Admin");
  // Nothing is bound on kSub itself although its parents have bindings, so the result is an empty
  // list and not an error.
  auto none = repo_->ListFolderAuthzByFolderId(ctx_, kSub);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST_P(FolderAuthzDBTest, WorkspaceResourceReads) {
  // Five rows belong to workspace 4 and one to workspace 5, so a read that ignored the workspace
  // would return c2 as well. The NULL quota of ns1 is there for the check on reading NULL.
  ASSERT_TRUE(tdb_->Execute(
      "INSERT INTO workspaces_resources (resource_name, workspace_id, resource_type, qproduct, resource_scope, "
      "quota_hard) VALUES ('c1', 4, 'cluster', 'lodmir', '', '{\"cpu\":\"2\"}'), "
      "('ns1', 4, 'cluster-namespace', 'lodmir', 'c1', NULL), ('reg', 4, 'registry', 'hub', '', '{}'), "
      "('proj', 4, 'dravinel-project', 'hub', '', '{}'), ('dreg', 4, 'dravinel-registry', 'hub', '', '{}'), "
      "('c2', 5, 'shared-cluster', 'lodmir', '', '{}')"));

  auto names = [](const std::vector<domain::WorkspaceResource>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.ResourceName);
    return out;
  };
  auto all = repo_->ListAllResourcesByWorkspaceId(ctx_, kDeepWs);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(names(*all), (std::set<std::string>{"c1", "ns1", "reg", "proj", "dreg"}));

  auto outside = repo_->ListResourcesWithoutInternalByWorkspaceId(ctx_, kDeepWs);
  ASSERT_TRUE(outside) << outside.error().text();
  // The registry and project rows, all under the product hub, are left out, while both rows of
  // lodmir stay, the namespace as well as the cluster.
  EXPECT_EQ(names(*outside), (std::set<std::string>{"c1", "ns1"}));
  for (const auto& r : *outside) {
    EXPECT_EQ(r.WorkspaceId, kDeepWs);
    EXPECT_GT(r.Id, 0);
    if (r.ResourceName == "c1") {
      EXPECT_EQ(r.ResourceType, "cluster");
      EXPECT_EQ(r.QProduct, "lodmir");
      EXPECT_EQ(r.QuotaHard, R"({"cpu":"2"})");
    } else {
      EXPECT_EQ(r.ResourceScope, "c1");
      // A NULL quota reads as an empty string, so a caller can tell it from an empty JSON object,
      // which is stored as {}.
      EXPECT_EQ(r.QuotaHard, "");  // NULL
    }
  }
  // An unknown workspace gives an empty list; this read does not check that the node exists.
  auto empty = repo_->ListAllResourcesByWorkspaceId(ctx_, 99);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

// Runs each TEST_P above once per engine in AllEngines(), with the engine available through
// GetParam(), as RefuseInsertsOf uses it. The name generator puts the engine into the test name,
// so a failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Engines, FolderAuthzDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::repository
