// The controller manager in process against the stand-in: controllers fed by
// their kinds and owned kinds, requeues, the cached client, the endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "pkg/controller/manager.h"
#include "pkg/http/client.h"
#include "pkg/kube/conditions.h"
#include "pkg/kube/status_error.h"
#include "test/kube_client/fixture.h"

namespace orvane::testing::manager_test {
namespace {

using namespace std::chrono_literals;
namespace meta = kube::meta;

const kube::ResourceInfo kConfigMaps{{"", "v1", "configmaps"}, "ConfigMap", true, false};
const kube::GroupVersionKind kWidgetKind{"example.test", "v1", "Widget"};

// Call counts by key, written by reconcile workers while the test thread reads them.
class Counts {
 public:
  void Inc(const std::string& k) {
    std::lock_guard lock(mu_);
    ++n_[k];
  }
  int Get(const std::string& k) {
    std::lock_guard lock(mu_);
    // Indexing inserts a zero for an unknown key, so even this read modifies the map and needs the
    // lock. A key that was never reconciled gives 0.
    return n_[k];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> n_;
};

class ManagerTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    controller::ManagerOptions o;
    // Port 0 lets the system pick a free port; the tests ask the manager for the real one.
    o.metrics_bind_address = "127.0.0.1:0";
    o.health_probe_bind_address = "127.0.0.1:0";
    o.informer_options.initial_backoff = 50ms;
    // A copy, so the limits below apply to the manager and not to the test's own clients.
    kube::RestConfig cfg = cfg_;
    cfg.qps = 100;
    cfg.burst = 100;
    auto m = controller::Manager::New(cfg, o);
    ASSERT_TRUE(m) << m.error().text();
    mgr_ = std::move(*m);
    mgr_->GetScheme().Add(kConfigMaps);
  }
  void TearDown() override {
    // Not joinable if the test never called Run or has already joined. Otherwise Stop must come
    // first, because the thread passes Start an empty argument and never sees the jthread's own
    // stop request. Leaving the join to the destructor would be too late: counts_ and result_ are
    // declared after runner_ and are destroyed before it.
    if (runner_.joinable()) {
      mgr_->Stop();
      runner_.join();
    }
  }
  void Run() {
    runner_ = std::jthread([this] { result_ = mgr_->Start({}); });
    // Waiting for a nonzero metrics port as well means the endpoint is bound before a test asks
    // for its address.
    ASSERT_TRUE(Eventually([&] { return mgr_->Running() && mgr_->MetricsPort() != 0; }));
  }

  // Reconciles a Widget: makes sure its ConfigMap exists (owned by it), records
  // the generation it saw in the status, and obeys spec.fail / spec.requeueMs.
  Result<controller::ReconcileResult> Reconcile(const Context& ctx, const controller::Request& req) {
    // Counted before anything can return, so failed passes and passes for deleted Widgets count
    // too.
    counts_.Inc(req.Key());
    auto& c = mgr_->GetClient();
    auto w = c.Get(ctx, kWidgetKind, req.ns, req.name);
    if (!w) {
      if (kube::IsNotFound(w.error())) return controller::ReconcileResult{};
      return Fail(w.error());
    }
    // Returns before the ConfigMap and the status are touched, so a failing Widget leaves no trace
    // but its count and the error metric.
    if ((*w)["spec"].value("fail", false)) return Fail("asked to fail");
    kube::Object cm{{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", req.name + "-cm"}, {"namespace", req.ns}}},
                    {"data", {{"size", std::to_string((*w)["spec"].value("size", 0))}}}};
    // The owner reference has to be in place before the create, since it is what leads from a
    // ConfigMap event back to this Widget.
    if (auto r = controller::SetControllerReference(*w, cm, mgr_->GetScheme()); !r) return Fail(r.error());
    auto existing = c.Get(ctx, {"", "v1", "ConfigMap"}, req.ns, req.name + "-cm");
    // An existing ConfigMap is left as it is: its data is not compared with the spec or repaired.
    if (!existing) {
      if (!kube::IsNotFound(existing.error())) return Fail(existing.error());
      // The read goes through a cache that may lag behind an earlier create, so "already exists"
      // counts as success.
      if (auto cr = c.Create(ctx, cm); !cr && !kube::IsAlreadyExists(cr.error())) return Fail(cr.error());
    }
    kube::Object st = *w;
    kube::SetStatusCondition(st["status"]["conditions"], {"Reconciled", "True", meta::Generation(*w), "", "Seen", "ok"});
    st["status"]["seenGeneration"] = meta::Generation(*w);
    // The status is written on every pass, with no check whether it is already current.
    // ReconcilesPrimaryAndOwnedObjects relies on its predicate to keep these writes from causing
    // further passes.
    if (auto u = c.Status().Update(ctx, st); !u) {
      // A conflict means the copy read above was out of date, so come back in 100 ms instead of
      // reporting an error.
      if (kube::IsConflict(u.error())) return controller::ReconcileResult{false, 100ms};
      return Fail(u.error());
    }
    int requeue_ms = (*w)["spec"].value("requeueMs", 0);
    if (requeue_ms > 0) return controller::ReconcileResult{false, std::chrono::milliseconds(requeue_ms)};
    return controller::ReconcileResult{};
  }

  // Gives 0 when the Widget, its status or the field is missing. A new Widget has generation 1, so
  // 0 reads as not reconciled yet.
  int64_t SeenGeneration(const std::string& name) {
    auto w = Widgets().Get(ctx_, name);
    if (!w || !w->contains("status") || !(*w)["status"].is_object()) return 0;
    return (*w)["status"].value("seenGeneration", int64_t{0});
  }

  std::unique_ptr<controller::Manager> mgr_;
  std::jthread runner_;
  // Written by the runner thread when Start returns; join before reading it.
  Result<void> result_;
  Counts counts_;
};

TEST_F(ManagerTest, ReconcilesPrimaryAndOwnedObjects) {
  auto built = mgr_->NewControllerManagedBy()
                   .For(kWidgets, {controller::GenerationChangedPredicate()})
                   .Owns(kConfigMaps)
                   .Complete([this](const Context& ctx, const controller::Request& r) { return Reconcile(ctx, r); });
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_TRUE(mgr_->AddHealthzCheck("healthz", [] { return Ok(); }));
  ASSERT_TRUE(mgr_->AddReadyzCheck("readyz", [] { return Ok(); }));
  // A second check under a name already taken is refused.
  EXPECT_FALSE(mgr_->AddReadyzCheck("readyz", [] { return Ok(); }));
  Run();

  ASSERT_TRUE(Widgets().Create(ctx_, Widget("w1", 3)));
  auto core = kube::RESTClientFor(cfg_, {"", "v1"});
  ASSERT_TRUE(core);
  kube::ResourceClient configmaps(*core, kConfigMaps, "team");
  ASSERT_TRUE(Eventually([&] { return configmaps.Get(ctx_, "w1-cm").has_value(); }));
  auto cm = configmaps.Get(ctx_, "w1-cm");
  auto refs = meta::OwnerReferences(*cm);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].kind, "Widget");
  EXPECT_EQ(refs[0].name, "w1");
  EXPECT_TRUE(refs[0].controller);
  ASSERT_TRUE(Eventually([&] { return SeenGeneration("w1") == 1; }));

  // The status write changed no generation: the predicate lets nothing through.
  std::this_thread::sleep_for(300ms);
  // The baseline is taken after the pause, so that a late pass from the creation cannot pass for a
  // reaction to the ConfigMap change.
  int settled = counts_.Get("team/w1");

  // A change to the owned object reconciles its owner.
  (*cm)["data"]["size"] = "tampered";
  ASSERT_TRUE(configmaps.Update(ctx_, *cm));
  EXPECT_TRUE(Eventually([&] { return counts_.Get("team/w1") > settled; }));

  // A spec change bumps the generation and passes the predicate.
  auto w = Widgets().Get(ctx_, "w1");
  (*w)["spec"]["size"] = 4;
  ASSERT_TRUE(Widgets().Update(ctx_, *w));
  // The Widget was created at generation 1 and the size change makes it 2, so a 2 in the status
  // proves a pass that read the new spec.
  EXPECT_TRUE(Eventually([&] { return SeenGeneration("w1") == 2; }));

  // Endpoints.
  http::Client client;
  auto get = [&](uint16_t port, const std::string& path) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto r = client.Do(Context::Background().WithTimeout(5s), req);
    // A failed request becomes an empty response, so the expectations below fail without touching
    // an error as if it were a value.
    return r ? *r : http::ClientResponse{};
  };
  EXPECT_EQ(get(mgr_->HealthProbePort(), "/healthz").status, 200);
  EXPECT_EQ(get(mgr_->HealthProbePort(), "/readyz").status, 200);
  auto metrics = get(mgr_->MetricsPort(), "/metrics");
  // The controller was given no name, so its label is the kind in lower case.
  EXPECT_NE(metrics.body.find(R"(controller_runtime_reconcile_total{controller="widget",result="success"})"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find(R"(workqueue_depth{name="widget"})"), std::string::npos);
}

TEST_F(ManagerTest, ErrorsBackOffAndRequeueAfterComesBack) {
  ASSERT_TRUE(mgr_->NewControllerManagedBy().For(kWidgets).Complete(
      [this](const Context& ctx, const controller::Request& r) { return Reconcile(ctx, r); }));
  Run();
  kube::Object failing = Widget("bad", 1);
  failing["spec"]["fail"] = true;
  ASSERT_TRUE(Widgets().Create(ctx_, failing));
  kube::Object periodic = Widget("tick", 1);
  // Succeeds each time and asks to return after 100 ms, so its count grows without any error or
  // change to the spec.
  periodic["spec"]["requeueMs"] = 100;
  ASSERT_TRUE(Widgets().Create(ctx_, periodic));

  // 5, 10, 20, 40, 80 ms ...: several retries within a second, not hundreds.
  EXPECT_TRUE(Eventually([&] { return counts_.Get("team/bad") >= 4; }, 3s));
  EXPECT_TRUE(Eventually([&] { return counts_.Get("team/tick") >= 4; }, 3s));
  std::this_thread::sleep_for(500ms);
  // With delays doubling from 5 ms, a 15th call comes after 14 delays, 5 * (2^14 - 1) ms or about
  // 82 s. The waits here add up to 6.5 s at most, so reaching 15 means the back-off is not
  // growing.
  EXPECT_LT(counts_.Get("team/bad"), 15);
  // Each of the four or more calls for "bad" failed, and "tick" adds no errors of its own.
  EXPECT_GT(mgr_->Metrics().CounterValueForTest("controller_runtime_reconcile_errors_total", {{"controller", "widget"}}), 3);

  mgr_->Stop();
  runner_.join();
  // Safe to read now that the thread is joined; a requested stop must count as success.
  EXPECT_TRUE(result_);
}

TEST_F(ManagerTest, AFailingInitializationIsRetriedAndKeepsTheControllerNotReady) {
  // Atomic because the initializer runs on the manager's side while the test reads and sets these.
  std::atomic<int> attempts{0};
  std::atomic<bool> allow{false};
  auto built = mgr_->NewControllerManagedBy()
                   .For(kWidgets)
                   .WithInitializer([&](const Context&) -> Result<void> {
                     ++attempts;
                     if (!allow.load()) return Fail("the API is not there yet");
                     return Ok();
                   })
                   .Complete([this](const Context& ctx, const controller::Request& r) { return Reconcile(ctx, r); });
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_TRUE(mgr_->AddReadyzCheck("readyz", [this] { return mgr_->ControllersReady(); }));
  Run();
  // Created while initialization still fails, so the Widget has to wait and must not be lost: its
  // status is checked once the controller is ready.
  ASSERT_TRUE(Widgets().Create(ctx_, Widget("w1", 1)));
  ASSERT_TRUE(Eventually([&] { return attempts.load() >= 3; }));
  auto ready = mgr_->ControllersReady();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), "controller widget waits for its initialization");
  // No reconcile before the initialisation has succeeded.
  EXPECT_EQ(counts_.Get("team/w1"), 0);

  allow = true;
  ASSERT_TRUE(Eventually([&] { return bool(mgr_->ControllersReady()); }, 10s));
  ASSERT_TRUE(Eventually([&] { return SeenGeneration("w1") == 1; }));
  // With no further attempt during the pause, the count stays at this value.
  const int tried = attempts.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attempts.load(), tried) << "not tried again once it succeeded";
}

TEST_F(ManagerTest, ThrowingReconcilerIsRecovered) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(mgr_->NewControllerManagedBy().For(kWidgets).Named("thrower").Complete(
      [&](const Context&, const controller::Request&) -> Result<controller::ReconcileResult> {
        // Calls 1 and 2 throw and call 3 returns normally, which is why exactly 2 errors are
        // expected below.
        if (++calls < 3) throw std::runtime_error("boom");
        return controller::ReconcileResult{};
      }));
  Run();
  ASSERT_TRUE(Widgets().Create(ctx_, Widget("w", 1)));
  EXPECT_TRUE(Eventually([&] { return calls.load() >= 3; }));
  EXPECT_EQ(mgr_->Metrics().CounterValueForTest("controller_runtime_reconcile_errors_total", {{"controller", "thrower"}}), 2);
}

// Fills in the options one at a time, so each refusal comes from what is still missing. The
// identity is never set, and the options are accepted without it.
TEST(ManagerOptionsTest, RefusesIncompleteLeaderElection) {
  kube::RestConfig cfg;
  cfg.host = "http://127.0.0.1:1";
  controller::ManagerOptions o;
  o.leader_election = true;
  EXPECT_FALSE(controller::Manager::New(cfg, o));
  o.leader_election_id = "x";
  EXPECT_FALSE(controller::Manager::New(cfg, o));
  o.leader_election_namespace = "ns";
  EXPECT_TRUE(controller::Manager::New(cfg, o));
  // The election settings are complete by now, so the address alone causes this refusal.
  o.metrics_bind_address = "nonsense";
  EXPECT_FALSE(controller::Manager::New(cfg, o));
}

}  // namespace
}  // namespace orvane::testing::manager_test
