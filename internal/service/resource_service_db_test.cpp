// ResourceService over the real binding and folder stores (PostgreSQL and
// MariaDB), the real resource and quota cache and the real cluster cache,
// both fed with plain object lists. The authorization-change trigger stands
// in for the controller: it copies the workspace's bindings from the table
// into its Workspace object and rebuilds the cache, as the controller and
// the informers do in a running system.
#include "internal/service/resource_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/workspace/workspace.pb.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/repository/cluster_mem.h"
#include "internal/repository/folder_db.h"
#include "internal/repository/node_lock.h"
#include "internal/repository/resource_cache_mem.h"
#include "internal/repository/workspace_resource_db.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/status_error.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace {

namespace crdv1 = crd::v1alpha1;
namespace crdv2 = crd::v1alpha2;
using domain::ClusterStatus;
using domain::WorkspaceResource;
using types::QuotaList;
using QuotaTexts = std::map<std::string, std::string>;
// Pointers to const: the sources hand out the world's own objects, so a cache that reads through
// them cannot change a Workspace or a product resource under the test.
template <class K>
using Ref = std::shared_ptr<const K>;

// A text that does not parse records a non-fatal failure and gives a default QuotaList. That
// default is not the same as Quota("{}"): the service refuses the default as nil where a quota is
// required, but takes "{}" as a quota that limits nothing.
QuotaList Quota(const std::string& json) {
  auto q = QuotaList::ParseQuota(json);
  EXPECT_TRUE(q) << json << ": " << q.error().text();
  return q ? *q : QuotaList();
}

// Serves both as a row to bind and as an example for look-ups. In an example an empty text or a
// workspace of 0 leaves that field out of the match, so a look-up over all products must pass ""
// for qproduct; the default would narrow it. Id stays unset, which matters to the operations that
// go by Id.
WorkspaceResource Binding(std::string name, int64_t workspace, std::string type, std::string scope = "",
                          std::string qproduct = "lodmir") {
  WorkspaceResource w;
  w.ResourceName = std::move(name);
  w.WorkspaceId = workspace;
  w.ResourceType = std::move(type);
  w.ResourceScope = std::move(scope);
  w.QProduct = std::move(qproduct);
  return w;
}

// The objects the two caches read.
struct World {
  // Keyed by workspace id. Mirror replaces an entry as a whole and never edits the object already
  // there. The map has no lock of its own; during a race it is guarded by the trigger's mutex.
  std::map<int64_t, Ref<crdv1::Workspace>> workspaces;
  std::vector<Ref<crdv2::QProductResource>> resources;
  std::vector<std::shared_ptr<const repository::clustercache::Cluster>> clusters;

  // The functions capture this and read the members at call time, so the World must outlive every
  // cache built from them and must not move. A later Register or Mirror shows in the cached
  // listings only after the next refresh.
  repository::ResourceCacheSources Sources() {
    repository::ResourceCacheSources s;
    s.listWorkspaces = [this]() -> Result<std::vector<Ref<crdv1::Workspace>>> {
      std::vector<Ref<crdv1::Workspace>> out;
      for (const auto& [id, w] : workspaces) out.push_back(w);
      return out;
    };
    // The older version's list is always empty, so whatever the cache knows of products comes from
    // the v1alpha2 objects in resources.
    s.listResourcesV1 = []() -> Result<std::vector<Ref<crdv1::QProductResource>>> {
      return std::vector<Ref<crdv1::QProductResource>>{};
    };
    s.listResources = [this]() -> Result<std::vector<Ref<crdv2::QProductResource>>> { return resources; };
    // Searches the vector as it is at the time of the call, so a resource registered or altered
    // since the last refresh is found in its present form. An unknown name gives the NotFound
    // error of the API, which the service's callers see as "resource not found". With a name
    // registered twice, the first entry wins.
    s.getResource = [this](const std::string& name) -> Result<Ref<crdv2::QProductResource>> {
      for (const auto& r : resources) {
        if (r->Name() == name) return r;
      }
      return Fail(kube::NewNotFound({"orvane.io", "qproductresources"}, name));
    };
    return s;
  }
  // Works like Sources: it captures this, and a cluster added later is seen only once the cluster
  // cache is refreshed.
  repository::ClusterMemRepository::ListFunc ClusterSource() {
    return [this]() -> Result<std::vector<std::shared_ptr<const repository::clustercache::Cluster>>> {
      return clusters;
    };
  }

  // A registered product resource with its sub-resources (name -> quota text).
  std::shared_ptr<crdv2::QProductResource> Register(const std::string& name, const std::string& type,
                                                    const std::string& subType,
                                                    const std::vector<std::pair<std::string, std::string>>& subs = {}) {
    // Adds the resource to the list without refreshing the cache, so a caller that needs it in the
    // cached listings must refresh afterwards. The returned pointer is not const and is the stored
    // object itself, so a test can go on filling its Spec.
    auto o = std::make_shared<crdv2::QProductResource>();
    o->ObjectMeta["name"] = name;
    // A mesh belongs to one product and every other type to the other. Bindings of m1 and its
    // namespace therefore name "brismel", while clusters get by with the default of Binding.
    o->Spec.Qproduct = type == "mesh" ? "brismel" : "lodmir";
    o->Spec.Type = type;
    o->Spec.Subresources.Type = subType;
    for (const auto& [n, q] : subs) o->Spec.Subresources.Objects.push_back({n, q});
    resources.push_back(o);
    return o;
  }
  // Describes a cluster for the cluster cache only; it is unrelated to Register, which feeds the
  // resource cache. The state is carried by a single condition, "Running", with status "True" or
  // "False".
  void Cluster(const std::string& name, bool running) {
    auto c = std::make_shared<repository::clustercache::Cluster>();
    c->ObjectMeta["name"] = name;
    lodmir::cluster::v1alpha1::ClusterCondition cond;
    cond.Type.value = "Running";
    cond.Status = running ? "True" : "False";
    c->Status.Conditions.push_back(cond);
    clusters.push_back(c);
  }
};

// The trigger: keeps every workspace it is given and mirrors the workspace's
// bindings into its Workspace object, then rebuilds the cache. The other
// triggers only record; this service asks the authorizer nothing.
class MirroringTrigger : public testsupport::TriggerRecorder {
 public:
  // Keeps a reference to the world, not a copy, because Mirror writes the Workspace objects that
  // the cache's sources read. The store and the cache are the same ones the service under test
  // uses.
  MirroringTrigger(World& world, std::shared_ptr<domain::IWorkspaceResourceRepository> repo,
                   std::shared_ptr<repository::IResourceCacheRepository> cache)
      : world_(world), repo_(std::move(repo)), cache_(std::move(cache)) {}

  // One entry for each trigger call, including those told to fail. A direct call of Mirror adds
  // nothing, so rows prepared by a test do not count here.
  std::vector<domain::Folder> triggered;
  // When set, a trigger call is still recorded but returns this error and mirrors nothing, so the
  // cache keeps its earlier picture.
  std::optional<Error> fail;

  // Copies the workspace's rows into its Workspace object and rebuilds.
  void Mirror(int64_t workspaceId) {
    // Page 1 with size -1 reads all rows in one go, and the empty product takes in bindings of
    // every product. The method takes no lock, since the trigger already holds the mutex when it
    // calls; other callers must not run beside racing binds.
    auto rows = repo_->List(Context::Background(), 1, -1, Binding("", workspaceId, "", "", ""));
    ASSERT_TRUE(rows) << rows.error().text();
    // Builds a fresh object instead of editing the old one, so a reader that still holds the
    // previous Workspace sees it unchanged.
    auto w = std::make_shared<crdv1::Workspace>();
    w->ObjectMeta["name"] = std::to_string(workspaceId);
    for (const auto& r : rows->Resources) {
      // Filled by position: product, type, scope, name, hard quota. Swapping two of these texts
      // would still compile and quietly give the cache wrong bindings.
      w->Status.Resources.push_back({r.QProduct, r.ResourceType, r.ResourceScope, r.ResourceName, r.QuotaHard});
    }
    // The object has to be in the map before the refresh, because the refresh is what lists the
    // workspaces again.
    world_.workspaces[workspaceId] = w;
    cache_->refresh();
  }

  Result<void> TriggerWorkspaceAuthzChange(const Context&, const domain::Folder& params) override {
    // Racing binds trigger from many threads; the world is one.
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a test can see that the trigger was reached even when
    // it fails. The mutex stays held through Mirror as well: whichever of two racing triggers runs
    // last reads the table last, so an older set of rows cannot overwrite a newer one.
    triggered.push_back(params);
    if (fail) return Fail(*fail);
    Mirror(params.Id);
    return Ok();
  }

 private:
  std::mutex mu_;
  World& world_;
  std::shared_ptr<domain::IWorkspaceResourceRepository> repo_;
  std::shared_ptr<repository::IResourceCacheRepository> cache_;
};

// Runs fn(0) ... fn(n - 1) on n threads released together; their results.
std::vector<Result<void>> Race(int n, const std::function<Result<void>(int)>& fn) {
  // The latch opens only when all n threads have arrived, so the calls start as close together as
  // possible rather than one by one as the threads are created.
  std::latch go(n);
  // Sized before any thread starts: each thread writes just its own element, so no lock is needed
  // and the vector never reallocates under them.
  std::vector<Result<void>> results(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before the function returns.
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      results[i] = fn(i);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

int Succeeded(const std::vector<Result<void>>& results) {
  return static_cast<int>(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }));
}

// The I18nError an error carries, or a failure.
const errs::I18nError* I18n(const Error& e) {
  const auto* i = e.As<errs::I18nError>();
  // A fatal assertion cannot be used in a function that returns a value, so a wrong error type
  // only records a failure and null comes back. A caller has to check for null before it reads the
  // type or the values.
  EXPECT_NE(i, nullptr) << "not an I18nError: " << e.text();
  return i;
}

// Wires the service to real stores and caches on the engine the test runs with. The same store,
// cache and world are shared by the service and by the trigger, which closes the loop: a bind
// through svc_ writes the table, the trigger copies the rows into the world, and the refreshed
// cache then answers quota reads. Tests prepare rows with Row, products with RegisterCluster or
// Register, and read the table back with All.
class ResourceServiceDBTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so without this check the
    // stores would be built on a database that was never opened.
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<repository::WorkspaceResourceDBRepository>(db_);
    folders_ = std::make_shared<repository::FolderDBRepository>(db_);
    cache_ = std::make_shared<repository::IResourceCacheRepository>(world_.Sources());
    clusters_ = std::make_shared<repository::ClusterMemRepository>(world_.ClusterSource());
    trigger_ = std::make_shared<MirroringTrigger>(world_, repo_, cache_);
    // The trigger takes the place of the authorization-change store, so a successful change has
    // been mirrored and the cache rebuilt by the time the service call returns.
    svc_ = NewResourceService(repo_, folders_, trigger_, cache_, nullptr, clusters_);
    ws1_ = Workspace("ws-1");
    ws2_ = Workspace("ws-2");
  }

  // Creates a folder node marked as a workspace, which is what the service demands of a binding's
  // node. On failure it returns 0, and 0 in a look-up example means any workspace, so a test
  // should not trust later counts after this has failed.
  int64_t Workspace(const std::string& alias) {
    domain::Folder f;
    f.Alias = alias;
    f.IsWorkspace = 1;
    auto created = folders_->Create(ctx_, f, 1);
    EXPECT_TRUE(created) << created.error().text();
    return created ? created->Id : 0;
  }
  // The same kind of node without the workspace mark: it exists in the store, yet a bind to it
  // must be refused.
  int64_t Folder(const std::string& alias) {
    domain::Folder f;
    f.Alias = alias;
    auto created = folders_->Create(ctx_, f, 1);
    EXPECT_TRUE(created) << created.error().text();
    return created ? created->Id : 0;
  }

  // Saves a row directly (no checks, no trigger) and mirrors its workspace.
  WorkspaceResource Row(WorkspaceResource w, const std::string& quota = "") {
    // The quota text goes into the row as given. Skipping the service's rules lets a test build
    // states that a bind would refuse, such as one workspace holding a cluster both shared and
    // exclusively.
    w.QuotaHard = quota;
    auto saved = repo_->Save(ctx_, w);
    EXPECT_TRUE(saved) << saved.error().text();
    // Calls Mirror directly rather than the trigger, so the cache knows the row while the list of
    // triggered workspaces stays as it was. The returned row must carry the Id given on saving,
    // since unbinding and setting a quota go by it.
    trigger_->Mirror(w.WorkspaceId);
    return w;
  }

  // Cluster c1 with namespaces ns-a (2 cpu requested and limited), ns-b
  // (1 cpu requested only), ns-c (no quota) and ns-d (1 cpu requested, 1 cpu
  // limited); the mesh m1 with one namespace.
  void RegisterCluster() {
    // The four namespaces cover the cases of the quota test: both types named, only one of them,
    // no quota text at all, and a smaller quota with both. Nothing is bound here; a registered
    // resource is merely known to the cache.
    world_.Register("c1", "cluster", "cluster-namespace",
                    {{"ns-a", R"({"requests.cpu":"2","limits.cpu":"2"})"},
                     {"ns-b", R"({"requests.cpu":"1"})"},
                     {"ns-c", ""},
                     {"ns-d", R"({"requests.cpu":"1","limits.cpu":"1"})"}});
    world_.Register("m1", "mesh", "mesh-namespace", {{"mns-1", ""}});
    cache_->refresh();
  }

  // An empty example matches the rows of every workspace, so its size shows whether a refused call
  // wrote anything anywhere. The order is not something to rely on once there is more than one
  // row.
  std::vector<WorkspaceResource> All() {
    auto page = repo_->List(ctx_, 1, -1, WorkspaceResource{});
    EXPECT_TRUE(page) << page.error().text();
    return page ? page->Resources : std::vector<WorkspaceResource>{};
  }

  Context ctx_ = Context::Background();
  // Must be declared before the caches and the trigger: members are destroyed in reverse order,
  // and those objects hold references to the world.
  World world_;
  std::shared_ptr<repository::WorkspaceResourceDBRepository> repo_;
  std::shared_ptr<repository::FolderDBRepository> folders_;
  std::shared_ptr<repository::IResourceCacheRepository> cache_;
  std::shared_ptr<repository::ClusterMemRepository> clusters_;
  std::shared_ptr<MirroringTrigger> trigger_;
  std::shared_ptr<ResourceService> svc_;
  int64_t ws1_ = 0, ws2_ = 0;
};

// --- binding

TEST_P(ResourceServiceDBTest, BindSavesOnceTriggersTheWorkspaceAndRefusesAnIdenticalBinding) {
  RegisterCluster();
  ASSERT_TRUE(svc_->BindResourceToWorkspace(ctx_, Binding("c1", ws1_, "cluster")));
  auto rows = All();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ResourceType, "cluster");
  // A bind without a quota stores an empty JSON object, not an empty text.
  EXPECT_EQ(rows[0].QuotaHard, "{}");
  ASSERT_EQ(trigger_->triggered.size(), 1u);
  EXPECT_EQ(trigger_->triggered[0].Id, ws1_);
  EXPECT_EQ(trigger_->triggered[0].Alias, "ws-1");

  // Same name, workspace, type, scope and product: this counts as the identical row and gets its
  // own wording. The same cluster shared again under another product is refused too, but as
  // "already bound".
  auto again = svc_->BindResourceToWorkspace(ctx_, Binding("c1", ws1_, "cluster"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "resource is already exists");
  EXPECT_EQ(All().size(), 1u);

  // The same cluster shared to another workspace is a different row.
  EXPECT_TRUE(svc_->BindResourceToWorkspace(ctx_, Binding("c1", ws2_, "shared-cluster")));
  EXPECT_EQ(All().size(), 2u);
}

// The binding rules hold in the service itself, checked against the rows in
// the write's transaction: a request that passed the handler's checks before
// a racing bind landed is refused here with the words of those checks.
TEST_P(ResourceServiceDBTest, BindRefusesWhatTheBoundRowsForbid) {
  RegisterCluster();
  // Holds nothing at the start, so what happens to its binds depends only on what the other
  // workspaces hold.
  const int64_t ws3 = Workspace("ws-3");
  // The names c2 and f1 are not registered anywhere. Binding does not ask whether a resource is
  // registered; that is a separate call, CheckResourceRegistered.
  Row(Binding("c1", ws1_, "cluster"));
  Row(Binding("c2", ws1_, "shared-cluster"));
  Row(Binding("ns-a", ws1_, "cluster-namespace", "c1"));
  Row(Binding("m1", ws1_, "mesh", "", "brismel"));
  Row(Binding("mns-1", ws1_, "mesh-namespace", "m1", "brismel"));
  Row(Binding("f1", ws1_, "fentilor", "", "fentilor"));

  struct Case {
    std::string name;
    WorkspaceResource binding;
    std::string err;                   // empty: bound
    std::optional<errs::ErrType> i18n;  // refused with this I18nError
  };
  // The cases share one table and run in order, so a row accepted by one case is there for the
  // next. A case about the general rules varies the product where needed, since an exact repeat
  // would be stopped earlier as an identical row; that is why the second fentilor names
  // "fentilor2".
  const std::vector<Case> cases = {
      {"an exclusive cluster held elsewhere", Binding("c1", ws2_, "cluster"),
       "cluster has been bound by other workspace", {}},
      {"the same cluster, another product", Binding("c1", ws1_, "cluster", "", "other-product"),
       "cluster has been bound by other workspace", {}},
      {"exclusive where it is shared", Binding("c2", ws1_, "cluster"), "", errs::ErrType::BindClusterExistErr},
      {"shared where it is exclusive", Binding("c1", ws1_, "shared-cluster"), "",
       errs::ErrType::BindSharedClusterExistErr},
      {"shared twice", Binding("c2", ws1_, "shared-cluster", "", "other-product"), "resource is already bound", {}},
      {"shared twice, with a scope", Binding("c2", ws1_, "shared-cluster", "some-scope", "other-product"),
       "resource is already bound", {}},
      {"a namespace held elsewhere", Binding("ns-a", ws2_, "cluster-namespace", "c1"), "resource is already bound",
       {}},
      {"a mesh held elsewhere", Binding("m1", ws2_, "mesh", "", "brismel"), "resource is already bound", {}},
      {"a mesh held elsewhere, with a scope", Binding("m1", ws2_, "mesh", "x", "brismel"),
       "resource is already bound", {}},
      {"a mesh namespace held elsewhere", Binding("mns-1", ws3, "mesh-namespace", "m1", "brismel"),
       "resource is already bound", {}},
      {"a fentilor twice", Binding("f1", ws1_, "fentilor", "", "fentilor2"), "", {}},
      {"a fentilor elsewhere", Binding("f1", ws2_, "fentilor", "", "fentilor"), "", {}},
      {"an exclusive cluster held elsewhere does not stop sharing it", Binding("c1", ws3, "shared-cluster"), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, because the accepted ones add rows.
    const size_t before = All().size();
    auto r = svc_->BindResourceToWorkspace(ctx_, c.binding);
    if (c.err.empty() && !c.i18n) {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_EQ(All().size(), before + 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(All().size(), before);
    if (c.i18n) {
      const auto* e = I18n(r.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->type, *c.i18n);
      EXPECT_EQ(e->code, rpc::Code::kInvalidArgument);
      continue;
    }
    EXPECT_EQ(r.error().text(), c.err);
    // The refusal has to keep the plain text and still carry a status with the invalid-argument
    // code, so both are checked on the same error.
    const auto* status = r.error().As<rpc::Status>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, rpc::Code::kInvalidArgument);
  }
}

TEST_P(ResourceServiceDBTest, TopLevelResourcesAreStoredWithoutAScope) {
  RegisterCluster();
  // A scope sent with a cluster or a mesh is dropped on storing. If it were kept, the same cluster
  // under two scopes would look like two different resources and slip past the checks for
  // duplicates.
  ASSERT_TRUE(svc_->BindResourceToWorkspace(ctx_, Binding("c1", ws1_, "shared-cluster", "some-scope")));
  ASSERT_TRUE(svc_->BindResourceToWorkspace(ctx_, Binding("m1", ws1_, "mesh", "some-scope", "brismel")));
  ASSERT_TRUE(svc_->BindResourceAndSetQuotaHardToWorkspace(ctx_, Binding("c2", ws1_, "shared-cluster", "s"),
                                                           Quota(R"({"requests.cpu":"1"})")));
  // A namespace does keep its scope, which names the cluster it lies in. It needs 2 cpu, and this
  // passes because c1 was shared above without a hard quota; the limit of 1 cpu belongs to c2 and
  // has no say here.
  ASSERT_TRUE(svc_->BindResourceToWorkspace(ctx_, Binding("ns-a", ws1_, "cluster-namespace", "c1")));
  std::set<std::pair<std::string, std::string>> stored;
  for (const auto& r : All()) stored.emplace(r.ResourceName, r.ResourceScope);
  EXPECT_EQ(stored, (std::set<std::pair<std::string, std::string>>{{"c1", ""}, {"m1", ""}, {"c2", ""}, {"ns-a", "c1"}}));
}

TEST_P(ResourceServiceDBTest, BindOnANodeThatIsNoWorkspaceSavesNothing) {
  const int64_t folder = Folder("f");
  // Two ways of being no workspace: a node that exists as a plain folder and an id without any
  // node. Both must give the same error, through the plain bind and through the bind with a quota.
  for (int64_t node : {folder, int64_t{987654}}) {
    SCOPED_TRACE(node);
    auto r = svc_->BindResourceToWorkspace(ctx_, Binding("x", node, "fentilor", "", "fentilor"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "record not found. workspace does not exist");
    // One error has to serve two readers: code that tests for the folder store's not-found error
    // and the RPC layer that looks for a status.
    EXPECT_TRUE(r.error().Is(domain::ErrFolderRecordNotFound())) << r.error().text();
    const auto* status = r.error().As<rpc::Status>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, rpc::Code::kInvalidArgument);
    auto q = svc_->BindResourceAndSetQuotaHardToWorkspace(ctx_, Binding("c1", node, "shared-cluster"), Quota("{}"));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text(), "record not found. workspace does not exist");
  }
  EXPECT_TRUE(All().empty());
  EXPECT_TRUE(trigger_->triggered.empty());
}

TEST_P(ResourceServiceDBTest, AFailedTriggerIsLoggedAndTheChangeStays) {
  // The trigger runs after the row has been stored, so its failure must neither undo the bind nor
  // turn it into an error for the caller. The log line is the only trace it leaves.
  trigger_->fail = Error("conflict on workspace");
  log::testing::CaptureStderr captured;
  auto bound = svc_->BindResourceToWorkspace(ctx_, Binding("x", ws1_, "fentilor", "", "fentilor"));
  captured.Restore();
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(All().size(), 1u);
  EXPECT_NE(captured.Text().find("trigger workspace authz change error: conflict on workspace"), std::string::npos)
      << captured.Text();
}

TEST_P(ResourceServiceDBTest, BindOfANamespaceRunsTheQuotaTestFirst) {
  RegisterCluster();
  Row(Binding("c1", ws1_, "shared-cluster"), R"({"requests.cpu":"1","limits.cpu":"1"})");
  trigger_->triggered.clear();
  // ns-a needs 2 cpu, the workspace has 1 left.
  auto r = svc_->BindResourceToWorkspace(ctx_, Binding("ns-a", ws1_, "cluster-namespace", "c1"));
  ASSERT_FALSE(r);
  const auto* e = I18n(r.error());
  ASSERT_NE(e, nullptr);
  // The refusal comes before anything is stored: one row remains, the shared cluster, and no
  // trigger has run.
  EXPECT_EQ(e->type, errs::ErrType::NsInsufficientQuotaErr);
  EXPECT_EQ(All().size(), 1u);
  EXPECT_TRUE(trigger_->triggered.empty());

  // ns-d asks for exactly the 1 and 1 that the hard quota allows. Using a quota up completely is
  // accepted; only going beyond it is refused.
  ASSERT_TRUE(svc_->BindResourceToWorkspace(ctx_, Binding("ns-d", ws1_, "cluster-namespace", "c1")));
  // The mirror now counts ns-d: nothing is left for a second namespace.
  auto quota = svc_->GetWorkspaceResourceQuota(ctx_, "c1", "shared-cluster", ws1_);
  ASSERT_TRUE(quota) << quota.error().text();
  EXPECT_EQ(quota->Used.ToMap(false), (QuotaTexts{{"limits.cpu", "1"}, {"requests.cpu", "1"}}));
  EXPECT_EQ(quota->Allocatable.ToMap(false), (QuotaTexts{{"limits.cpu", "0"}, {"requests.cpu", "0"}}));
}

TEST_P(ResourceServiceDBTest, BindWithHardQuota) {
  RegisterCluster();
  ASSERT_TRUE(svc_->BindResourceAndSetQuotaHardToWorkspace(ctx_, Binding("c1", ws1_, "shared-cluster"),
                                                           Quota(R"({"requests.cpu":"4","limits.memory":"1Gi"})")));
  auto row = repo_->Find(ctx_, Binding("c1", ws1_, "shared-cluster"));
  ASSERT_TRUE(row) << row.error().text();
  // The stored text has its types in sorted order, whatever the order of the request:
  // limits.memory was given second and is stored first.
  EXPECT_EQ(row->QuotaHard, R"({"limits.memory":"1Gi","requests.cpu":"4"})");
  EXPECT_EQ(trigger_->triggered.size(), 1u);

  // Only clusters carry a hard quota.
  WorkspaceResource mesh = Binding("m1", ws1_, "mesh", "", "brismel");
  // The quota given with a mesh is neither an error nor kept; the row gets the same "{}" as a bind
  // without one.
  ASSERT_TRUE(svc_->BindResourceAndSetQuotaHardToWorkspace(ctx_, mesh, Quota(R"({"requests.cpu":"4"})")));
  EXPECT_EQ(repo_->Find(ctx_, mesh)->QuotaHard, "{}");

  // ws2 holds nothing yet, so the missing quota is the only reason to refuse this.
  auto none = svc_->BindResourceAndSetQuotaHardToWorkspace(ctx_, Binding("c1", ws2_, "shared-cluster"), QuotaList());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "resource.Quantity is nil");

  // The hard quota is not part of what makes a binding identical, so this is refused as a repeat
  // and does not act as a change of quota. SetQuotaHardForWorkspaceResource is the call for that.
  auto twice = svc_->BindResourceAndSetQuotaHardToWorkspace(ctx_, Binding("c1", ws1_, "shared-cluster"),
                                                            Quota(R"({"requests.cpu":"8"})"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "resource is already exists");
}

TEST_P(ResourceServiceDBTest, BindWithHardQuotaBelowWhatTheWorkspaceAlreadyUsesFails) {
  RegisterCluster();
  // ws2 holds ns-a of c1 before c1 is shared to it.
  Row(Binding("ns-a", ws2_, "cluster-namespace", "c1"));
  // ns-a already uses 2 of each type. The limit of 2 for limits.cpu just covers that, but 1 for
  // requests.cpu does not, so only requests.cpu is named in the error.
  auto r = svc_->BindResourceAndSetQuotaHardToWorkspace(ctx_, Binding("c1", ws2_, "shared-cluster"),
                                                        Quota(R"({"requests.cpu":"1","limits.cpu":"2"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "resource requests.cpu is insufficient");
  EXPECT_EQ(All().size(), 1u);
}

TEST_P(ResourceServiceDBTest, UnbindDeletesTheRowAndTriggersItsWorkspace) {
  auto kept = Row(Binding("m1", ws1_, "mesh", "", "brismel"));
  auto gone = Row(Binding("c1", ws1_, "cluster"));
  ASSERT_TRUE(svc_->UnbindResourceFromWorkspace(ctx_, gone));
  auto rows = All();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, kept.Id);
  // Exactly one entry: the two rows above were mirrored without a trigger, so this one comes from
  // the unbind.
  ASSERT_EQ(trigger_->triggered.size(), 1u);
  EXPECT_EQ(trigger_->triggered[0].Id, ws1_);

  // A valid workspace alone is not enough. Without an Id the call must fail, and the remaining row
  // of that same workspace must still be there.
  WorkspaceResource noId;
  noId.WorkspaceId = ws1_;
  EXPECT_FALSE(svc_->UnbindResourceFromWorkspace(ctx_, noId));
  EXPECT_EQ(All().size(), 1u);
}


// --- racing writes: each bind checks and writes in one transaction

constexpr int kRacers = 20;

TEST_P(ResourceServiceDBTest, RacingExclusiveBindsOfOneClusterLeaveOneOwner) {
  RegisterCluster();
  std::vector<int64_t> workspaces;
  // Each racer has a workspace of its own, so the refusals come from the rule on exclusive
  // clusters and not from the check for identical rows.
  for (int i = 0; i < kRacers; ++i) workspaces.push_back(Workspace("race-" + std::to_string(i)));
  auto results = Race(kRacers, [&](int i) { return svc_->BindResourceToWorkspace(ctx_, Binding("c1", workspaces[i], "cluster")); });
  EXPECT_EQ(Succeeded(results), 1);
  for (const auto& r : results) {
    if (!r) {
      // Every loser must get the rule's own words. A deadlock or a unique-key error of the
      // database reaching the caller would fail here, even though the table would be right.
      EXPECT_EQ(r.error().text(), "cluster has been bound by other workspace");
    }
  }
  EXPECT_EQ(All().size(), 1u);
}

TEST_P(ResourceServiceDBTest, RacingExclusiveBindsOfMeshesAndNamespacesLeaveOneOwnerEach) {
  RegisterCluster();
  std::vector<int64_t> workspaces;
  for (int i = 0; i < kRacers; ++i) workspaces.push_back(Workspace("race-" + std::to_string(i)));
  // The workspace of 0 is a blank that each racer fills in. ns-c has no registered quota; that
  // does not get in the way, because none of the racing workspaces has a hard quota on c1.
  const std::vector<WorkspaceResource> kinds = {Binding("m1", 0, "mesh", "", "brismel"),
                                                Binding("mns-1", 0, "mesh-namespace", "m1", "brismel"),
                                                Binding("ns-c", 0, "cluster-namespace", "c1")};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.ResourceType);
    auto results = Race(kRacers, [&](int i) {
      // The template is read by all threads at once, so each one changes a copy.
      WorkspaceResource b = kind;
      b.WorkspaceId = workspaces[i];
      return svc_->BindResourceToWorkspace(ctx_, b);
    });
    EXPECT_EQ(Succeeded(results), 1);
    for (const auto& r : results) {
      if (!r) {
      EXPECT_EQ(r.error().text(), "resource is already bound");
    }
    }
    // Looks the resource up by name and type in any workspace, so a second owner would show as a
    // total of 2.
    auto rows = repo_->List(ctx_, 1, -1, Binding(kind.ResourceName, 0, kind.ResourceType, "", ""));
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(rows->Total, 1);
  }
}

TEST_P(ResourceServiceDBTest, RacingSharedBindsOfOneClusterStoreOneRow) {
  RegisterCluster();
  // All racers aim at one workspace. The even ones send the same row, the odd ones a row with a
  // product of their own, so rejecting identical rows alone would let several through. Only the
  // numbers are checked, as the wording a loser gets depends on which kind won.
  auto results = Race(kRacers, [&](int i) {
    // Half of them with a hard quota, half with another product's name.
    if (i % 2 == 0) {
      return svc_->BindResourceAndSetQuotaHardToWorkspace(ctx_, Binding("c1", ws1_, "shared-cluster"),
                                                          Quota(R"({"requests.cpu":"4"})"));
    }
    return svc_->BindResourceToWorkspace(ctx_, Binding("c1", ws1_, "shared-cluster", "", "p-" + std::to_string(i)));
  });
  EXPECT_EQ(Succeeded(results), 1);
  EXPECT_EQ(All().size(), 1u);
}

TEST_P(ResourceServiceDBTest, RacingNamespaceBindsNeverOverdrawTheSharedQuota) {
  // 20 namespaces of 1 cpu each; the workspace may use 4 of c1.
  std::vector<std::pair<std::string, std::string>> namespaces;
  // These namespaces name only requests.cpu, and so does the hard quota below. Had the hard quota
  // named limits.cpu as well, each bind would be refused for the type it lacks, not for the
  // amount.
  for (int i = 0; i < kRacers; ++i) namespaces.emplace_back("ns-" + std::to_string(i), R"({"requests.cpu":"1"})");
  world_.Register("c1", "cluster", "cluster-namespace", namespaces);
  cache_->refresh();
  Row(Binding("c1", ws1_, "shared-cluster"), R"({"requests.cpu":"4"})");

  auto results = Race(kRacers, [&](int i) {
    return svc_->BindResourceToWorkspace(ctx_, Binding("ns-" + std::to_string(i), ws1_, "cluster-namespace", "c1"));
  });
  // Four times 1 cpu fills the quota of 4, and the fifth finds 0 left. If a bind counted from the
  // cache, several racers could see the same free cpu and more than four would succeed.
  EXPECT_EQ(Succeeded(results), 4);
  for (const auto& r : results) {
    if (!r) {
      EXPECT_EQ(I18n(r.error())->type, errs::ErrType::NsInsufficientQuotaErr);
    }
  }
  auto bound = repo_->List(ctx_, 1, -1, Binding("", ws1_, "cluster-namespace", "c1", ""));
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->Total, 4);
  // Mirrors once more after all racers are done, so the figures read next come from the settled
  // rows.
  trigger_->Mirror(ws1_);
  auto quota = svc_->GetWorkspaceResourceQuota(ctx_, "c1", "shared-cluster", ws1_);
  ASSERT_TRUE(quota) << quota.error().text();
  EXPECT_EQ(quota->Allocatable.ToMap(false), (QuotaTexts{{"requests.cpu", "0"}}));
}

TEST_P(ResourceServiceDBTest, ANewHardQuotaRacingNamespaceBindsIsNeverBelowTheUse) {
  std::vector<std::pair<std::string, std::string>> namespaces;
  for (int i = 0; i < kRacers; ++i) namespaces.emplace_back("ns-" + std::to_string(i), R"({"requests.cpu":"1"})");
  world_.Register("c1", "cluster", "cluster-namespace", namespaces);
  cache_->refresh();
  // 20 is more than the 19 namespaces that get bound can use, so a bind can be refused only
  // because the lower quota got in first.
  auto shared = Row(Binding("c1", ws1_, "shared-cluster"), R"({"requests.cpu":"20"})");

  // One racer lowers the hard quota to 3 while the others bind namespaces.
  auto results = Race(kRacers, [&](int i) -> Result<void> {
    // Two kinds of outcome are right. If at most three namespaces are bound when this runs, 3 is
    // stored and later binds stop at three; if a fourth is already in, its use of 4 is above 3,
    // the call fails and 20 stays.
    if (i == 0) return svc_->SetQuotaHardForWorkspaceResource(ctx_, shared, Quota(R"({"requests.cpu":"3"})"));
    return svc_->BindResourceToWorkspace(ctx_, Binding("ns-" + std::to_string(i), ws1_, "cluster-namespace", "c1"));
  });
  auto bound = repo_->List(ctx_, 1, -1, Binding("", ws1_, "cluster-namespace", "c1", ""));
  ASSERT_TRUE(bound) << bound.error().text();
  auto hard = repo_->Find(ctx_, Binding("c1", ws1_, "shared-cluster"));
  ASSERT_TRUE(hard) << hard.error().text();
  auto limit = Quota(hard->QuotaHard);
  const auto* cpu = limit.Find("requests.cpu");
  ASSERT_NE(cpu, nullptr);
  // Holds in either outcome: at most 3 bound under a quota of 3, or at most 19 under 20. A check
  // made outside the write's transaction could leave, say, 5 bound under 3.
  EXPECT_LE(bound->Total, cpu->Value()) << hard->QuotaHard;
  // The answer given to the caller must agree with the row: success exactly when the new text was
  // stored.
  EXPECT_EQ(results[0].has_value(), hard->QuotaHard == R"({"requests.cpu":"3"})");
}

// A workspace delete takes the node lock and counts the bindings before it
// removes the node; a bind takes the same lock. However they interleave, no
// binding outlives its workspace.
TEST_P(ResourceServiceDBTest, BindsRacingAWorkspaceDeleteLeaveNoOrphan) {
  RegisterCluster();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Every round needs a new workspace, since the round before may have deleted its own.
    const int64_t ws = Workspace("doomed-" + std::to_string(round));
    std::atomic<bool> deleted = false;
    auto results = Race(kRacers, [&](int i) -> Result<void> {
      // The racer in the middle deletes while the others bind, so that binds have a chance to land
      // on either side of it.
      if (i == kRacers / 2) {
        return db_->RetryingTransaction(ctx_, [&](db::Session& tx) -> Result<void> {
          // The lock comes first, then the count. Counting before locking would let a bind commit
          // in between, and its row would be left behind when the node goes.
          auto node = repository::LockNode(tx, ws);
          if (!node) return Fail(node.error());
          long long n = 0;
          auto counted = tx.Run([&](soci::session& sql) {
            sql << "SELECT COUNT(*) FROM workspaces_resources WHERE workspace_id = :1", soci::use(ws), soci::into(n);
          });
          if (!counted) return counted;
          // Returning an error here ends the transaction before either delete, so the workspace
          // and its bindings both stay.
          if (n > 0) return Fail("the workspace cannot be deleted because it has resources");
          if (auto r = tx.Exec("DELETE FROM folder_tree WHERE descendant_id = :1", ws); !r) return r;
          if (auto r = tx.Exec("DELETE FROM folders WHERE id = :1", ws); !r) return r;
          // The last step of the callback, so an early return on a lock, count or delete error
          // leaves the flag false.
          deleted = true;
          return Ok();
        });
      }
      // Each racer binds a different name, and a fentilor has no exclusive owner, so the binds
      // cannot refuse one another. The only reason left for one to fail is that the workspace is
      // gone.
      return svc_->BindResourceToWorkspace(ctx_, Binding("f-" + std::to_string(i), ws, "fentilor", "", "fentilor"));
    });
    auto rows = repo_->List(ctx_, 1, -1, Binding("", ws, "", "", ""));
    ASSERT_TRUE(rows) << rows.error().text();
    // If the delete got the lock before any bind, it counted 0 and every later bind was refused,
    // so no row may exist. If it gave up, it had counted at least one binding, so there must be
    // rows.
    if (deleted) {
      EXPECT_EQ(rows->Total, 0);
    } else {
      EXPECT_GT(rows->Total, 0);
    }
    for (int i = 0; i < kRacers; ++i) {
      // Leaves out the deleting racer, whose error has other words, and the binds that succeeded.
      if (i == kRacers / 2 || results[i]) continue;
      EXPECT_EQ(results[i].error().text(), "record not found. workspace does not exist");
    }
  }
}

// --- hard quota of a shared cluster

TEST_P(ResourceServiceDBTest, SetQuotaHardIsCheckedAgainstTheWorkspacesUse) {
  RegisterCluster();
  // Starts well above the use. Together ns-a and ns-b use 3 requests.cpu and 2 limits.cpu, and
  // these are the smallest values a new hard quota may name for the two types.
  auto shared = Row(Binding("c1", ws1_, "shared-cluster"), R"({"requests.cpu":"10","limits.cpu":"10"})");
  Row(Binding("ns-a", ws1_, "cluster-namespace", "c1"));  // uses 2 requests.cpu, 2 limits.cpu
  Row(Binding("ns-b", ws1_, "cluster-namespace", "c1"));  // uses 1 requests.cpu

  struct Case {
    std::string quota;
    std::string err;     // empty: accepted
    std::string stored;  // what quota_hard holds afterwards
  };
  // The first case meets the use exactly, 3 and 2, and passes. 2999m is 2.999 cpu, just under 3,
  // so the smallest step below the use is already refused. In the third case 5 covers requests.cpu
  // but 1 is under the 2 of limits.cpu. A type the new quota leaves out is no longer limited, so
  // it is not compared.
  const std::vector<Case> cases = {
      {R"({"requests.cpu":"3","limits.cpu":"2"})", "", R"({"limits.cpu":"2","requests.cpu":"3"})"},
      {R"({"requests.cpu":"2999m","limits.cpu":"5"})", "resource requests.cpu is insufficient", ""},
      {R"({"requests.cpu":"5","limits.cpu":"1"})", "resource limits.cpu is insufficient", ""},
      // A type the namespaces do not use, and none of the used ones: accepted.
      {R"({"requests.memory":"1Gi"})", "", R"({"requests.memory":"1Gi"})"},
      {"{}", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quota);
    trigger_->triggered.clear();
    // Read again for each case, because an accepted case changes the row that the next one starts
    // from.
    auto before = repo_->Find(ctx_, Binding("c1", ws1_, "shared-cluster"))->QuotaHard;
    // The row in shared still has the first quota text. The new value is taken from the separate
    // argument, so the stale text in the row does no harm.
    auto r = svc_->SetQuotaHardForWorkspaceResource(ctx_, shared, Quota(c.quota));
    auto after = repo_->Find(ctx_, Binding("c1", ws1_, "shared-cluster"))->QuotaHard;
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(after, c.stored);
      EXPECT_EQ(trigger_->triggered.size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
      EXPECT_EQ(after, before);
      EXPECT_TRUE(trigger_->triggered.empty());
    }
  }
}

TEST_P(ResourceServiceDBTest, SetQuotaHardRefusals) {
  RegisterCluster();
  auto shared = Row(Binding("c1", ws1_, "shared-cluster"), R"({"requests.cpu":"10"})");

  auto nil = svc_->SetQuotaHardForWorkspaceResource(ctx_, shared, QuotaList());
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().text(), "resource.Quantity is nil");

  // Everything but the Id is right, so the refusal is owed to the missing Id alone.
  WorkspaceResource noId = shared;
  noId.Id = 0;
  auto idless = svc_->SetQuotaHardForWorkspaceResource(ctx_, noId, Quota("{}"));
  ASSERT_FALSE(idless);
  EXPECT_TRUE(idless.error().Is(domain::ErrWorkspaceResourceIdEmpty())) << idless.error().text();

  // The Id still points at a real row, but the workspace named with it is a plain folder. The node
  // check has to stop this before the row is touched.
  WorkspaceResource inFolder = shared;
  inFolder.WorkspaceId = Folder("f");
  auto folder = svc_->SetQuotaHardForWorkspaceResource(ctx_, inFolder, Quota("{}"));
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Is(domain::ErrFolderRecordNotFound())) << folder.error().text();
  EXPECT_EQ(repo_->Find(ctx_, Binding("c1", ws1_, "shared-cluster"))->QuotaHard, R"({"requests.cpu":"10"})");
}

TEST_P(ResourceServiceDBTest, CacheNotLoadedFailsTheQuotaChecks) {
  // No refresh has run: the cache's own error passes through.
  auto shared = Row(Binding("c1", ws1_, "shared-cluster"), R"({"requests.cpu":"10"})");
  // Row mirrors and so refreshes; use a fresh, never refreshed cache.
  auto cold = std::make_shared<repository::IResourceCacheRepository>(world_.Sources());
  // This service gets the cold cache, while the trigger goes on refreshing cache_. Nothing in the
  // test can therefore load the cold one by accident.
  auto svc = NewResourceService(repo_, folders_, trigger_, cold, nullptr, clusters_);
  auto r = svc->SetQuotaHardForWorkspaceResource(ctx_, shared, Quota("{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(domain::ErrResourceCacheNotRefreshed())) << r.error().text();
  auto check = svc->BindResourceQuotaCheck(ctx_, Binding("ns-a", ws1_, "cluster-namespace", "c1"), QuotaList());
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().Is(domain::ErrResourceCacheNotRefreshed())) << check.error().text();
  auto types = svc->ListResourceTypes(ctx_);
  ASSERT_FALSE(types);
  EXPECT_TRUE(types.error().Is(domain::ErrResourceCacheNotRefreshed()));
}

// --- the namespace quota test

TEST_P(ResourceServiceDBTest, NamespaceQuotaTest) {
  RegisterCluster();
  // ws1 shares c1 with a hard quota and holds ns-b (1 requests.cpu) there:
  // 3 requests.cpu and 2 limits.cpu are left.
  Row(Binding("c1", ws1_, "shared-cluster"), R"({"requests.cpu":"4","limits.cpu":"2"})");
  Row(Binding("ns-b", ws1_, "cluster-namespace", "c1"));
  // ws2 shares c1 without a hard quota.
  Row(Binding("c1", ws2_, "shared-cluster"));

  // A case with neither i18n nor err is expected to pass. values holds what the translated message
  // is filled with, so the test also pins which type and which namespace or cluster the user is
  // told about.
  struct Case {
    std::string name;
    WorkspaceResource binding;
    std::string requested;  // empty: none given
    std::optional<errs::ErrType> i18n;
    i18n::Values values;
    std::string err;  // a plain error's text
  };
  // For ws1, 4 and 2 minus the 1 requests.cpu of ns-b leaves 3 and 2. So 3 and 2 fit, 3001m is too
  // much by a thousandth, and 4 with 3 exceeds both types. Every type the hard quota names must be
  // named by the namespace, while types it does not name are ignored. For the last two cases the 1
  // cpu of ns-b is returned first: 3 + 1 = 4, so 4 fits and 4001m does not.
  const std::vector<Case> cases = {
      {"other types are not tested", Binding("c1", ws1_, "cluster"), "", {}, {}, ""},
      {"mesh namespaces are not tested", Binding("mns-1", ws1_, "mesh-namespace", "m1"), "", {}, {}, ""},
      {"registered quota fits", Binding("ns-d", ws1_, "cluster-namespace", "c1"), "", {}, {}, ""},
      {"requested quota fits", Binding("ns-c", ws1_, "cluster-namespace", "c1"),
       R"({"requests.cpu":"3","limits.cpu":"2"})", {}, {}, ""},
      {"registered quota lacks a type", Binding("ns-b", ws1_, "cluster-namespace", "c1"), "",
       errs::ErrType::NsNoKindQuotaErr, {{"Resource", "limits.cpu"}, {"NSName", "ns-b"}}, ""},
      {"requested quota lacks a type", Binding("ns-c", ws1_, "cluster-namespace", "c1"),
       R"({"requests.cpu":"1"})", errs::ErrType::NsNoKindQuotaErr, {{"Resource", "limits.cpu"}, {"NSName", "ns-c"}},
       ""},
      {"no quota at all", Binding("ns-c", ws1_, "cluster-namespace", "c1"), "", errs::ErrType::NsNoQuotaErr,
       {{"NSName", "ns-c"}}, ""},
      {"an empty requested quota tests the registered one", Binding("ns-c", ws1_, "cluster-namespace", "c1"), "{}",
       errs::ErrType::NsNoQuotaErr, {{"NSName", "ns-c"}}, ""},
      {"too much of one type", Binding("ns-c", ws1_, "cluster-namespace", "c1"),
       R"({"requests.cpu":"3001m","limits.cpu":"1"})", errs::ErrType::NsInsufficientQuotaErr,
       {{"Resource", "requests.cpu"}, {"ClusterName", "c1"}}, ""},
      {"too much of both types", Binding("ns-c", ws1_, "cluster-namespace", "c1"),
       R"({"requests.cpu":"4","limits.cpu":"3"})", errs::ErrType::NsInsufficientQuotaErr,
       {{"Resource", "limits.cpu,requests.cpu"}, {"ClusterName", "c1"}}, ""},
      {"extra requested types are not limited", Binding("ns-c", ws1_, "cluster-namespace", "c1"),
       R"({"requests.cpu":"1","limits.cpu":"1","requests.memory":"1Ti"})", {}, {}, ""},
      {"no hard quota on the cluster", Binding("ns-a", ws2_, "cluster-namespace", "c1"),
       R"({"requests.cpu":"100"})", {}, {}, ""},
      {"cluster not registered", Binding("ns-x", ws1_, "cluster-namespace", "c9"), "", {}, {}, ""},
      {"namespace not registered", Binding("ns-x", ws1_, "cluster-namespace", "c1"), "", {}, {},
       "resource not found"},
      {"no workspace and no binding", Binding("ns-a", 0, "cluster-namespace", "c1"), R"({"requests.cpu":"100"})",
       {}, {}, ""},
      // ns-b is bound in ws1, so ws1 is tested, and its present quota
      // (1 requests.cpu) is given back before the new size is tested.
      {"no workspace: the binding's is tested", Binding("ns-b", 0, "cluster-namespace", "c1"),
       R"({"requests.cpu":"4","limits.cpu":"2"})", {}, {}, ""},
      {"no workspace: the binding's is tested, too much", Binding("ns-b", 0, "cluster-namespace", "c1"),
       R"({"requests.cpu":"4001m","limits.cpu":"2"})", errs::ErrType::NsInsufficientQuotaErr,
       {{"Resource", "requests.cpu"}, {"ClusterName", "c1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps "none given" apart from an explicit "{}". The two reach the service as different
    // values, yet both must fall back to the quota the product registered.
    QuotaList requested = c.requested.empty() ? QuotaList() : Quota(c.requested);
    auto r = svc_->BindResourceQuotaCheck(ctx_, c.binding, requested);
    if (!c.i18n && c.err.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    const auto* e = I18n(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, *c.i18n);
    EXPECT_EQ(e->code, rpc::Code::kInvalidArgument);
    // A copy, because the joined type list is reordered for the comparison and the error itself is
    // const.
    auto values = e->values;
    // The order of joined types is not part of the contract: compare sorted.
    if (auto it = values.find("Resource"); it != values.end() && it->second.find(',') != std::string::npos) {
      std::vector<std::string> parts;
      std::string part;
      // The added comma closes the last piece, so the loop needs no extra step after its end.
      for (char ch : it->second + ",") {
        if (ch == ',') {
          parts.push_back(part);
          part.clear();
        } else {
          part += ch;
        }
      }
      std::sort(parts.begin(), parts.end());
      // Two parts are taken for granted, as the hard quota of ws1 names only two types. A case
      // with three insufficient types would need this line extended.
      it->second = parts[0] + "," + parts[1];
    }
    EXPECT_EQ(values, c.values);
  }
  // The test writes nothing.
  EXPECT_EQ(All().size(), 3u);
}

TEST_P(ResourceServiceDBTest, ResizingABoundNamespaceGivesItsQuotaBackFirst) {
  RegisterCluster();
  // ws1's hard quota is exactly what ns-a uses: nothing is left.
  Row(Binding("c1", ws1_, "shared-cluster"), R"({"requests.cpu":"2","limits.cpu":"2"})");
  Row(Binding("ns-a", ws1_, "cluster-namespace", "c1"));

  const auto ns = Binding("ns-a", ws1_, "cluster-namespace", "c1");
  // Nothing is left, 2 minus 2, but the namespace's own 2 and 2 come back before the test, so
  // keeping its size or shrinking it fits. One thousandth more than it had, 2001m, is refused.
  EXPECT_TRUE(svc_->BindResourceQuotaCheck(ctx_, ns, Quota(R"({"requests.cpu":"2","limits.cpu":"2"})")));
  EXPECT_TRUE(svc_->BindResourceQuotaCheck(ctx_, ns, Quota(R"({"requests.cpu":"1","limits.cpu":"500m"})")));
  EXPECT_FALSE(svc_->BindResourceQuotaCheck(ctx_, ns, Quota(R"({"requests.cpu":"2","limits.cpu":"2001m"})")));

  // Another workspace's binding of a namespace gives nothing back to this one:
  // ws2 shares c1 with as much as ns-a uses, and ns-a stays bound in ws1.
  Row(Binding("c1", ws2_, "shared-cluster"), R"({"requests.cpu":"2","limits.cpu":"2"})");
  Row(Binding("ns-d", ws2_, "cluster-namespace", "c1"));  // 1 and 1 used: 1 and 1 left
  // ws2 has 1 and 1 left. If the 2 and 2 of ns-a in ws1 were wrongly returned to ws2, it would
  // seem to have 3 and 3, and this request would pass.
  auto other = svc_->BindResourceQuotaCheck(ctx_, Binding("ns-a", ws2_, "cluster-namespace", "c1"),
                                            Quota(R"({"requests.cpu":"2","limits.cpu":"2"})"));
  ASSERT_FALSE(other);
  const auto* e = I18n(other.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, errs::ErrType::NsInsufficientQuotaErr);
}

TEST_P(ResourceServiceDBTest, VirtualGPUsAreComparedByCountAndCoresAndComputingPowerNeedNotBeNamed) {
  world_.Register("g1", "cluster", "cluster-namespace",
                  {{"gpu-ns",
                    R"({"requests.nvidia.com/vgpu":"2","requests.nvidia.com/gpucores":"50","requests.cpu":"1"})"}});
  cache_->refresh();
  // The hard quota carries computingpower (4 x 100) once mirrored.
  Row(Binding("g1", ws1_, "shared-cluster"),
      R"({"requests.nvidia.com/vgpu":"4","requests.nvidia.com/gpucores":"100","requests.cpu":"8"})");
  const auto ns = Binding("gpu-ns", ws1_, "cluster-namespace", "g1");
  // Uses the registered quota: 2 of 4 GPUs, 50 of 100 cores and 1 of 8 cpu. It does not name
  // computing power although the hard quota has it by now, and it must not be refused for a
  // lacking type.
  EXPECT_TRUE(svc_->BindResourceQuotaCheck(ctx_, ns, QuotaList()));

  // Only the count is too high, 5 against 4. Cores are at 10 of 100, and by the same product the
  // computing power would be 5 x 10 = 50, far below 400, so a check on the product alone would
  // miss this.
  auto r = svc_->BindResourceQuotaCheck(
      ctx_, ns, Quota(R"({"requests.nvidia.com/vgpu":"5","requests.nvidia.com/gpucores":"10","requests.cpu":"1"})"));
  ASSERT_FALSE(r);
  const auto* e = I18n(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, errs::ErrType::NsInsufficientQuotaErr);
  // Searches the text instead of comparing it, so the test does not depend on whether other types
  // are joined in the same list.
  EXPECT_NE(e->values.at("Resource").find("requests.nvidia.com/vgpu"), std::string::npos) << e->values.at("Resource");
}

// --- quota read

TEST_P(ResourceServiceDBTest, GetWorkspaceResourceQuota) {
  RegisterCluster();
  world_.Register("c2", "cluster", "cluster-namespace", {{"ns-x", R"({"requests.cpu":"1"})"}});
  cache_->refresh();
  Row(Binding("c1", ws1_, "shared-cluster"), R"({"requests.cpu":"10"})");
  Row(Binding("ns-b", ws1_, "cluster-namespace", "c1"));
  // ws2 holds c2 both shared and exclusively: the exclusive binding counts.
  Row(Binding("c2", ws2_, "shared-cluster"), R"({"requests.cpu":"7"})");
  Row(Binding("c2", ws2_, "cluster"), R"({"requests.cpu":"3"})");

  // The setting is 10, ns-b uses 1, and 9 are left to allocate.
  auto shared = svc_->GetWorkspaceResourceQuota(ctx_, "c1", "shared-cluster", ws1_);
  ASSERT_TRUE(shared) << shared.error().text();
  EXPECT_EQ(shared->Setting.ToMap(false), (QuotaTexts{{"requests.cpu", "10"}}));
  EXPECT_EQ(shared->Allocatable.ToMap(false), (QuotaTexts{{"requests.cpu", "9"}}));
  EXPECT_EQ(shared->Used.ToMap(false), (QuotaTexts{{"requests.cpu", "1"}}));

  // Asked for as "cluster", a cluster that the workspace merely shares is still found: with no
  // exclusive binding there, the shared one answers.
  auto asCluster = svc_->GetWorkspaceResourceQuota(ctx_, "c1", "cluster", ws1_);
  ASSERT_TRUE(asCluster) << asCluster.error().text();
  EXPECT_EQ(asCluster->Setting.ToMap(false), (QuotaTexts{{"requests.cpu", "10"}}));

  auto preferred = svc_->GetWorkspaceResourceQuota(ctx_, "c2", "cluster", ws2_);
  ASSERT_TRUE(preferred) << preferred.error().text();
  EXPECT_EQ(preferred->Setting.ToMap(false), (QuotaTexts{{"requests.cpu", "3"}}));

  struct Miss {
    std::string name, type;
    int64_t workspace;
  };
  // Two reasons for the same error: a namespace and a mesh are no clusters, even when bound, and
  // ws2 has no binding of c1 under either cluster type.
  for (const auto& m : std::vector<Miss>{{"ns-b", "cluster-namespace", ws1_},
                                         {"c1", "shared-cluster", ws2_},
                                         {"c1", "cluster", ws2_},
                                         {"m1", "mesh", ws1_}}) {
    SCOPED_TRACE(m.name + " " + m.type);
    auto r = svc_->GetWorkspaceResourceQuota(ctx_, m.name, m.type, m.workspace);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cluster not found");
  }
}

// --- registration and listings

TEST_P(ResourceServiceDBTest, CheckResourceRegistered) {
  RegisterCluster();
  struct Case {
    std::string name, type, scope, scopeType;
    bool want;
  };
  // No row is bound in this test; only registration counts. A shared cluster is registered simply
  // as "cluster", so both names must be found, as the type and as the scope's type. A namespace
  // has to match its type and its scope too, not just its name.
  const std::vector<Case> cases = {
      {"c1", "cluster", "", "", true},
      {"c1", "shared-cluster", "", "", true},
      {"c9", "cluster", "", "", false},
      {"m1", "mesh", "", "", true},
      {"c1", "mesh", "", "", false},
      {"mns-1", "mesh-namespace", "m1", "mesh", true},
      {"mns-1", "mesh-namespace", "c1", "mesh", false},
      {"ns-a", "cluster-namespace", "c1", "cluster", true},
      {"ns-a", "cluster-namespace", "c1", "shared-cluster", true},
      {"ns-a", "mesh-namespace", "c1", "cluster", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type + " " + c.scope);
    auto r = svc_->CheckResourceRegistered(ctx_, c.name, c.type, c.scope, c.scopeType);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_P(ResourceServiceDBTest, ClusterStatus) {
  world_.Cluster("up", true);
  world_.Cluster("down", false);
  // The cluster cache has its own refresh; the one of the resource cache does not reach it.
  clusters_->refresh();
  // An empty or unknown name is not an error but an unknown status, so callers need not look a
  // cluster up before asking.
  const std::vector<std::pair<std::string, ClusterStatus>> cases = {
      {"", ClusterStatus::StatusUnknown},
      {"nowhere", ClusterStatus::StatusUnknown},
      {"up", ClusterStatus::StatusRunning},
      {"down", ClusterStatus::StatusNotRunning},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(*svc_->GetClusterStatus(ctx_, name), want) << name;
  }
}

TEST_P(ResourceServiceDBTest, BoundResourceListingsFilterAndPage) {
  // The names run from ns-100 to ns-124, all of one length, so that a name filter matches a known
  // number of them.
  for (int i = 0; i < 25; ++i) Row(Binding("ns-" + std::to_string(100 + i), ws1_, "cluster-namespace", "c1"));
  Row(Binding("c1", ws1_, "shared-cluster"));
  Row(Binding("c2", ws1_, "shared-cluster"));
  Row(Binding("reg", ws1_, "registry", "", "dravinel"));
  Row(Binding("m1", ws1_, "mesh", "", "brismel"));
  Row(Binding("c3", ws2_, "cluster"));

  struct Case {
    int page, size;
    std::string name, type;
    size_t items;
    int64_t total;
  };
  // Page 3 of size 10 holds the last 5 of 25, and a page past the end is empty but still reports
  // the full total. "ns-11" matches as a piece of the name, giving ns-110 to ns-119, ten rows.
  const std::vector<Case> exclusive = {
      {1, -1, "", "", 26, 26},  // namespaces and the mesh; no shared, no registry
      {3, 10, "", "cluster-namespace", 5, 25},
      {4, 10, "", "cluster-namespace", 0, 25},
      {1, -1, "ns-11", "", 10, 10},
      {1, -1, "", "mesh", 1, 1},
  };
  for (const auto& c : exclusive) {
    SCOPED_TRACE(gofmt::Sprintf("exclusive %d %d %q %q", c.page, c.size, c.name, c.type));
    auto r = svc_->ListExclusiveResourcesByWorkspaceId(ctx_, c.page, c.size, ws1_, c.name, c.type);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Resources.size(), c.items);
    EXPECT_EQ(r->Total, c.total);
  }
  // A type outside the exclusive ones is refused outright, so a caller cannot mistake a wrong type
  // for a workspace without resources.
  auto sharedType = svc_->ListExclusiveResourcesByWorkspaceId(ctx_, 1, -1, ws1_, "", "shared-cluster");
  ASSERT_FALSE(sharedType);
  EXPECT_EQ(sharedType.error().text(), "not matched exclusive resource type");

  auto shared = svc_->ListSharedResourcesByWorkspaceId(ctx_, 1, -1, ws1_, "2");
  ASSERT_TRUE(shared) << shared.error().text();
  ASSERT_EQ(shared->Resources.size(), 1u);
  EXPECT_EQ(shared->Resources[0].ResourceName, "c2");
  // ws2 holds c3, but exclusively, so it does not appear among the shared ones.
  EXPECT_EQ(svc_->ListSharedResourcesByWorkspaceId(ctx_, 1, -1, ws2_, "")->Total, 0);

  // With workspace 0 and an empty product the example selects by type alone. Both matches fit on
  // page 1, so page 2 is empty while the total stays 2.
  auto byExample = svc_->ListWorkspaceResources(ctx_, 2, 2, Binding("", 0, "shared-cluster", "", ""));
  ASSERT_TRUE(byExample) << byExample.error().text();
  EXPECT_EQ(byExample->Total, 2);
  EXPECT_TRUE(byExample->Resources.empty());

  auto found = svc_->GetWorkspaceResource(ctx_, Binding("c3", 0, "", "", ""));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->WorkspaceId, ws2_);
  auto missing = svc_->GetWorkspaceResource(ctx_, Binding("c3", ws1_, "", "", ""));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrWorkspaceResourceRecordNotFound()));

  auto kinds = svc_->ListWorkspaceResourceKind(ctx_);
  ASSERT_TRUE(kinds) << kinds.error().text();
  ASSERT_TRUE(kinds->contains(ws1_));
  auto ws1Kinds = kinds->at(ws1_);
  // Sorted for the comparison, so the test does not depend on the order of the kinds. The 29 rows
  // of ws1 come down to three kinds, each listed once.
  std::sort(ws1Kinds.begin(), ws1Kinds.end());
  EXPECT_EQ(ws1Kinds, (std::vector<std::string>{"registry", "resource_group", "shared_resource"}));
}

TEST_P(ResourceServiceDBTest, RegisteredResourcesAndTypeLists) {
  RegisterCluster();
  Row(Binding("ns-a", ws1_, "cluster-namespace", "c1"));
  Row(Binding("c1", ws2_, "shared-cluster"));

  auto listing = svc_->ListResources(ctx_);
  ASSERT_TRUE(listing) << listing.error().text();
  // c1 and m1: namespaces are listed inside their parent and do not count as resources of their
  // own.
  EXPECT_EQ(listing->Resources.size(), 2u);
  // Only exclusive bindings are in the bound index.
  EXPECT_EQ(listing->Bound, (std::set<domain::ResourceIndex>{{"ns-a", "cluster-namespace", "c1", 0}}));

  auto types = svc_->ListResourceTypes(ctx_);
  ASSERT_TRUE(types) << types.error().text();
  // Compared as a list, so the order is part of what is expected: first the types of the
  // resources, then those of their sub-resources. All four come from what is registered, not from
  // what is bound.
  EXPECT_EQ(*types, (std::vector<std::string>{"mesh", "cluster", "mesh-namespace", "cluster-namespace"}));

  EXPECT_EQ(*svc_->ListExclusiveResourceTypes(ctx_),
            (std::vector<std::string>{"cluster-namespace", "cluster", "mesh", "mesh-namespace"}));
  // The shared list names the registered type, "cluster", and not the binding type
  // "shared-cluster".
  EXPECT_EQ(*svc_->ListSharedResourceTypes(ctx_), (std::vector<std::string>{"cluster"}));
  EXPECT_EQ(*svc_->ListResourceQuotaTypes(ctx_),
            (std::vector<std::string>{"requests.cpu", "limits.cpu", "requests.memory", "limits.memory",
                                      "requests.storage", "persistentvolumeclaims"}));
}

TEST_P(ResourceServiceDBTest, SharedResourceQuotaTypes) {
  auto c1 = world_.Register("c1", "cluster", "cluster-namespace");
  // Changed through the pointer that Register returned, and with no refresh before the call: the
  // answer has to come from the object as it is now.
  c1->Spec.QuotaTypes.push_back({"nvidia-vgpu", "vGPU", "", {{"requests.nvidia.com/vgpu", "count", "数量"}}});

  auto r = svc_->ListSharedResourceQuotaTypes(ctx_, "c1", "shared-cluster");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  ASSERT_EQ((*r)->gpus_size(), 1);
  EXPECT_EQ((*r)->gpus(0).type(), "nvidia-vgpu");
  ASSERT_EQ((*r)->gpus(0).resource_size(), 1);
  EXPECT_EQ((*r)->gpus(0).resource(0).alias_zh(), "数量");

  auto missing = svc_->ListSharedResourceQuotaTypes(ctx_, "c9", "cluster");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "resource not found");
  auto other = svc_->ListSharedResourceQuotaTypes(ctx_, "c1", "mesh");
  ASSERT_TRUE(other);
  // A type that is no cluster succeeds with a null response, unlike an unregistered cluster, which
  // is an error. A caller must test the pointer as well as the result.
  EXPECT_FALSE(*other);
}

// Runs every test above once for each engine that AllEngines gives, with the engine in the test's
// name, so a difference between the databases shows as a failure of just that variant.
INSTANTIATE_TEST_SUITE_P(Engines, ResourceServiceDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::service
