// The product-resource sync against the Kubernetes API server stand-in (in
// process) and the real databases: which bindings a changed or deleted
// product resource removes, which Workspace objects it touches, and the
// informers driving it.
#include "internal/controller_manager/qproduct_resource_controller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <tuple>

#include "internal/controller_manager/controller_test_support.h"
#include "internal/controller_manager/repositories.h"
#include "test/support/migrated_database_test.h"

namespace orvane::controller_manager {
namespace qproduct_resource_controller_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using cmtest::Eventually;
namespace crdv1 = ::orvane::crd::v1alpha1;
namespace crdv2 = ::orvane::crd::v1alpha2;

// (workspace, name, type, scope)
using Binding = std::tuple<int64_t, std::string, std::string, std::string>;

// Seeds ten bindings and three Workspace objects for each test. Cluster c1 is exclusive to
// workspace 1 and shared with workspace 2. Workspace 3 holds near misses: a registry also named
// c1, and an ns1 whose scope is c9. A sync that matched by name alone would take those rows too.
class QProductResourceSyncTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it must be checked
    // here before db_ is used.
    if (HasFatalFailure()) return;
    repos_ = newRepositoriesOver(db_);
    for (const auto& b : std::vector<Binding>{{1, "c1", "cluster", ""},
                                              {1, "ns1", "cluster-namespace", "c1"},
                                              {1, "ns2", "cluster-namespace", "c1"},
                                              {2, "c1", "shared-cluster", ""},
                                              {2, "ns3", "cluster-namespace", "c1"},
                                              {3, "ns1", "cluster-namespace", "c9"},
                                              {3, "c1", "registry", ""},
                                              {3, "m1", "mesh", ""},
                                              {3, "mns1", "mesh-namespace", "m1"},
                                              {3, "mns2", "mesh-namespace", "m1"}}) {
      domain::WorkspaceResource r;
      // The order must match the Binding tuple. Name, type and scope are all strings, so a swapped
      // pair would still compile.
      std::tie(r.WorkspaceId, r.ResourceName, r.ResourceType, r.ResourceScope) = b;
      r.QProduct = "lodmir";
      ASSERT_TRUE(repos_->WorkspaceResource->Save(ctx_, r));
    }
    for (int id : {1, 2, 3}) {
      crdv1::Workspace w;
      // Each object is named by its workspace's decimal id, which is how Generation looks it up.
      w.ObjectMeta = json{{"name", std::to_string(id)}};
      w.Spec.Alias = "alias-" + std::to_string(id);
      ASSERT_TRUE(runner_.v1().Workspaces().Create(ctx_, w));
    }
    // The reconciler writes through the same repository the assertions read, and builds its own
    // clientset from the connection settings of front_.
    auto rec = NewQProductResourceReconciler(front_.Config(), &runner_.mgr().GetClient(), repos_->WorkspaceResource);
    ASSERT_TRUE(rec) << rec.error().text();
    rec_ = *rec;
  }

  // Reads the whole table as a set, so row order never matters in a comparison. The helper returns
  // a value, which rules out ASSERT macros: a failed read is recorded by EXPECT_TRUE and yields an
  // empty set.
  std::set<Binding> Bindings() {
    auto page = repos_->WorkspaceResource->List(ctx_, 1, -1, domain::WorkspaceResource{});
    EXPECT_TRUE(page) << page.error().text();
    std::set<Binding> out;
    if (page) {
      for (const auto& r : page->Resources) out.emplace(r.WorkspaceId, r.ResourceName, r.ResourceType, r.ResourceScope);
    }
    return out;
  }
  // Gives -1 when the object cannot be read and 0 when its metadata has no generation, so neither
  // case can pass for the 1 or 2 the tests expect.
  int64_t Generation(int id) {
    auto w = runner_.v1().Workspaces().Get(ctx_, std::to_string(id));
    return w ? w->ObjectMeta.value("generation", int64_t{0}) : -1;
  }
  // Works on its own copy of `all`. A row in `gone` that was not there erases 0 entries and fails
  // the test, so a mistyped expectation is noticed.
  std::set<Binding> Without(std::set<Binding> all, const std::vector<Binding>& gone) {
    for (const auto& g : gone) EXPECT_EQ(all.erase(g), 1u) << std::get<1>(g);
    return all;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<repositories> repos_;
  // Declared before runner_, which is built from it. Members are destroyed in reverse, so rec_ is
  // released before the manager whose client it points to, and the server goes after both.
  cmtest::KubeFront front_;
  cmtest::ManagerRunner runner_{front_};  // not started: reads go to the server
  std::shared_ptr<QProductResourceReconciler> rec_;
};

TEST_P(QProductResourceSyncTest, AClusterLosingNamespacesDropsTheirBindingsAndTouchesThoseWorkspaces) {
  const auto before = Bindings();
  // The change still lists ns1, so of the three namespaces scoped to c1 only ns2 (workspace 1) and
  // ns3 (workspace 2) vanish. Workspace 2 loses its row although it holds c1 as a shared cluster.
  QProductResourceChange c1{"c1", "cluster", {{"ns1", "cluster-namespace"}}};
  ASSERT_TRUE(rec_->syncResources(ctx_, c1, false));
  EXPECT_EQ(Bindings(), Without(before, {{1, "ns2", "cluster-namespace", "c1"}, {2, "ns3", "cluster-namespace", "c1"}}));
  // An untouched object stays at generation 1, as workspace 3 shows; one spec write makes it 2.
  EXPECT_EQ(Generation(1), 2);
  EXPECT_EQ(Generation(2), 2);
  EXPECT_EQ(Generation(3), 1);
  auto w = runner_.v1().Workspaces().Get(ctx_, "1");
  ASSERT_TRUE(w);
  // The touch must leave the rest of the spec alone: the alias survives while the trigger time is
  // filled in.
  EXPECT_EQ(w->Spec.Alias, "alias-1");
  EXPECT_FALSE(w->Spec.ChangeTriggeredTime.empty());

  // Nothing vanished: no change, no touch.
  ASSERT_TRUE(rec_->syncResources(ctx_, c1, false));
  // A second touch would have made this 3.
  EXPECT_EQ(Generation(1), 2);
}

TEST_P(QProductResourceSyncTest, DeletingAClusterDropsItsTopLevelAndSubResourceBindings) {
  const auto before = Bindings();
  // The change lists ns1, yet its binding goes as well: with `deleted` set, the list spares
  // nothing.
  ASSERT_TRUE(rec_->syncResources(ctx_, {"c1", "cluster", {{"ns1", "cluster-namespace"}}}, true));
  EXPECT_EQ(Bindings(), Without(before, {{1, "c1", "cluster", ""},
                                         {1, "ns1", "cluster-namespace", "c1"},
                                         {1, "ns2", "cluster-namespace", "c1"},
                                         {2, "c1", "shared-cluster", ""},
                                         {2, "ns3", "cluster-namespace", "c1"}}));
  EXPECT_EQ(Generation(1), 2);
  EXPECT_EQ(Generation(2), 2);
  EXPECT_EQ(Generation(3), 1);
}

TEST_P(QProductResourceSyncTest, ATypeWithoutSubResourcesNeverRemovesSubResourceBindings) {
  const auto before = Bindings();
  // Changed with no objects: nothing goes.
  ASSERT_TRUE(rec_->syncResources(ctx_, {"c9", "registry", {}}, false));
  // Workspace 3 has an ns1 scoped to c9, the very name of this registry. Comparing the empty list
  // by scope alone would have removed it.
  EXPECT_EQ(Bindings(), before);
  // Deleted: a registry named like a cluster takes none of the cluster's
  // bindings (and registry bindings are no top-level resource bindings).
  ASSERT_TRUE(rec_->syncResources(ctx_, {"c1", "registry", {}}, true));
  EXPECT_EQ(Bindings(), before);
  EXPECT_EQ(Generation(1), 1);
  EXPECT_EQ(Generation(2), 1);
  EXPECT_EQ(Generation(3), 1);
}

TEST_P(QProductResourceSyncTest, DeletingAResourceTakesOnlyTheBindingsOfItsOwnType) {
  // A mesh and a fentilor named like cluster c1, in workspace 3.
  for (const std::string type : {"mesh", "fentilor"}) {
    domain::WorkspaceResource r;
    r.WorkspaceId = 3;
    r.ResourceName = "c1";
    r.ResourceType = type;
    r.QProduct = "brismel";
    ASSERT_TRUE(repos_->WorkspaceResource->Save(ctx_, r));
  }
  // Taken after the two extra rows are saved, so it holds twelve: the ten seeded ones, the mesh
  // and the fentilor.
  const auto before = Bindings();
  struct Case {
    std::string type;
    std::vector<Binding> gone;
  };
  const std::vector<Case> cases = {
      // The mesh c1 goes alone: the cluster c1 keeps its exclusive and shared
      // bindings (and their quotas) and its namespaces.
      {"mesh", {{3, "c1", "mesh", ""}}},
      {"fentilor", {{3, "c1", "fentilor", ""}}},
      {"cluster",
       {{1, "c1", "cluster", ""},
        {1, "ns1", "cluster-namespace", "c1"},
        {1, "ns2", "cluster-namespace", "c1"},
        {2, "c1", "shared-cluster", ""},
        {2, "ns3", "cluster-namespace", "c1"}}},
  };
  // Carried from case to case, since the deletions add up: twelve rows become eleven, ten and then
  // five. The cluster comes last so that the earlier cases can show its rows surviving.
  auto expected = before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The sub-resource list is empty even for the cluster, so its three namespaces are found by
    // their scope in the store.
    ASSERT_TRUE(rec_->syncResources(ctx_, {"c1", c.type, {}}, true));
    for (const auto& g : c.gone) EXPECT_EQ(expected.erase(g), 1u) << std::get<1>(g) << " " << std::get<2>(g);
    EXPECT_EQ(Bindings(), expected);
  }
}

TEST_P(QProductResourceSyncTest, TheTouchIsRetriedOnAConflict) {
  // Two refused writes and one that succeeds make three PUTs, within the limit of five runs, and
  // raise the generation just once, from 1 to 2.
  front_.ConflictNextPuts(2, "/workspaces/3");
  ASSERT_TRUE(rec_->syncResources(ctx_, {"m1", "mesh", {{"mns1", "mesh-namespace"}}}, false));
  EXPECT_EQ(Generation(3), 2);
  EXPECT_EQ(front_.Seen("PUT", "/workspaces/3").size(), 3u);
}

TEST_P(QProductResourceSyncTest, InformerEventsOfBothVersionsDriveTheSync) {
  std::stop_source stop;
  ASSERT_TRUE(rec_->Start(stop.get_token()));
  // Destroying a stop_source does not request a stop, and a failing ASSERT leaves the test early.
  // This guard asks for the stop on every way out; declared after `stop`, it runs while `stop`
  // still exists.
  struct StopAtEnd {
    std::stop_source& s;
    ~StopAtEnd() { s.request_stop(); }
  } stopAtEnd{stop};

  // v1alpha2: the resource is named by spec.name.
  crdv2::QProductResource mesh;
  // The object name differs from spec.name on purpose: no binding is scoped to mesh-object, so
  // mns2 can only go if the sync uses m1.
  mesh.ObjectMeta = json{{"name", "mesh-object"}};
  mesh.Spec.Type = "mesh";
  mesh.Spec.Name = "m1";
  mesh.Spec.Subresources.Type = "mesh-namespace";
  mesh.Spec.Subresources.Objects = {{"mns1", ""}, {"mns2", ""}};
  auto v2 = runner_.clientset().OrvaneV1alpha2()->QProductResources();
  auto made = v2.Create(ctx_, mesh);
  ASSERT_TRUE(made) << made.error().text();
  // A creation is not compared with the bindings.
  std::this_thread::sleep_for(300ms);
  // Something that must not happen cannot be polled for, hence the fixed wait before checking that
  // the ten seeded rows are all there.
  ASSERT_EQ(Bindings().size(), 10u);
  made->Spec.Subresources.Objects = {{"mns1", ""}};
  ASSERT_TRUE(v2.Update(ctx_, *made));
  // The update reaches the sync through the informer, so the result is polled for instead of read
  // once.
  ASSERT_TRUE(Eventually([&] { return !Bindings().contains({3, "mns2", "mesh-namespace", "m1"}); }));
  EXPECT_TRUE(Bindings().contains({3, "mns1", "mesh-namespace", "m1"}));

  // v1alpha1: named by the object; its deletion drops everything of c1.
  crdv1::QProductResource cluster;
  // The object lists no sub-resources; ns1, ns2 and ns3 must go because of their scope.
  cluster.ObjectMeta = json{{"name", "c1"}};
  cluster.Spec.Type = "cluster";
  ASSERT_TRUE(runner_.v1().QProductResources().Create(ctx_, cluster));
  ASSERT_TRUE(runner_.v1().QProductResources().Delete(ctx_, "c1"));
  // Holds once no row is named c1, apart from the registry of workspace 3 that has to stay, and no
  // row has c1 as its scope. The first check covers the exclusive and shared bindings, the second
  // the namespaces.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& b : Bindings()) {
      if (std::get<1>(b) == "c1" && std::get<2>(b) != "registry") return false;
      if (std::get<3>(b) == "c1") return false;
    }
    return true;
  }));
  // Polled separately because the touch follows the deletion of the bindings. The mesh change
  // concerned workspace 3 only, so a generation of 2 here comes from the cluster.
  EXPECT_TRUE(Eventually([&] { return Generation(1) >= 2 && Generation(2) >= 2; }));
}

// Runs each test once per database engine, with the engine in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, QProductResourceSyncTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace qproduct_resource_controller_test
}  // namespace orvane::controller_manager
