// The folder service over the real folder, binding and resource-binding
// stores on both engines. The authorization mirror is a recording fake, so
// each case can say which change triggers a write fired (and make them fail);
// the member-id repair runs against the identity-server stand-in in process.
#include "internal/service/folder_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <tuple>

#include "internal/infra/db/soci_types.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/folder_db.h"
#include "internal/repository/group_keycloak.h"
#include "internal/repository/user_keycloak.h"
#include "internal/repository/workspace_resource_db.h"
#include "pkg/base/gofmt.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace {

using domain::Folder;
using domain::MemberRoleFolder;
using domain::MemberRoles;
using Json = nlohmann::json;
namespace kv = keycloak::kelvoro;

// The root folder is there before a test makes anything. It counts as one row in folders, so after
// one Make the table holds 2, and its parent id in the tree listing is 0.
constexpr int64_t kRoot = 1;

// member_id, member_name, member_type, role_name, folder_id
using Row = std::tuple<std::string, std::string, std::string, std::string, int64_t>;

// Each test gets a service built over the database of the base fixture, plus a recorder that
// stands in for the authorization mirror. Tests act through svc_, read the tables back with Rows
// and Count, and compare the recorded triggers with TakeCalls.
class FolderServiceTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    // A fatal assertion inside the base SetUp returns from that function alone, so it has to be
    // asked for here. Without the check the stores would be built on a database that did not come
    // up.
    if (HasFatalFailure()) return;
    // Authorize and Reauthorize refuse a role that is not stored, so each role that a test expects
    // to be granted must be seeded here. Bind writes its rows directly and does not need them.
    SeedRoles({{"Folder Admin", "internal", ""},
               {"Folder Viewer", "internal", ""},
               {"Workspace Admin", "internal", ""},
               {"Workspace Viewer", "internal", ""}});
    if (HasFatalFailure()) return;
    resources_ = std::make_shared<repository::WorkspaceResourceDBRepository>(db_);
    cache_ = std::make_shared<testsupport::TriggerRecorder>();
    // Most of the tests never look a member up in the identity server, so the user and group
    // repositories stay null. The sync fixture calls Build again with real ones.
    Build(nullptr, nullptr);
  }

  // Replaces svc_ but keeps db_, resources_ and cache_, so stored rows and recorded triggers carry
  // over from the service that was there before.
  void Build(std::shared_ptr<domain::IUserRepository> users, std::shared_ptr<domain::IGroupRepository> groups) {
    svc_ = NewFolderService(std::make_shared<repository::FolderDBRepository>(db_),
                            std::make_shared<repository::FolderAuthzDBRepository>(db_), resources_, cache_, nullptr,
                            nullptr, std::move(users), std::move(groups));
  }

  // Creates the node through the service, so the rules for new nodes apply and its triggers are
  // recorded. A refusal is reported as a non-fatal failure and gives 0, because a fatal assertion
  // cannot be used in a function that returns a value.
  int64_t Make(const std::string& alias, int64_t parent, int32_t isWorkspace = 0) {
    Folder f;
    f.Alias = alias;
    f.IsWorkspace = isWorkspace;
    auto r = svc_->CreateFolder(ctx_, f, parent);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Id : 0;
  }
  int64_t Workspace(const std::string& alias, int64_t parent) { return Make(alias, parent, 1); }

  // Serves as a filter as well as a target. Id 0, kind 0 and an empty alias each mean that the
  // field is not set, so as a filter Node(0, 0, "twin") asks by alias alone and Node(w, 0) by id
  // whatever the kind.
  static Folder Node(int64_t id, int32_t isWorkspace, std::string alias = "") {
    Folder f;
    f.Id = id;
    f.IsWorkspace = isWorkspace;
    f.Alias = std::move(alias);
    return f;
  }
  // One member with a list of roles on one node, the shape Authorize takes. Binding below carries
  // a single role and is used for removals, role changes and listing filters.
  static MemberRoles Grant(std::string name, std::string type, int64_t folder, std::vector<std::string> roles,
                           std::string id = "") {
    return MemberRoles{.MemberId = std::move(id),
                       .MemberName = std::move(name),
                       .MemberType = std::move(type),
                       .FolderId = folder,
                       .RoleNames = std::move(roles)};
  }
  static MemberRoleFolder Binding(std::string name, std::string type, std::string role, int64_t folder,
                                  std::string id = "") {
    return MemberRoleFolder{.MemberId = std::move(id),
                            .MemberName = std::move(name),
                            .MemberType = std::move(type),
                            .RoleName = std::move(role),
                            .FolderId = folder};
  }
  // Inserts the row by plain SQL, past the service: no trigger is recorded, no role or node is
  // looked up, and the member id may stay empty, which the repair tests depend on. The values are
  // joined into the statement as they are, so pass simple text without quotes.
  void Bind(const std::string& name, const std::string& type, const std::string& role, int64_t folder,
            const std::string& id = "") {
    auto r = tdb_->Execute(
        "INSERT INTO members_roles_folders (member_id, member_name, member_type, role_name, folder_id) VALUES ('" + id +
        "', '" + name + "', '" + type + "', '" + role + "', " + std::to_string(folder) + ")");
    ASSERT_TRUE(r) << r.error().text();
  }

  // Every binding, sorted.
  std::vector<Row> Rows() {
    // For a bulk fetch the length of the vectors is the most rows SOCI will return, and it shrinks
    // them to the number fetched. The 1000 is therefore a ceiling for one test's bindings, and an
    // empty table gives empty vectors.
    std::vector<std::string> ids(1000), names(1000), types(1000), roles(1000);
    std::vector<long long> folders(1000);
    auto s = db_->Session(ctx_);
    EXPECT_TRUE(s);
    auto r = s->Run([&](soci::session& sql) {
      sql << "SELECT member_id, member_name, member_type, role_name, folder_id FROM members_roles_folders",
          soci::into(ids), soci::into(names), soci::into(types), soci::into(roles), soci::into(folders);
    });
    EXPECT_TRUE(r) << r.error().text();
    std::vector<Row> out;
    for (size_t i = 0; i < ids.size(); ++i) out.emplace_back(ids[i], names[i], types[i], roles[i], folders[i]);
    // The query names no order, so the engines may differ. Tuples compare from the first field on,
    // which means expected lists must be written by member id, then name, type, role and folder:
    // "g-1" comes before "u-1".
    std::sort(out.begin(), out.end());
    return out;
  }
  // A failed query gives "?", which equals no expected number, so the comparison fails with a
  // readable value instead of the test reading an error as a result.
  std::string Count(const std::string& sql) { return tdb_->QueryText(sql).value_or("?"); }
  // Returns the triggers recorded so far and empties the record. A bare call in a test drops those
  // of its set-up, so that the next comparison sees just the step under test.
  std::vector<std::string> TakeCalls() { return cache_->TakeCalls(); }

  Context ctx_ = Context::Background();
  std::shared_ptr<repository::WorkspaceResourceDBRepository> resources_;
  std::shared_ptr<testsupport::TriggerRecorder> cache_;
  std::shared_ptr<FolderService> svc_;
};

// Runs each test of the fixture once for each engine, with the engine in the test's name. Expected
// values must therefore hold on both.
INSTANTIATE_TEST_SUITE_P(Engines, FolderServiceTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

// ---- nodes ----

TEST_P(FolderServiceTest, CreateFolderStoresTheNodeAndTriggersByKind) {
  int64_t f = Make("team", kRoot);
  // A new folder fires two triggers, in this order, while a new workspace fires a single one that
  // also carries its alias.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"folders-authz " + std::to_string(f), "folder-tree " + std::to_string(f)}));
  int64_t w = Workspace("ws", f);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"workspace " + std::to_string(w) + "/w ws"}));

  // Kind 0 leaves the kind open in the filter, so the workspace is found by its id.
  // FolderIsWorkspace then shows that the stored row kept its own kind.
  auto stored = svc_->GetFolder(ctx_, Node(w, 0));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->Alias, "ws");
  EXPECT_EQ(stored->Name, "");
  EXPECT_TRUE(stored->FolderIsWorkspace());
  EXPECT_EQ(svc_->GetParentFolder(ctx_, w).value(), f);
}

// The depth rule is judged on the distance of the closure row from the root
// to the parent: 0 for the root, one more per level.
TEST_P(FolderServiceTest, ClosureDistanceFromTheRootCountsTheLevels) {
  // chain[n] is the node n levels below the root. Each new folder takes the last one as its
  // parent, so chain[1] hangs under the root and chain[4] is the deepest folder the rule allows.
  std::vector<int64_t> chain = {kRoot};
  for (int level = 1; level <= 4; ++level) chain.push_back(Make("level-" + std::to_string(level), chain.back()));
  for (int level = 0; level <= 4; ++level) {
    auto row = svc_->GetFolderTree(ctx_, chain[level], kRoot);
    ASSERT_TRUE(row) << level << ": " << row.error().text();
    EXPECT_EQ(row->Distance, level);
    EXPECT_EQ(row->AncestorId, kRoot);
    EXPECT_EQ(row->DescendantId, chain[level]);
  }
  // Workspaces have no depth rule: one below the deepest folder is fine.
  int64_t w = Workspace("deep-ws", chain[4]);
  // The parent chain[4] is at distance 4, so the workspace is at 5, one further than a folder may
  // be.
  EXPECT_EQ(svc_->GetFolderTree(ctx_, w, kRoot).value().Distance, 5);

  // With no closure row between the two nodes the answer is the not-found error, not a distance of
  // 0, which already means the node itself.
  auto missing = svc_->GetFolderTree(ctx_, 9999, kRoot);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrFolderRecordNotFound())) << missing.error().text();
}

// The alias look-ups the alias rules are built on: any kind matches an alias,
// the lowest id wins, and IsWorkspace 1 restricts to workspaces.
TEST_P(FolderServiceTest, GetFolderMatchesTheFiltersNonZeroFields) {
  int64_t f = Make("shared", kRoot);
  int64_t w1 = Workspace("twin", f);
  int64_t w2 = Workspace("twin", f);  // workspaces do not look at the alias
  ASSERT_NE(w1, w2);

  // Fields that are set must match together: the id of the folder f asked for as a workspace finds
  // nothing, although the id alone would. "twin" fits two workspaces, and w1 is wanted because it
  // was made first and has the lower id.
  struct Case {
    const char* name;
    Folder filter;
    int64_t want;  // 0: not found
  } cases[] = {
      {"alias of a workspace", Node(0, 0, "twin"), w1},
      {"alias of a folder", Node(0, 0, "shared"), f},
      {"folder id, any kind", Node(f, 0), f},
      {"workspace id, any kind", Node(w2, 0), w2},
      {"workspace id as a workspace", Node(w2, 1), w2},
      {"folder id as a workspace", Node(f, 1), 0},
      {"unknown alias", Node(0, 0, "nobody"), 0},
  };
  for (const auto& c : cases) {
    // The counters keep running for the whole database object, so a call is judged by the
    // difference around it. The limit of one statement holds for a look-up that finds nothing as
    // well.
    const db::StatementCounts before = db_->Counts();
    auto got = svc_->GetFolder(ctx_, c.filter);
    // A single read: one statement, no transaction (GET workspaces/{id}).
    const db::StatementCounts ran = db_->Counts() - before;
    EXPECT_EQ(ran.statements, 1) << c.name;
    EXPECT_EQ(ran.transactions, 0) << c.name;
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(domain::ErrFolderRecordNotFound())) << c.name << ": " << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->Id, c.want) << c.name;
    }
  }
}

TEST_P(FolderServiceTest, UpdateFolderWritesTheAliasAndRefreshesOnlyWorkspaces) {
  int64_t f = Make("old-folder", kRoot);
  int64_t w = Workspace("old-ws", f);
  TakeCalls();

  ASSERT_TRUE(svc_->UpdateFolder(ctx_, Node(f, 0, "new-folder")));
  // Renaming a folder fires no trigger. The workspace rename below fires one, with the new alias
  // in it.
  EXPECT_TRUE(TakeCalls().empty());
  ASSERT_TRUE(svc_->UpdateFolder(ctx_, Node(w, 1, "new-ws")));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"workspace " + std::to_string(w) + "/w new-ws"}));
  // Its own alias again is no conflict at this level.
  ASSERT_TRUE(svc_->UpdateFolder(ctx_, Node(w, 1, "new-ws")));
  // Emptied here so that the last check of the test covers both the rename of the root and the
  // refused call with id 0.
  TakeCalls();

  EXPECT_EQ(svc_->GetFolder(ctx_, Node(f, 0)).value().Alias, "new-folder");
  EXPECT_EQ(svc_->GetFolder(ctx_, Node(w, 0)).value().Alias, "new-ws");
  // The root may be renamed too.
  ASSERT_TRUE(svc_->UpdateFolder(ctx_, Node(kRoot, 0, "everything")));
  EXPECT_EQ(svc_->GetFolder(ctx_, Node(kRoot, 0)).value().Alias, "everything");

  // Id 0 counts as no id, so the rename is refused before it could be taken for a filter that
  // matches other rows.
  auto noId = svc_->UpdateFolder(ctx_, Node(0, 1, "x"));
  ASSERT_FALSE(noId);
  EXPECT_EQ(noId.error().text(), "folder id cannot be empty");
  EXPECT_TRUE(TakeCalls().empty());
}

// The trigger comes after the write, so its failure cannot undo the write: each call reports
// success, and the error is found in the log alone.
TEST_P(FolderServiceTest, ATriggerFailureIsLoggedAndTheWriteStands) {
  cache_->FailTriggers(true);
  log::testing::CaptureStderr capture;
  int64_t f = Make("team", kRoot);
  int64_t w = Workspace("ws", f);
  auto renamed = svc_->UpdateFolder(ctx_, Node(w, 1, "ws-2"));
  auto granted = svc_->Authorize(ctx_, Grant("ann", "user", w, {"Workspace Admin"}));
  auto moved = svc_->MoveWorkspace(ctx_, w, f, kRoot);
  auto deleted = svc_->DeleteFolder(ctx_, Node(w, 1));
  // The results are held in variables and judged after this point. Restore ends the capture before
  // its text is read.
  capture.Restore();

  EXPECT_NE(f, 0);
  EXPECT_NE(w, 0);
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(granted);
  EXPECT_TRUE(moved);
  EXPECT_TRUE(deleted);
  // The delete reported success, and the row really is gone although its trigger failed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE id = " + std::to_string(w)), "0");
  // Each text is searched for on its own in the whole capture, so the order of the log lines does
  // not matter. Creating the folder, creating the workspace, renaming, granting, moving and
  // deleting must each leave their own trace.
  for (const char* text : {"trigger folders authz change error: kube api unreachable",
                           "trigger folder tree change error: kube api unreachable",
                           "trigger workspace authz change error: kube api unreachable",
                           "trigger workspace alias change error: kube api unreachable",
                           "trigger workspace or folders authz change error: kube api unreachable",
                           "MoveWorkspace: kube api unreachable",
                           "trigger workspace authz or folders authz delete error: kube api unreachable"}) {
    EXPECT_NE(capture.Text().find(text), std::string::npos) << text << "\n" << capture.Text();
  }
}

// The order of deletion is the rule here: a node with children is refused, so the workspace goes
// first and the folder after it. Each delete removes the bindings of its node along with it.
TEST_P(FolderServiceTest, DeleteFolderWaitsForItsChildrenAndTakesItsBindings) {
  int64_t f = Make("team", kRoot);
  int64_t w = Workspace("ws", f);
  Bind("ann", "user", "Folder Admin", f, "u-1");
  Bind("bob", "user", "Workspace Admin", w, "u-2");
  TakeCalls();

  auto blocked = svc_->DeleteFolder(ctx_, Node(f, 0));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(),
            "the folder cannot be deleted because it has subfolders or workspaces. folder id is " + std::to_string(f));
  EXPECT_TRUE(TakeCalls().empty());
  // The refusal comes before anything is removed, so the bindings of the folder and of the
  // workspace are both still there.
  EXPECT_EQ(Rows().size(), 2u);

  ASSERT_TRUE(svc_->DeleteFolder(ctx_, Node(w, 1)));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"workspace-or-folder-delete " + std::to_string(w) + "/w"}));
  ASSERT_TRUE(svc_->DeleteFolder(ctx_, Node(f, 0)));
  std::string id = std::to_string(f);
  // Deleting a folder also refreshes the folder authorization and the folder tree, in that order
  // before the delete trigger. The workspace above needed just the delete trigger.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"folders-authz " + id, "folder-tree " + id, "workspace-or-folder-delete " + id + "/f"}));

  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), "1");  // the root
  // The one closure row left is the root's row to itself, at distance 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_tree"), "1");
}

TEST_P(FolderServiceTest, AWorkspaceWithResourceBindingsIsNotDeleted) {
  int64_t w = Workspace("ws", kRoot);
  Bind("bob", "user", "Workspace Admin", w);
  // Saved through the same store object the service was built with, so DeleteFolder sees the
  // resource when it checks the workspace.
  domain::WorkspaceResource cluster;
  cluster.ResourceName = "c1";
  cluster.WorkspaceId = w;
  cluster.ResourceType = "cluster";
  cluster.QProduct = "lodmir";
  ASSERT_TRUE(resources_->Save(ctx_, cluster));
  TakeCalls();

  // Named as either kind: the bindings keep the workspace.
  for (int32_t kind : {1, 0}) {
    auto r = svc_->DeleteFolder(ctx_, Node(w, kind));
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().text(),
              "the workspace cannot be deleted because it has resources. workspace id is " + std::to_string(w));
  }
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_TRUE(svc_->GetFolder(ctx_, Node(w, 1)));
  EXPECT_EQ(Rows().size(), 1u);
  // The two closure rows are the workspace to itself and the workspace to the root, its direct
  // parent. Both must survive a refused delete, or the node would be left outside the tree.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_tree WHERE descendant_id = " + std::to_string(w)), "2");
}

// The tree starts as root > a > a1 > ws with b beside a, so the workspace is at distance 3 from
// the root. After the move to b it is at 2.
TEST_P(FolderServiceTest, MoveWorkspaceRewritesItsAncestorsAndRefreshesBothFolders) {
  int64_t a = Make("a", kRoot);
  int64_t a1 = Make("a1", a);
  int64_t b = Make("b", kRoot);
  int64_t w = Workspace("ws", a1);
  Bind("ann", "user", "Workspace Admin", w);
  TakeCalls();

  ASSERT_TRUE(svc_->MoveWorkspace(ctx_, w, a1, b));
  // The folder it left is refreshed first, then the folder it joined. No trigger names the
  // workspace itself.
  EXPECT_EQ(TakeCalls(),
            (std::vector<std::string>{"workspace-or-folder " + std::to_string(a1) + "/f", "workspace-or-folder " + std::to_string(b) + "/f"}));
  EXPECT_EQ(svc_->GetParentFolder(ctx_, w).value(), b);
  EXPECT_EQ(svc_->GetFolderTree(ctx_, w, kRoot).value().Distance, 2);
  // The folder a was an ancestor by way of a1. Its closure row has to go as well as the one to a1,
  // or the workspace would still count as lying in the old branch.
  EXPECT_FALSE(svc_->GetFolderTree(ctx_, w, a));
  // The row of the workspace to itself belongs to no ancestor and must outlive the rewrite.
  EXPECT_EQ(svc_->GetFolderTree(ctx_, w, w).value().Distance, 0);
  EXPECT_EQ(Rows().size(), 1u);  // the binding stays with the workspace

  // Moving a folder is refused even when the folder is empty, as a1 is by now. Only workspaces
  // change their parent.
  auto folderMove = svc_->MoveFolder(ctx_, Node(a1, 0), b);
  ASSERT_FALSE(folderMove);
  EXPECT_EQ(folderMove.error().text(), "cannot move folder");
  EXPECT_EQ(svc_->GetParentFolder(ctx_, a1).value(), a);
  EXPECT_TRUE(TakeCalls().empty());
}

// Ids rise in the order of creation, so a < b < c < w. The expected orders below lean on that,
// since the listings come back by id.
TEST_P(FolderServiceTest, TreeAndPagedListings) {
  int64_t a = Make("alpha", kRoot);
  int64_t b = Make("beta", a);
  int64_t c = Make("alphabet", kRoot);
  int64_t w = Workspace("alpha-ws", b);

  auto tree = svc_->ListFolderTree(ctx_).value();
  ASSERT_EQ(tree.Total, 5);
  std::vector<std::pair<int64_t, int64_t>> edges;
  for (const auto& n : tree.Trees) edges.emplace_back(n.Id, n.ParentId);
  EXPECT_EQ(edges, (std::vector<std::pair<int64_t, int64_t>>{{kRoot, 0}, {a, kRoot}, {b, a}, {c, kRoot}, {w, b}}));

  // Folders only, the root included; page 2 of size 2 and everything.
  auto page2 = svc_->ListFolders(ctx_, 2, 2, Folder{}).value();
  // The total counts the folders root, a, b and c whatever the page; the workspace is left out
  // because the filter has kind 0. A page size of -1, used next, returns them all.
  EXPECT_EQ(page2.Total, 4);
  EXPECT_EQ(page2.Folders.size(), 2u);
  EXPECT_EQ(svc_->ListFolders(ctx_, 1, -1, Folder{}).value().Folders.size(), 4u);
  auto workspaces = svc_->ListFolders(ctx_, 1, -1, Node(0, 1)).value();
  ASSERT_EQ(workspaces.Total, 1);
  EXPECT_EQ(workspaces.Folders[0].Id, w);

  // The ids include the workspace w, but with kind 0 as the last argument it is dropped from the
  // rows and from the total alike, which leaves 2 of 3.
  auto byIds = svc_->ListFoldersByIds(ctx_, {a, w, c}, 1, -1, 0).value();
  std::set<int64_t> ids;
  for (const auto& f : byIds.Folders) ids.insert(f.Id);
  EXPECT_EQ(ids, (std::set<int64_t>{a, c}));
  EXPECT_EQ(byIds.Total, 2);
  // A set the caller may see, in any order and with repeats (a folder reached
  // through two members), pages as the store-counted listing does.
  for (auto [page, size] : std::vector<std::pair<int, int>>{{1, -1}, {1, 2}, {2, 2}, {3, 2}, {1, 0}}) {
    auto inSet = svc_->ListFoldersInSet(ctx_, {c, kRoot, a, c, b}, page, size, 0).value();
    auto counted = svc_->ListFoldersByIds(ctx_, {c, kRoot, a, c, b}, page, size, 0).value();
    EXPECT_EQ(inSet.Total, counted.Total) << page << "/" << size;
    // Kept as vectors, so the two listings must agree in the order of the rows and not just in
    // which folders they hold.
    std::vector<int64_t> got, want;
    for (const auto& f : inSet.Folders) got.push_back(f.Id);
    for (const auto& f : counted.Folders) want.push_back(f.Id);
    EXPECT_EQ(got, want) << page << "/" << size;
  }

  // Destination candidates with their parents, searched by alias.
  auto withParent = svc_->ListFoldersWithParent(ctx_, {c, b, a}, "alpha", 1, -1).value();
  ASSERT_EQ(withParent.Total, 2);
  ASSERT_EQ(withParent.Folders.size(), 2u);
  EXPECT_EQ(withParent.Folders[0].Id, a);
  EXPECT_EQ(withParent.Folders[0].ParentId, kRoot);
  EXPECT_EQ(withParent.Folders[0].ParentAlias, "root");
  EXPECT_EQ(withParent.Folders[1].Id, c);
  // Three candidates in pages of two: a and b fill the first page, so the second holds c alone,
  // while the total stays 3.
  auto second = svc_->ListFoldersWithParent(ctx_, {c, b, a}, "", 2, 2).value();
  EXPECT_EQ(second.Total, 3);
  ASSERT_EQ(second.Folders.size(), 1u);
  EXPECT_EQ(second.Folders[0].Id, c);
  EXPECT_EQ(second.Folders[0].ParentAlias, "root");
  auto b1 = svc_->ListFoldersWithParent(ctx_, {b}, "", 1, -1).value();
  ASSERT_EQ(b1.Folders.size(), 1u);
  EXPECT_EQ(b1.Folders[0].ParentId, a);
  EXPECT_EQ(b1.Folders[0].ParentAlias, "alpha");

  // An empty set of ids means no candidates. It must not turn into a missing condition that lists
  // every folder, nor into an error.
  auto none = svc_->ListFoldersWithParent(ctx_, {}, "", 1, -1);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Folders.empty());
}

// The rules of a new node are judged in the store's transaction; its
// refusals come back as the API answers them.
TEST_P(FolderServiceTest, CreateAndRenameRefusalsAreTheTranslatableErrors) {
  // Builds folders down to level 4, the deepest allowed, so that one more below chain[4] breaks
  // the depth rule. With the root and the workspace "ws" this makes six nodes, the count checked
  // after the refusals.
  std::vector<int64_t> chain = {kRoot};
  for (int level = 1; level <= 4; ++level) chain.push_back(Make("level-" + std::to_string(level), chain.back()));
  int64_t w = Workspace("ws", kRoot);
  TakeCalls();
  using errs::ErrType;
  // The type and the text exclude each other: a row with a type is judged by type and code, and
  // its empty text is not read. Folder refusals are translatable errors, workspace refusals are
  // plain text. The first row also shows that a folder may not take an alias held by a workspace.
  struct Case {
    const char* name;
    Folder node;
    int64_t parent;
    std::optional<ErrType> type;  // none: the plain error below
    std::string text;
  } cases[] = {
      {"alias in use", Node(0, 0, "ws"), kRoot, ErrType::FolderExistsErr, ""},
      {"too deep", Node(0, 0, "deeper"), chain[4], ErrType::FolderDepthMaximumErr, ""},
      {"folder under a workspace", Node(0, 0, "inside"), w, ErrType::ParentFolderDoesNotExistErr, ""},
      {"folder under no node", Node(0, 0, "nowhere"), 9999, ErrType::FolderOrWorkspaceNotFoundErr, ""},
      {"workspace under a workspace", Node(0, 1, "inside"), w, std::nullopt, "parent folder does not exist"},
      {"workspace under no node", Node(0, 1, "nowhere"), 9999, std::nullopt, "parent folder does not exist"},
  };
  for (const auto& c : cases) {
    auto r = svc_->CreateFolder(ctx_, c.node, c.parent);
    ASSERT_FALSE(r) << c.name;
    // As gives null when the error is not a translatable one, which is how the plain workspace
    // errors are told apart.
    const auto* i18n = r.error().As<errs::I18nError>();
    if (c.type) {
      ASSERT_NE(i18n, nullptr) << c.name << ": " << r.error().text();
      EXPECT_EQ(i18n->type, *c.type) << c.name;
      EXPECT_EQ(i18n->code, rpc::Code::kInvalidArgument) << c.name;
    } else {
      EXPECT_EQ(i18n, nullptr) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), "6");
  EXPECT_TRUE(TakeCalls().empty());

  // Creating a workspace does not look at the alias, but renaming one does, here against the alias
  // of a folder. The error type differs from the one for a create, FolderAliasExistsErr instead of
  // FolderExistsErr.
  auto rename = svc_->UpdateFolder(ctx_, Node(w, 1, "level-1"));
  ASSERT_FALSE(rename);
  const auto* i18n = rename.error().As<errs::I18nError>();
  ASSERT_NE(i18n, nullptr) << rename.error().text();
  EXPECT_EQ(i18n->type, ErrType::FolderAliasExistsErr);
  EXPECT_EQ(svc_->GetFolder(ctx_, Node(w, 0)).value().Alias, "ws");
  EXPECT_TRUE(TakeCalls().empty());  // a refused rename refreshes nothing
}

// Twenty requests create a folder with one alias at once: one folder is
// made, every other request is told the folder exists.
TEST_P(FolderServiceTest, ConcurrentCreatesOfOneAliasMakeOneFolder) {
  int64_t parent = Make("parent", kRoot);
  constexpr int kRequests = 20;
  // The latch opens when the last thread arrives, so the creates start together and really
  // overlap. Its count must equal the number of threads started, or they would wait forever.
  std::latch go(kRequests);
  std::atomic<int> made{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is copied because the loop goes on changing it. The rest is taken by reference,
    // which holds because the threads are joined before those locals end.
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Odd requests create under parent and even ones under the root, ten each. One winner among
      // them means the alias is unique over the whole tree, not just among the children of one
      // folder.
      auto r = svc_->CreateFolder(Context::Background(), Node(0, 0, "team"), i % 2 ? parent : kRoot);
      if (r) {
        ++made;
        return;
      }
      const auto* i18n = r.error().As<errs::I18nError>();
      // The counter below goes up for any failure, so this check is what rules out a lock or
      // transaction error passing for the expected refusal.
      EXPECT_TRUE(i18n != nullptr && i18n->type == errs::ErrType::FolderExistsErr) << r.error().text();
      ++exists;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(exists.load(), kRequests - 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE alias = 'team'"), "1");
}

// ---- members ----

TEST_P(FolderServiceTest, AuthorizeInsertsOnlyNewRolesAndTriggersOnChange) {
  int64_t f = Make("team", kRoot);
  int64_t w = Workspace("ws", f);
  TakeCalls();

  ASSERT_TRUE(svc_->Authorize(ctx_, Grant("ann", "user", w, {"Workspace Viewer"}, "u-1")));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"workspace-or-folder " + std::to_string(w) + "/w"}));
  // One held, one new: only the new one goes in, with one trigger.
  ASSERT_TRUE(svc_->Authorize(ctx_, Grant("ann", "user", w, {"Workspace Viewer", "Workspace Admin"}, "u-1")));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"workspace-or-folder " + std::to_string(w) + "/w"}));
  // All held, or none named: nothing.
  ASSERT_TRUE(svc_->Authorize(ctx_, Grant("ann", "user", w, {"Workspace Admin", "Workspace Viewer"}, "u-1")));
  ASSERT_TRUE(svc_->Authorize(ctx_, Grant("ann", "user", w, {}, "u-1")));
  EXPECT_TRUE(TakeCalls().empty());
  // A folder grant refreshes the folder's mirror.
  ASSERT_TRUE(svc_->Authorize(ctx_, Grant("dev", "group", f, {"Folder Admin"}, "g-1")));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"workspace-or-folder " + std::to_string(f) + "/f"}));

  // The viewer role was named in three grants and is stored once. The group comes first because
  // "g-1" sorts before "u-1".
  EXPECT_EQ(Rows(), (std::vector<Row>{{"g-1", "dev", "group", "Folder Admin", f},
                                      {"u-1", "ann", "user", "Workspace Admin", w},
                                      {"u-1", "ann", "user", "Workspace Viewer", w}}));
}

TEST_P(FolderServiceTest, AuthorizeFailuresInsertNothing) {
  int64_t w = Workspace("ws", kRoot);
  TakeCalls();
  // A grant is all or nothing: in the first row the known role is not stored either. A role named
  // twice gets the same answer as an unknown one, so a caller must pass each name once.
  struct Case {
    const char* name;
    MemberRoles grant;
    std::string error;
  } cases[] = {
      {"one unknown role", Grant("ann", "user", w, {"Workspace Admin", "no-such-role"}), "role is not exists"},
      {"a role named twice", Grant("ann", "user", w, {"Workspace Admin", "Workspace Admin"}), "role is not exists"},
      {"unknown node", Grant("ann", "user", 9999, {"Workspace Admin"}), "folder/workspace not found"},
  };
  for (const auto& c : cases) {
    auto r = svc_->Authorize(ctx_, c.grant);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_P(FolderServiceTest, DeauthorizeAndReauthorize) {
  int64_t w = Workspace("ws", kRoot);
  Bind("ann", "user", "Workspace Viewer", w, "u-1");
  std::string node = "workspace-or-folder " + std::to_string(w) + "/w";
  TakeCalls();

  // A role not held: success without trigger.
  ASSERT_TRUE(svc_->Deauthorize(ctx_, Binding("ann", "user", "Workspace Admin", w)));
  // The same name as another member type is another member.
  ASSERT_TRUE(svc_->Deauthorize(ctx_, Binding("ann", "group", "Workspace Viewer", w)));
  EXPECT_TRUE(TakeCalls().empty());
  // Removing what is not held is a success that changes nothing, so a repeated removal is
  // harmless. An unknown node, at the end of this test, is an error instead.
  EXPECT_EQ(Rows().size(), 1u);

  // Swap the role.
  ASSERT_TRUE(svc_->Reauthorize(ctx_, Binding("ann", "user", "Workspace Admin", w, "u-1"), "Workspace Viewer"));
  // The binding carries the new role and the last argument the old one. The swap leaves one row
  // and fires one trigger, not one for the removal and another for the grant.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{node}));
  EXPECT_EQ(Rows(), (std::vector<Row>{{"u-1", "ann", "user", "Workspace Admin", w}}));

  // Each row breaks one condition: the old role must be held, the new role must exist and the node
  // must exist. The binding is compared after each, since a swap that dropped the old role before
  // failing would leave the member with none.
  struct Case {
    const char* name;
    MemberRoleFolder binding;
    std::string oldRole;
    std::string error;
  } failures[] = {
      {"old role not held", Binding("ann", "user", "Workspace Viewer", w, "u-1"), "Folder Admin",
       "user/group role not found"},
      {"new role unknown", Binding("ann", "user", "no-such-role", w, "u-1"), "Workspace Admin",
       "role is not exists"},
      {"unknown node", Binding("ann", "user", "Workspace Viewer", 9999, "u-1"), "Workspace Admin",
       "folder/workspace not found"},
  };
  for (const auto& c : failures) {
    auto r = svc_->Reauthorize(ctx_, c.binding, c.oldRole);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(Rows(), (std::vector<Row>{{"u-1", "ann", "user", "Workspace Admin", w}})) << c.name;
  }
  EXPECT_TRUE(TakeCalls().empty());

  // This binding has no member id while the stored row has "u-1", and it is still removed: a
  // member is matched by name and type, not by id.
  ASSERT_TRUE(svc_->Deauthorize(ctx_, Binding("ann", "user", "Workspace Admin", w)));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{node}));
  EXPECT_TRUE(Rows().empty());

  auto missing = svc_->Deauthorize(ctx_, Binding("ann", "user", "Workspace Admin", 9999));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "folder/workspace not found");
}

// The bindings lie on three levels, root > team > ws, so that listing one node and listing it with
// its ancestors give different members. annabel holds two roles on the folder, to show when a
// member is counted once.
TEST_P(FolderServiceTest, MemberListings) {
  int64_t f = Make("team", kRoot);
  int64_t w = Workspace("ws", f);
  Bind("annabel", "user", "Folder Admin", f, "u-1");
  Bind("annabel", "user", "Folder Viewer", f, "u-1");
  Bind("anna", "user", "Workspace Admin", w, "u-2");
  Bind("bob", "user", "Workspace Viewer", w, "u-3");
  Bind("anders", "group", "Workspace Viewer", w, "g-1");
  Bind("carl", "user", "Folder Viewer", kRoot, "u-4");

  // A multiset keeps repeats, so a binding listed twice would fail the comparison.
  auto names = [](const domain::MemberRoleFolderPage& p) {
    std::multiset<std::string> out;
    for (const auto& m : p.Members) out.insert(m.MemberName + "/" + m.RoleName);
    return out;
  };

  // A workspace lists only its own bindings; the search is a substring.
  auto search = svc_->ListMembersRoles(ctx_, 1, -1, Binding("", "", "", w), "an").value();
  // annabel also contains "an" but is bound on the folder above, so the workspace gives just anna
  // and anders.
  EXPECT_EQ(search.Total, 2);
  EXPECT_EQ(names(search), (std::multiset<std::string>{"anna/Workspace Admin", "anders/Workspace Viewer"}));
  // Filter fields match exactly.
  auto exact = svc_->ListMembersRoles(ctx_, 1, -1, Binding("an", "", "", w), "").value();
  // No member is named exactly "an", so the same text that matched two as a search matches none as
  // a filter.
  EXPECT_EQ(exact.Total, 0);
  auto byType = svc_->ListMembersRoles(ctx_, 1, -1, Binding("", "user", "Workspace Viewer", w), "").value();
  EXPECT_EQ(names(byType), (std::multiset<std::string>{"bob/Workspace Viewer"}));
  auto paged = svc_->ListMembersRoles(ctx_, 2, 2, Binding("", "", "", w), "").value();
  // The workspace has three bindings, so the second page of two holds one row while the total
  // still says 3.
  EXPECT_EQ(paged.Total, 3);
  EXPECT_EQ(paged.Members.size(), 1u);

  // The workspace and every ancestor, each member once, of one type.
  auto users = svc_->ListAllMembersByAncestor(ctx_, w, "user", "", 1, -1).value();
  // Five user bindings lie on the path from the workspace to the root, but annabel has two of
  // them, so four members are counted.
  EXPECT_EQ(users.Total, 4);
  // A set would hide a member listed twice; the total above is what catches that.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& m : users.Members) got.emplace(m.MemberName, m.MemberId);
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {"anna", "u-2"}, {"annabel", "u-1"}, {"bob", "u-3"}, {"carl", "u-4"}}));
  auto searched = svc_->ListAllMembersByAncestor(ctx_, w, "user", "ann", 1, -1).value();
  EXPECT_EQ(searched.Total, 2);
  auto folderGroups = svc_->ListAllMembersByAncestor(ctx_, f, "group", "", 1, -1).value();
  EXPECT_EQ(folderGroups.Total, 0);  // the group is bound below the folder only
  auto groups = svc_->ListAllMembersByAncestor(ctx_, w, "group", "", 1, -1).value();
  ASSERT_EQ(groups.Members.size(), 1u);
  EXPECT_EQ(groups.Members[0].MemberName, "anders");
}

// Text with a NUL character would reach the binding store cut short: every
// member operation refuses it as InvalidArgument and writes nothing.
TEST_P(FolderServiceTest, MemberTextWithANulCharacterIsRefused) {
  int64_t w = Workspace("ws", kRoot);
  Bind("ann", "user", "Workspace Viewer", w, "u-1");
  TakeCalls();
  // The length has to be given, because the constructor from a plain literal stops at the NUL and
  // would yield "ann". That is the name of the member bound above, so cut text would hit a real
  // row: the removal below would take ann's binding.
  const std::string nul("ann\0x", 5);
  std::vector<std::pair<std::string, Result<void>>> cases;
  // Keeps the error and throws the value away, so that calls with different results fit in one
  // list.
  auto drop = [](const auto& r) -> Result<void> {
    if (r) return Ok();
    return Fail(r.error());
  };
  cases.emplace_back("grant, name", svc_->Authorize(ctx_, Grant(nul, "user", w, {"Workspace Admin"})));
  cases.emplace_back("grant, role", svc_->Authorize(ctx_, Grant("ann", "user", w, {"Workspace Admin", nul})));
  cases.emplace_back("grant, id", svc_->Authorize(ctx_, Grant("ann", "user", w, {"Workspace Admin"}, nul)));
  cases.emplace_back("removal", svc_->Deauthorize(ctx_, Binding(nul, "user", "Workspace Viewer", w)));
  cases.emplace_back("change, new role", svc_->Reauthorize(ctx_, Binding("ann", "user", nul, w), "Workspace Viewer"));
  cases.emplace_back("change, old role",
                     svc_->Reauthorize(ctx_, Binding("ann", "user", "Workspace Admin", w), nul));
  cases.emplace_back("listing, filter", drop(svc_->ListMembersRoles(ctx_, 1, -1, Binding(nul, "", "", w), "")));
  cases.emplace_back("listing, search", drop(svc_->ListMembersRoles(ctx_, 1, -1, Binding("", "", "", w), nul)));
  cases.emplace_back("ancestors, search", drop(svc_->ListAllMembersByAncestor(ctx_, w, "user", nul, 1, -1)));
  cases.emplace_back("ancestors, type", drop(svc_->ListAllMembersByAncestor(ctx_, w, nul, "", 1, -1)));
  cases.emplace_back("node, alias", drop(svc_->CreateFolder(ctx_, Node(0, 0, nul), kRoot)));
  cases.emplace_back("rename", svc_->UpdateFolder(ctx_, Node(w, 1, nul)));
  cases.emplace_back("look-up", drop(svc_->GetFolder(ctx_, Node(0, 0, nul))));
  // All the calls have run by now, so the checks after this loop cover the combined effect of the
  // whole list, including grants that name a valid role next to the refused text.
  for (const auto& [name, r] : cases) {
    ASSERT_FALSE(r) << name;
    // StatusOf gives null for an error that carries no status, so this must be checked before the
    // code is read.
    const rpc::Status* st = rpc::StatusOf(r.error());
    ASSERT_NE(st, nullptr) << name << ": " << r.error().text();
    EXPECT_EQ(st->code, rpc::Code::kInvalidArgument) << name;
  }
  EXPECT_EQ(Rows(), (std::vector<Row>{{"u-1", "ann", "user", "Workspace Viewer", w}}));
  // The root and "ws": the refused create added no folder under a shortened alias.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), "2");
  EXPECT_EQ(svc_->GetFolder(ctx_, Node(w, 0)).value().Alias, "ws");
  EXPECT_TRUE(TakeCalls().empty());
}

// ---- the start-up repair of member ids ----

// The product realm as the console's users see it, in two languages.
config::KeycloakConfig ProductConfig() {
  auto c = testsupport::ProductKeycloakConfig();
  c.orvaneRealmRepresentation->supportedLocales = {"zh-CN", "en-US"};
  c.orvaneRealmRepresentation->defaultLocale = "zh-CN";
  return c;
}

// Adds the identity server to the fixture and builds the service a second time, now with user and
// group repositories that ask it. The database, the seeded roles and the recorder are those of the
// base fixture.
class FolderServiceSyncTest : public FolderServiceTest {
 protected:
  void SetUp() override {
    FolderServiceTest::SetUp();
    if (HasFatalFailure()) return;
    identity_.Start(ProductConfig());
    // The client is taken only from a server that has started, so a failed start has to end the
    // set-up here.
    if (HasFatalFailure()) return;
    kc_ = identity_.client();
    Build(std::make_shared<repository::UserKeycloak>(kc_, ProductConfig()),
          std::make_shared<repository::GroupKeycloak>(kc_));
  }
  std::shared_ptr<keycloak::KeycloakClient> kc_;
};

// GoogleTest binds parameters to one suite at a time, so the derived fixture does not inherit the
// engines of its base and needs its own line.
INSTANTIATE_TEST_SUITE_P(Engines, FolderServiceSyncTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

TEST_P(FolderServiceSyncTest, FillsMissingIdsAndSkipsMembersItCannotFind) {
  std::string ann = kc_->CreateUser(ctx_, kv::User(Json{{"username", "ann"}, {"enabled", true}})).value();
  // Her name begins with "ann", so a search by part of the name finds both users. The repair must
  // pick the exact match, or ann's bindings would get the wrong id.
  kc_->CreateUser(ctx_, kv::User(Json{{"username", "annette"}, {"enabled", true}})).value();
  std::string dev = kc_->CreateGroup(ctx_, kv::Group(Json{{"name", "dev"}})).value();
  int64_t w = Workspace("ws", kRoot);
  // ann has two bindings without an id, on different nodes, and both must be filled.
  Bind("ann", "user", "Workspace Admin", w);
  Bind("ann", "user", "Folder Viewer", kRoot);
  Bind("dev", "group", "Workspace Viewer", w);
  Bind("ghost", "user", "Workspace Viewer", w);
  Bind("lost-team", "group", "Workspace Viewer", w);
  // This type is neither user nor group. The row keeps its empty id and does not stop the repair
  // of the others.
  Bind("robot", "service", "Workspace Viewer", w);
  Bind("kept", "user", "Workspace Viewer", w, "u-kept");  // has an id: not looked at
  TakeCalls();

  log::testing::CaptureStderr capture;
  // Members that cannot be found do not make the repair fail: they are logged and skipped, and the
  // call still succeeds.
  auto r = svc_->SyncEmptyMemberId(ctx_);
  capture.Restore();
  ASSERT_TRUE(r) << r.error().text();

  std::vector<Row> want = {{"", "ghost", "user", "Workspace Viewer", w},
                           {"", "lost-team", "group", "Workspace Viewer", w},
                           {"", "robot", "service", "Workspace Viewer", w},
                           {ann, "ann", "user", "Folder Viewer", kRoot},
                           {ann, "ann", "user", "Workspace Admin", w},
                           {dev, "dev", "group", "Workspace Viewer", w},
                           {"u-kept", "kept", "user", "Workspace Viewer", w}};
  // The ids of ann and dev are made by the server, so their places in the order are not known
  // beforehand. Sorting as Rows does makes the lists comparable.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Rows(), want);
  const std::string log = capture.Text();
  for (const char* text : {"SyncEmptyMemberId: user does not exist. username: ghost",
                           "SyncEmptyMemberId: group does not exist. name: lost-team",
                           "SyncEmptyMemberId: id and name cannot be empty. id: , name: "}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
  // Filling in ids changes no role of any member, and no trigger is fired for it.
  EXPECT_TRUE(cache_->Calls().empty());
}

TEST_P(FolderServiceSyncTest, FailsWhenTheBindingsCannotBeRead) {
  // With the table gone the first read fails. Unlike a member that cannot be found, this error
  // goes back to the caller, so a repair that could not run is not taken for one with nothing to
  // do.
  ASSERT_TRUE(tdb_->Execute("DROP TABLE members_roles_folders"));
  EXPECT_FALSE(svc_->SyncEmptyMemberId(ctx_));
}

}  // namespace
}  // namespace orvane::service
