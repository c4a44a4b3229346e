// The snapshot refresh: capacity-1 signal queues, the refresh tasks, and the
// path from a status written through the client, over the informers, to a
// check answered from the new snapshot (against the Kubernetes API server
// stand-in run in process).
#include "internal/authz/authz_cache_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/authz/authz_cache_mem.h"
#include "standins/kube-apiserver/local_server.h"
#include "test/support/eventually.h"

namespace orvane::repository {
namespace {

using namespace std::chrono_literals;
namespace crdv1 = ::orvane::crd::v1alpha1;

using ::orvane::testsupport::Eventually;

TEST(SignalQueue, HoldsOneSignalAndDropsTheRest) {
  SignalQueue q;
  EXPECT_TRUE(q.notify());
  EXPECT_FALSE(q.notify());  // full: dropped, without waiting
  std::stop_source stop;
  EXPECT_TRUE(q.wait(stop.get_token()));
  EXPECT_TRUE(q.notify());  // room again

  // A waiter that finds no signal ends when stop is requested.
  EXPECT_TRUE(q.wait(stop.get_token()));
  auto waiting = std::async(std::launch::async, [&] { return q.wait(stop.get_token()); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(waiting.get());
}

TEST(AuthzCacheRefresher, SignalsDuringABuildCauseExactlyOneMoreBuild) {
  AuthzCacheRefresher r;
  std::atomic<int> roleBuilds{0}, folderBuilds{0}, workspaceBuilds{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  r.Start(
      [&](std::stop_token) {
        ++roleBuilds;
        released.wait();
      },
      [&](std::stop_token) { ++folderBuilds; }, [&](std::stop_token) { ++workspaceBuilds; });

  r.notifyRoles();
  ASSERT_TRUE(Eventually([&] { return roleBuilds == 1; }));
  for (int i = 0; i < 5; ++i) r.notifyRoles();  // a burst while the build runs
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return roleBuilds == 2; }));
  std::this_thread::sleep_for(50ms);  // nothing further is queued
  EXPECT_EQ(roleBuilds, 2);
  // Each queue feeds its own task only.
  EXPECT_EQ(folderBuilds, 0);
  EXPECT_EQ(workspaceBuilds, 0);
  r.notifyWorkspaces();
  ASSERT_TRUE(Eventually([&] { return workspaceBuilds == 1; }));
  EXPECT_EQ(folderBuilds, 0);
}

TEST(AuthzCacheRefresher, StopEndsIdleTasksAndHandsTheStopToARunningBuild) {
  AuthzCacheRefresher r;
  std::atomic<bool> building{false}, sawStop{false};
  r.Start(
      [&](std::stop_token stop) {
        building = true;
        // A build that runs until told to stop.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        sawStop = stop.stop_requested();
      },
      [](std::stop_token) {}, [](std::stop_token) {});
  r.notifyRoles();
  ASSERT_TRUE(Eventually([&] { return building.load(); }));
  r.Stop();  // returns: the idle tasks and the running build all end
  EXPECT_TRUE(sawStop);
  r.notifyRoles();  // after Stop: harmless
  r.Stop();
}

// Serves fixed folder and workspace ids; nothing else is asked of it.
class IdStore : public domain::IFolderRepository {
 public:
  std::vector<int64_t> folderIds, workspaceIds;
  std::atomic<bool> workspacesFail{false};  // the workspace read fails while set
  Result<domain::FolderPage> List(const Context&, int, int, const domain::Folder&) override {
    domain::FolderPage out;
    for (int64_t id : folderIds) out.Folders.push_back(domain::Folder{.Id = id});
    return out;
  }
  Result<std::vector<domain::Folder>> ListAllWorkspaces(const Context&) override {
    if (workspacesFail.load()) return Fail("database gone");
    std::vector<domain::Folder> out;
    for (int64_t id : workspaceIds) out.push_back(domain::Folder{.Id = id, .IsWorkspace = 1});
    return out;
  }
  Result<domain::Folder> Create(const Context&, domain::Folder, int64_t) override { return No(); }
  Result<domain::Folder> Delete(const Context&, domain::Folder) override { return No(); }
  Result<domain::Folder> Find(const Context&, const domain::Folder&) override { return No(); }
  Result<domain::Folder> FindByIsWorkspace(const Context&, int64_t) override { return No(); }
  Result<domain::FolderTree> GetFolderTree(const Context&, int64_t, int64_t) override { return No(); }
  Result<int64_t> GetParentFolder(const Context&, int64_t) override { return No(); }
  Result<domain::FolderPage> ListByIds(const Context&, const std::vector<int64_t>&, int, int, int32_t) override {
    return No();
  }
  Result<std::vector<domain::FolderTree>> ListChildFolderTrees(const Context&) override { return No(); }
  Result<domain::FolderWithParentPage> ListFoldersWithParent(const Context&, const std::vector<int64_t>&,
                                                             const std::string&, int, int) override {
    return No();
  }
  Result<domain::FolderPage> ListSubWorkspaceByAncestor(const Context&, int64_t) override { return No(); }
  Result<domain::FullFolderTreePage> ListTree(const Context&) override { return No(); }
  Result<void> Move(const Context&, const domain::Folder&, int64_t) override { return No(); }
  Result<void> MoveWorkspace(const Context&, int64_t, int64_t) override { return No(); }
  Result<domain::Folder> Update(const Context&, domain::Folder) override { return No(); }

 private:
  static std::unexpected<Error> No() { return Fail("not used by the authorizer"); }
};

class AuthzRefreshEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = standins::kubeapiserver::LocalServer::Start({});
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    kube::RestConfig cfg;
    cfg.host = server_->url();
    cfg.qps = -1;
    auto cs = crd::client::Clientset::NewForConfig(cfg);
    ASSERT_TRUE(cs) << cs.error().text();
    cs_ = *cs;
    factory_ = crd::client::informers::NewSharedInformerFactoryWithOptions(cs_, std::chrono::nanoseconds(0));
    store_ = std::make_shared<IdStore>();
    store_->folderIds = {1, 2, 5};
    store_->workspaceIds = {20};
    auto v1 = factory_->Orvane().V1alpha1();
    repo_ = std::make_unique<AuthzCacheRepository>(
        AuthzCacheSources::FromListers(v1.OrvaneRoleses().Lister(), v1.MembersRoleses().Lister(),
                                       v1.FoldersAuthzes().Lister(), v1.FolderTrees().Lister(),
                                       v1.Workspaces().Lister()),
        store_, nullptr);
    repo_->StartRefresh(v1);
  }
  void TearDown() override {
    repo_.reset();
    stop_.request_stop();
    std::this_thread::sleep_for(50ms);  // let the informer tasks see it
  }
  const crd::client::v1alpha1::OrvaneV1alpha1Client& v1() const { return *cs_->OrvaneV1alpha1(); }

  // Creates the object, then writes its status through the status sub-resource.
  template <class K, class Client>
  void CreateWithStatus(const Client& client, K obj) {
    auto created = client.Create(ctx_, obj);
    ASSERT_TRUE(created) << created.error().text();
    created->Status = obj.Status;
    auto updated = client.UpdateStatus(ctx_, *created);
    ASSERT_TRUE(updated) << updated.error().text();
  }
  bool Global(const std::string& user, const char* permission) {
    auto r = repo_->VerifyGlobalPermission(user, {}, permission);
    return r && *r;
  }

  std::unique_ptr<standins::kubeapiserver::LocalServer> server_;
  std::shared_ptr<crd::client::Clientset> cs_;
  std::shared_ptr<crd::client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<IdStore> store_;
  std::unique_ptr<AuthzCacheRepository> repo_;
  std::stop_source stop_;
  const Context ctx_ = Context::Background().WithTimeout(30s);
};

// Readiness: the snapshots count as built only once each has been published
// by a build begun after the sources synced; one that fails keeps it so
// until a later signal builds it.
TEST_F(AuthzRefreshEndToEnd, SnapshotsCountAsBuiltOnlyByBuildsAfterTheSync) {
  EXPECT_FALSE(repo_->SnapshotsBuiltSinceSync());
  factory_->Start(stop_.get_token());
  factory_->WaitForCacheSync(stop_.get_token());
  // No object, so no event and no build: not built yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(repo_->SnapshotsBuiltSinceSync());
  store_->workspacesFail = true;
  repo_->MarkSourcesSynced();
  ASSERT_TRUE(Eventually([&] { return repo_->getFolderAuthorizer() != nullptr; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(repo_->getWorkspaceAuthorizer(), nullptr);
  EXPECT_FALSE(repo_->SnapshotsBuiltSinceSync());
  store_->workspacesFail = false;
  repo_->notifyWorkspaces();
  EXPECT_TRUE(Eventually([&] { return repo_->SnapshotsBuiltSinceSync(); }));
}

TEST_F(AuthzRefreshEndToEnd, StatusWrittenThroughTheClientReachesTheChecks) {
  crdv1::OrvaneRoles roles;
  roles.ObjectMeta = {{"name", "orvane-roles"}, {"namespace", "orvane-system"}};
  roles.Status.Roles = {{"Viewer", "folder", "internal", {"orvane.folder.get", "orvane.workspace.get"}}};
  CreateWithStatus(v1().OrvaneRoleses("orvane-system"), roles);
  crdv1::MembersRoles members;
  members.ObjectMeta = {{"name", "members-roles"}};
  CreateWithStatus(v1().MembersRoleses(), members);

  // Nothing is built before the factory starts: the first adds do it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(repo_->getRoleAuthorizer(), nullptr);
  factory_->Start(stop_.get_token());
  ASSERT_TRUE(Eventually([&] { return repo_->getRoleAuthorizer() != nullptr; }));
  // No FoldersAuthz, FolderTree or Workspace object yet: those snapshots stay empty.
  EXPECT_EQ(repo_->getFolderAuthorizer(), nullptr);
  EXPECT_EQ(repo_->getWorkspaceAuthorizer(), nullptr);
  EXPECT_FALSE(Global("u-alice", "orvane.folder.get"));

  // A platform binding: an update of the MembersRoles status.
  auto current = v1().MembersRoleses().Get(ctx_, "members-roles");
  ASSERT_TRUE(current) << current.error().text();
  current->Status.Members = {{"user", "alice", {"Viewer"}, "u-alice"}};
  ASSERT_TRUE(v1().MembersRoleses().UpdateStatus(ctx_, *current));
  EXPECT_TRUE(Eventually([&] { return Global("u-alice", "orvane.folder.get"); }));

  // Folder bindings reach sub-folders once FoldersAuthz and FolderTree exist.
  crdv1::FolderTree tree;
  tree.ObjectMeta = {{"name", "folder-tree"}, {"namespace", "orvane-system"}};
  tree.Status.FolderTreeNodes = {{1, 2, 1}, {2, 5, 1}};
  CreateWithStatus(v1().FolderTrees("orvane-system"), tree);
  crdv1::FoldersAuthz bindings;
  bindings.ObjectMeta = {{"name", "folders-authz"}, {"namespace", "orvane-system"}};
  bindings.Status.MembersRolesFolders = {{"user", "bob", "Viewer", 2, "u-bob"}};
  CreateWithStatus(v1().FoldersAuthzes("orvane-system"), bindings);
  EXPECT_TRUE(Eventually([&] {
    auto r = repo_->VerifyFolderPermission("u-bob", {}, 5, "orvane.folder.get");
    return r && *r;
  }));

  // A workspace's status; its deletion takes the binding away again.
  crdv1::Workspace ws;
  ws.ObjectMeta = {{"name", "20"}};
  ws.Status.Authz = {{"carol", "user", {"Viewer"}, "u-carol"}};
  CreateWithStatus(v1().Workspaces(), ws);
  auto carol = [&] {
    auto r = repo_->VerifyWorkspacePermission("u-carol", {}, 20, "orvane.workspace.get");
    return r && *r;
  };
  EXPECT_TRUE(Eventually(carol));
  ASSERT_TRUE(v1().Workspaces().Delete(ctx_, "20"));
  EXPECT_TRUE(Eventually([&] { return !carol(); }));

  // Deleting the role takes the grant away.
  auto r = v1().OrvaneRoleses("orvane-system").Delete(ctx_, "orvane-roles");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(Eventually([&] { return !Global("alice", "orvane.folder.get"); }));
}

}  // namespace
}  // namespace orvane::repository
