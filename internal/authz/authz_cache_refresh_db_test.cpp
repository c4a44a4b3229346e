// The authorizer as the API server builds it (NewAuthzCacheRepository): the
// folder and workspace ids from the store on both engines, the snapshots
// from the informers of the Kubernetes API server stand-in run in process,
// and the triggers through the same clientset.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/authz/authz_cache_mem.h"
#include "internal/repository/folder_db.h"
#include "standins/kube-apiserver/local_server.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using namespace std::chrono_literals;
namespace crdv1 = ::orvane::crd::v1alpha1;

// Polls f every 5 ms until it holds or the limit has passed. f runs once more after the deadline,
// so a condition that came true during the last sleep still counts, and f is called at least once
// even with a zero limit. f must bear being called many times.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class AuthzCacheRepositoryDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the rest would go on with a database that was never set up.
    if (HasFatalFailure()) return;
    auto server = standins::kubeapiserver::LocalServer::Start({});
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    kube::RestConfig cfg;
    cfg.host = server_->url();
    cfg.qps = -1;
    auto cs = crd::client::Clientset::NewForConfig(cfg);
    ASSERT_TRUE(cs) << cs.error().text();
    cs_ = *cs;
    // A resync period of 0 means no periodic redelivery: after the initial list, only real changes
    // to the objects signal the refresh.
    factory_ = crd::client::informers::NewSharedInformerFactoryWithOptions(cs_, std::chrono::nanoseconds(0));
    repo_ = NewAuthzCacheRepository(db_, cs_, factory_);
  }
  void TearDown() override {
    repo_.reset();  // ends the refresh tasks
    stop_.request_stop();
    // request_stop only asks. Nothing here waits for the informer tasks, so the pause gives them
    // time to see the request before the members they work with are destroyed.
    std::this_thread::sleep_for(50ms);
  }
  const crd::client::v1alpha1::OrvaneV1alpha1Client& v1() const { return *cs_->OrvaneV1alpha1(); }

  // Returns 0 on failure. ASSERT_* cannot be used in a function that returns a value, so the error
  // is recorded with EXPECT_TRUE and the test checks the id itself.
  int64_t MakeNode(const std::string& alias, int64_t parent, int32_t isWorkspace) {
    domain::Folder f;
    f.Name = alias;
    f.Alias = alias;
    f.IsWorkspace = isWorkspace;
    auto r = FolderDBRepository(db_).Create(ctx_, f, parent);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Id : 0;
  }
  template <class K, class Client>
  void CreateWithStatus(const Client& client, K obj) {
    // Two writes are needed because Kubernetes ignores the status in a create of a kind with a
    // status sub-resource. The update starts from the returned object, which carries the resource
    // version the server assigned.
    auto created = client.Create(ctx_, obj);
    ASSERT_TRUE(created) << created.error().text();
    created->Status = obj.Status;
    auto updated = client.UpdateStatus(ctx_, *created);
    ASSERT_TRUE(updated) << updated.error().text();
  }
  static bool Granted(const Result<bool>& r) { return r && *r; }

  // Declared first and so destroyed last: the clientset, the factory and the repository go before
  // the server they talk to.
  std::unique_ptr<standins::kubeapiserver::LocalServer> server_;
  std::shared_ptr<crd::client::Clientset> cs_;
  std::shared_ptr<crd::client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<domain::IAuthzCacheRepository> repo_;
  std::stop_source stop_;
  // The deadline runs from the construction of the fixture, so the 60 seconds cover the database
  // setup and all client calls of one test together.
  const Context ctx_ = Context::Background().WithTimeout(60s);
};

TEST_P(AuthzCacheRepositoryDBTest, BuildsFromTheInformersAndTheStoreAndTriggersThroughTheClient) {
  // Folder 1 is already in the store; the list check below expects it next to the new folder.
  const int64_t folder = MakeNode("team", 1, 0);
  const int64_t workspace = MakeNode("team-ws", folder, 1);
  ASSERT_GT(workspace, 0);

  crdv1::OrvaneRoles roles;
  roles.ObjectMeta = {{"name", "orvane-roles"}, {"namespace", "orvane-system"}};
  roles.Status.Roles = {{"Viewer", "folder", "internal", {"orvane.folder.get", "orvane.workspace.get"}},
                        {"Admin", "platform", "internal", {"orvane.*.get"}}};
  CreateWithStatus(v1().OrvaneRoleses("orvane-system"), roles);
  crdv1::MembersRoles members;
  members.ObjectMeta = {{"name", "members-roles"}};
  members.Status.Members = {{"user", "root", {"Admin"}, "u-root"}};
  CreateWithStatus(v1().MembersRoleses(), members);
  crdv1::FolderTree tree;
  tree.ObjectMeta = {{"name", "folder-tree"}, {"namespace", "orvane-system"}};
  // Links folder 1 to the new folder. The group binding below names only folder 1, so u-bob's
  // check on the new folder can pass only through this link.
  tree.Status.FolderTreeNodes = {{1, folder, 1}};
  CreateWithStatus(v1().FolderTrees("orvane-system"), tree);
  crdv1::FoldersAuthz bindings;
  bindings.ObjectMeta = {{"name", "folders-authz"}, {"namespace", "orvane-system"}};
  bindings.Status.MembersRolesFolders = {{"group", "devs", "Viewer", 1, "g-devs"}};
  CreateWithStatus(v1().FoldersAuthzes("orvane-system"), bindings);
  crdv1::Workspace ws;
  ws.ObjectMeta = {{"name", std::to_string(workspace)}};
  ws.Spec.Alias = "team-ws";
  ws.Status.Authz = {{"carol", "user", {"Viewer"}, "u-carol"}};
  CreateWithStatus(v1().Workspaces(), ws);

  // Started only after every object is written, so the informers deliver them all from their
  // initial lists. Each snapshot is built by its own task, hence the polling in the checks.
  factory_->Start(stop_.get_token());
  // The root's binding reaches the sub-folder; the platform role lists every
  // folder of the store and no workspace.
  EXPECT_TRUE(Eventually([&] { return Granted(repo_->VerifyFolderPermission("u-bob", {"g-devs"}, folder, "orvane.folder.get")); }));
  EXPECT_TRUE(Eventually([&] {
    auto ids = repo_->ListFoldersByPermission("u-root", {}, "orvane.folder.get");
    if (!ids) return false;
    std::vector<int64_t> got;
    for (const auto& f : *ids) got.push_back(f.FolderID);
    std::sort(got.begin(), got.end());  // store order is not fixed
    return got == std::vector<int64_t>{1, folder};
  }));
  EXPECT_TRUE(Eventually([&] {
    auto ids = repo_->ListWorkspacesByPermission("u-root", {}, "orvane.workspace.get");
    return ids && *ids == std::vector<domain::AuthzFolder>{{workspace}};
  }));
  // Used twice: seeing the grant first is what gives its absence after the delete a meaning.
  auto carol = [&] { return Granted(repo_->VerifyWorkspacePermission("u-carol", {}, workspace, "orvane.workspace.get")); };
  EXPECT_TRUE(Eventually(carol));

  // The triggers write the markers through the same clientset.
  ASSERT_TRUE(repo_->TriggerWorkspaceAuthzOrFoldersAuthzChange(ctx_, {.Id = folder, .IsWorkspace = 0}));
  // Read from the server and not from an informer, so no polling is needed: the patch has been
  // applied once the trigger returns.
  auto fa = v1().FoldersAuthzes("orvane-system").Get(ctx_, "folders-authz");
  ASSERT_TRUE(fa) << fa.error().text();
  EXPECT_EQ(fa->Spec.ChangedFolderId, folder);
  ASSERT_TRUE(repo_->TriggerMembersRolesChange(ctx_, "devs", "group"));
  EXPECT_EQ(v1().MembersRoleses().Get(ctx_, "members-roles")->Spec.ChangedMemberName, "devs");
  // Only the Workspace object goes; the row stays in the store. The grant therefore ends because
  // the delete event leads to a new workspace snapshot.
  ASSERT_TRUE(repo_->TriggerWorkspaceAuthzDelete(ctx_, {.Id = workspace, .IsWorkspace = 1}));
  EXPECT_TRUE(Eventually([&] { return !carol(); }));
}

INSTANTIATE_TEST_SUITE_P(Engines, AuthzCacheRepositoryDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
