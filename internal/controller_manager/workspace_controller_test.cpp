// The workspace controller against the Kubernetes API server stand-in (in
// process) and the real databases: the status of each Workspace object, the
// re-synchronisation that sweeps and re-creates objects, and the requeue
// after an update conflict.
#include "internal/controller_manager/workspace_controller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/controller_manager/controller_test_support.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/controller_manager/repositories.h"
#include "test/support/migrated_database_test.h"

namespace orvane::controller_manager {
namespace workspace_controller_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using cmtest::Eventually;
namespace crdv1 = ::orvane::crd::v1alpha1;

class WorkspaceControllerTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // The fixture's roles only, whatever the migrations seed.
    ASSERT_TRUE(tdb_->Execute("DELETE FROM roles"));
    repos_ = newRepositoriesOver(db_);
    for (const char* role : {"Folder Admin", "Workspace Admin", "Workspace Viewer"}) {
      domain::Role r;
      r.Name = role;
      r.AuthScope = std::string(role).starts_with("Folder") ? "folder" : "workspace";
      r.Type = "internal";
      r.Permissions = "[]";
      ASSERT_TRUE(repos_->Role->CreateRole(ctx_, r));
    }
    folder_ = NewNode("f", 1, false);
    ws_ = NewNode("ws", folder_, true);
    Bind("b", "user", folder_, "Folder Admin");
    Bind("b", "user", ws_, "Workspace Admin");
    Bind("a", "group", ws_, "Workspace Viewer");
    Bind("c", "user", 1, "Folder Admin");  // on the root: reaches every workspace
    AddResource(ws_, "c1", "cluster", "", "{}");
    AddResource(ws_, "ns1", "cluster-namespace", "c1", R"({"limits.cpu":"2"})");
  }

  int64_t NewNode(const std::string& alias, int64_t parent, bool workspace) {
    domain::Folder f;
    f.Name = "name-" + alias;
    f.Alias = alias;
    f.IsWorkspace = workspace ? 1 : 0;
    auto made = repos_->FolderDB->Create(ctx_, f, parent);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->Id : 0;
  }
  void Bind(const std::string& name, const std::string& type, int64_t node, const std::string& role) {
    auto r = repos_->FolderAuthz->Authorize(ctx_, domain::MemberRoles{"id-" + name, name, type, node, {role}});
    ASSERT_TRUE(r) << r.error().text();
  }
  void AddResource(int64_t ws, const std::string& name, const std::string& type, const std::string& scope,
                   const std::string& quota) {
    domain::WorkspaceResource r;
    r.WorkspaceId = ws;
    r.ResourceName = name;
    r.ResourceType = type;
    r.ResourceScope = scope;
    r.QProduct = "lodmir";
    r.QuotaHard = quota;
    ASSERT_TRUE(repos_->WorkspaceResource->Save(ctx_, r));
  }

  std::shared_ptr<WorkspaceReconciler> Reconciler(std::chrono::milliseconds period = 30s) {
    auto r = std::make_shared<WorkspaceReconciler>();
    r->Client = &runner_.mgr().GetClient();
    r->Scheme = runner_.mgr().scheme();
    r->FolderRepo = repos_->FolderDB;
    r->FolderAuthzRepo = repos_->FolderAuthz;
    r->resyncPeriod = period;
    return r;
  }
  Result<crdv1::Workspace> Get(int64_t id) { return runner_.v1().Workspaces().Get(ctx_, std::to_string(id)); }
  void CreateObject(const std::string& name, const std::string& alias = "") {
    crdv1::Workspace w;
    w.ObjectMeta = json{{"name", name}};
    w.Spec.Alias = alias;
    ASSERT_TRUE(runner_.v1().Workspaces().Create(ctx_, w));
  }
  static std::string Reason(const crdv1::Workspace& w) {
    if (!w.Status.Conditions) return "";
    for (const auto& c : *w.Status.Conditions) {
      if (c.type == "Calculated") return c.reason;
    }
    return "";
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<repositories> repos_;
  cmtest::KubeFront front_;
  cmtest::ManagerRunner runner_{front_};
  int64_t folder_ = 0, ws_ = 0;
};

TEST_P(WorkspaceControllerTest, ReSyncSweepsStrangersCreatesTheMissingAndTheStatusFollowsTheTables) {
  const int64_t bare = NewNode("bare", 1, true);
  CreateObject("not-a-number");
  CreateObject("999999");
  ASSERT_TRUE(Reconciler(300ms)->SetupWithManager(runner_.mgr()));
  runner_.Start();

  ASSERT_TRUE(Eventually([&] {
    auto w = Get(ws_);
    return w && Reason(*w) == "Workspace" && !w->Status.Resources.empty();
  })) << front_.Seen("POST").size();
  auto w = Get(ws_);
  EXPECT_EQ(w->Spec.Alias, "ws");
  // Keys "a-group" < "b-user" < "c-user"; the folder role reads as a
  // workspace role, and b's two bindings give the name twice; each entry
  // carries its member's id.
  EXPECT_EQ(json(w->Status.Authz), json::parse(R"([
    {"member_name":"a","member_type":"group","roles":["Workspace Viewer"],"member_id":"id-a"},
    {"member_name":"b","member_type":"user","roles":["Workspace Admin","Workspace Admin"],"member_id":"id-b"},
    {"member_name":"c","member_type":"user","roles":["Workspace Admin"],"member_id":"id-c"}])"));
  // Apart from them: the folder the workspace lies in and the bindings on
  // the workspace itself (b's folder role and c's on the root are not its own).
  EXPECT_EQ(w->Status.ParentFolderId, folder_);
  EXPECT_EQ(json(w->Status.OwnAuthz), json::parse(R"([
    {"member_name":"a","member_type":"group","roles":["Workspace Viewer"],"member_id":"id-a"},
    {"member_name":"b","member_type":"user","roles":["Workspace Admin"],"member_id":"id-b"}])"));
  json resources = json(w->Status.Resources);
  ASSERT_EQ(resources.size(), 2u) << resources.dump();
  for (const auto& r : resources) {
    if (r["resourceType"] == "cluster-namespace") {
      EXPECT_EQ(r, json::parse(R"({"qproduct":"lodmir","resourceType":"cluster-namespace","resourceScope":"c1",
        "resourceName":"ns1","quotaHard":"{\"limits.cpu\":\"2\"}"})"));
    }
  }

  // A workspace without bindings: no resources key, only the inherited role.
  ASSERT_TRUE(Eventually([&] {
    auto b = Get(bare);
    return b && Reason(*b) == "Workspace";
  }));
  json bareStatus = json(Get(bare)->Status);
  EXPECT_FALSE(bareStatus.contains("resources")) << bareStatus.dump();
  EXPECT_EQ(bareStatus["authz"], json::parse(R"([{"member_name":"c","member_type":"user","roles":["Workspace Admin"],"member_id":"id-c"}])"));
  EXPECT_EQ(bareStatus["parentFolderId"], 1);
  EXPECT_FALSE(bareStatus.contains("ownAuthz")) << bareStatus.dump();

  // Objects of no workspace are swept.
  EXPECT_TRUE(Eventually([&] {
    return !runner_.v1().Workspaces().Get(ctx_, "not-a-number") && !runner_.v1().Workspaces().Get(ctx_, "999999");
  }));

  // A workspace made later gets its object within a period of the last pass;
  // one deleted behind the controller's back comes back.
  const int64_t later = NewNode("later", folder_, true);
  ASSERT_TRUE(runner_.v1().Workspaces().Delete(ctx_, std::to_string(bare)));
  EXPECT_TRUE(Eventually([&] {
    auto l = Get(later);
    auto b = Get(bare);
    return l && b && Reason(*l) == "Workspace" && l->Spec.Alias == "later";
  }, 5s));

  // A spec change makes the controller reread the tables.
  AddResource(bare, "m1", "mesh", "", "{}");
  auto cur = Get(bare);
  ASSERT_TRUE(cur);
  cur->Spec.ChangeTriggeredTime = nowMillisText();
  ASSERT_TRUE(runner_.v1().Workspaces().Update(ctx_, *cur));
  EXPECT_TRUE(Eventually([&] {
    auto b = Get(bare);
    return b && b->Status.Resources.size() == 1 && b->Status.Resources[0].ResourceName == "m1";
  }));
}

TEST_P(WorkspaceControllerTest, ReconcileOfAnObjectThatIsGoneMakesItAgainAndABadNameFails) {
  auto rec = Reconciler();
  // The manager is not started: the client reads straight from the server.
  auto gone = rec->Reconcile(ctx_, {"", std::to_string(ws_)});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->requeue_after.count(), 0);
  EXPECT_TRUE(Get(ws_)) << "the object of a workspace the database holds is made again";

  CreateObject("abc");
  auto bad = rec->Reconcile(ctx_, {"", "abc"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
}

TEST_P(WorkspaceControllerTest, AStatusConflictRequeuesAfterTenSeconds) {
  CreateObject(std::to_string(ws_), "ws");
  auto rec = Reconciler();
  front_.ConflictNextPuts(1, "/status");
  auto r = rec->Reconcile(ctx_, {"", std::to_string(ws_)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->requeue_after, std::chrono::seconds(10));
  auto again = rec->Reconcile(ctx_, {"", std::to_string(ws_)});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->requeue_after.count(), 0);
  auto w = Get(ws_);
  ASSERT_TRUE(w);
  EXPECT_EQ(Reason(*w), "Workspace");
  EXPECT_EQ(w->Status.Resources.size(), 2u);
}

// A reconcile whose status is already current sends no write; a change in
// the tables gives exactly one.
TEST_P(WorkspaceControllerTest, AReconcileOverACurrentStatusWritesNothing) {
  CreateObject(std::to_string(ws_), "ws");
  auto rec = Reconciler();
  // The manager is not started: the client reads straight from the server.
  ASSERT_TRUE(rec->Reconcile(ctx_, {"", std::to_string(ws_)}));
  ASSERT_EQ(front_.Seen("PUT").size(), 1u);
  front_.Clear();
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(rec->Reconcile(ctx_, {"", std::to_string(ws_)}));
  EXPECT_TRUE(front_.Seen("PUT").empty());
  EXPECT_TRUE(front_.Seen("POST").empty());

  Bind("d", "group", folder_, "Folder Admin");
  ASSERT_TRUE(rec->Reconcile(ctx_, {"", std::to_string(ws_)}));
  ASSERT_TRUE(rec->Reconcile(ctx_, {"", std::to_string(ws_)}));
  EXPECT_EQ(front_.Seen("PUT").size(), 1u);
  EXPECT_EQ(Get(ws_)->Status.Authz.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Engines, WorkspaceControllerTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace workspace_controller_test
}  // namespace orvane::controller_manager
