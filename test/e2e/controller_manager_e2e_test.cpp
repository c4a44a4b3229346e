// The controller-manager command against the Kubernetes stand-in: two
// replicas elect one leader, both answer their probes and metrics, the
// survivor takes over when the leader is killed, and SIGTERM stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "test/e2e/config_file.h"
#include "test/e2e/process.h"

namespace orvane::e2e::controller_manager_e2e_test {
namespace {

struct Replica {
  std::unique_ptr<Process> proc = std::make_unique<Process>();
  uint16_t metrics = 0, probes = 0;

  bool Leading() const {
    auto page = HttpGet("http://127.0.0.1:" + std::to_string(metrics) + "/metrics");
    return page.status == 200 &&
           page.body.find("leader_election_master_status{name=\"orvane-controller-manager\"} 1") !=
               std::string::npos;
  }
};

class ControllerManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kube_.Start("kube-apiserver-standin", {"--listen", "127.0.0.1:0"}, dir_.path() + "/kube.log"));
    kube_port_ = kube_.WaitForListening(10s);
    ASSERT_NE(kube_port_, 0) << kube_.Log();
    ConfigValues v;
    v.fixture_path = dir_.path();
    v.database_dsn = "postgres://orvane:unused@127.0.0.1:1/orvane?sslmode=disable";
    v.migrate = false;  // the handle is opened without connecting
    config_ = dir_.Write("config.yaml", ConfigYaml(v));
    kubeconfig_ = dir_.Write("kubeconfig", KubeconfigYaml("http://127.0.0.1:" + std::to_string(kube_port_)));
  }

  bool StartReplica(Replica& r, const std::string& name, std::vector<std::string> extra = {}) {
    r.metrics = FreePort();
    r.probes = FreePort();
    std::vector<std::string> args{"controller-manager",
                                  "-c", config_,
                                  "--kubeconfig", kubeconfig_,
                                  "--metrics-bind-address", "127.0.0.1:" + std::to_string(r.metrics),
                                  "--health-probe-bind-address", "127.0.0.1:" + std::to_string(r.probes)};
    args.insert(args.end(), extra.begin(), extra.end());
    return r.proc->Start("orvane", args, dir_.path() + "/" + name + ".log");
  }

  TempDir dir_;
  Process kube_;
  uint16_t kube_port_ = 0;
  std::string config_, kubeconfig_;
};

TEST_F(ControllerManagerE2E, TwoReplicasElectOneLeaderAndTheOtherTakesOverOnKill) {
  Replica a, b;
  ASSERT_TRUE(StartReplica(a, "cm-a"));
  ASSERT_TRUE(a.proc->WaitForLog("starting manager", 10s)) << a.proc->Log();
  ASSERT_TRUE(Eventually([&] { return a.Leading(); }, 20s)) << a.proc->Log();
  ASSERT_TRUE(StartReplica(b, "cm-b"));
  ASSERT_TRUE(b.proc->WaitForLog("starting manager", 10s)) << b.proc->Log();

  for (Replica* r : {&a, &b}) {
    ASSERT_TRUE(Eventually([&] { return HttpGet("http://127.0.0.1:" + std::to_string(r->probes) + "/healthz").status == 200; }, 10s));
    // The database (port 1) is unreachable: the controllers that read it at
    // set-up keep retrying, and the process is alive but not ready.
    EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(r->probes) + "/readyz").status, 500);
    EXPECT_NE(HttpGet("http://127.0.0.1:" + std::to_string(r->probes) + "/readyz/readyz")
                  .body.find("controller foldersauthz waits for its initialization"),
              std::string::npos);
    auto page = HttpGet("http://127.0.0.1:" + std::to_string(r->metrics) + "/metrics");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("# TYPE"), std::string::npos) << page.body;
  }
  // The lock is one Lease in the namespace flag's default.
  auto lease = HttpGet("http://127.0.0.1:" + std::to_string(kube_port_) +
                       "/apis/coordination.k8s.io/v1/namespaces/orvane-system/leases/orvane-controller-manager");
  EXPECT_EQ(lease.status, 200) << lease.body;
  EXPECT_FALSE(b.Leading());

  // Killed without releasing the lease: the other waits for it to expire.
  a.proc->Signal(SIGKILL);
  ASSERT_TRUE(a.proc->Wait(5s));
  EXPECT_TRUE(Eventually([&] { return b.Leading(); }, 40s)) << b.proc->Log();

  b.proc->Signal(SIGTERM);
  auto status = b.proc->Wait(15s);
  ASSERT_TRUE(status) << b.proc->Log();
  EXPECT_EQ(*status, 0) << b.proc->Log();
}

TEST_F(ControllerManagerE2E, WithoutLeaderElectionRunsAtOnceAndStopsWithStatusZero) {
  Replica r;
  ASSERT_TRUE(StartReplica(r, "cm", {"--leader-elect=false"}));
  ASSERT_TRUE(r.proc->WaitForLog("starting manager", 10s)) << r.proc->Log();
  ASSERT_TRUE(Eventually([&] { return HttpGet("http://127.0.0.1:" + std::to_string(r.probes) + "/healthz").status == 200; }, 10s));
  // Not ready without its database (port 1); the retries do not hold up the stop below.
  EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(r.probes) + "/readyz").status, 500);
  // No Lease is taken.
  auto lease = HttpGet("http://127.0.0.1:" + std::to_string(kube_port_) +
                       "/apis/coordination.k8s.io/v1/namespaces/orvane-system/leases/orvane-controller-manager");
  EXPECT_EQ(lease.status, 404);
  r.proc->Signal(SIGTERM);
  auto status = r.proc->Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << r.proc->Log();
}

TEST_F(ControllerManagerE2E, MakesSureTheAuthorizationObjectsBeforeLeadingAndGoesOnWithoutTheDatabase) {
  Replica r;
  ASSERT_TRUE(StartReplica(r, "cm-authz"));
  ASSERT_TRUE(r.proc->WaitForLog("starting manager", 20s)) << r.proc->Log();
  // The set-ups that need no database have made their objects before the
  // manager starts; the folder bindings need the (unreachable) database, so
  // that controller's set-up is reported and retried, and the others run.
  const std::string base = "http://127.0.0.1:" + std::to_string(kube_port_) + "/apis/orvane.io/v1alpha1/";
  for (const std::string path : {"namespaces/orvane-system/foldertrees/folder-tree",
                                 "namespaces/orvane-system/orvaneroleses/orvane-roles", "membersroleses/members-roles"}) {
    auto page = HttpGet(base + path);
    EXPECT_EQ(page.status, 200) << path << " " << page.body;
    EXPECT_NE(page.body.find("changeTriggeredTime"), std::string::npos) << page.body;
  }
  EXPECT_EQ(HttpGet(base + "namespaces/orvane-system/foldersauthzes/folders-authz").status, 404);
  const std::string log = r.proc->Log();
  EXPECT_NE(log.find("Failed to InitializeFoldersAuthz"), std::string::npos) << log;
  EXPECT_EQ(log.find("unable to create controller"), std::string::npos) << log;
  EXPECT_TRUE(Eventually([&] { return r.proc->Log().find("Initialization failed, retrying controller=foldersauthz") !=
                                      std::string::npos; }, 10s))
      << r.proc->Log();
  ASSERT_TRUE(Eventually([&] { return r.Leading(); }, 20s)) << r.proc->Log();
  r.proc->Signal(SIGTERM);
  auto status = r.proc->Wait(15s);
  ASSERT_TRUE(status) << r.proc->Log();
  EXPECT_EQ(*status, 0) << r.proc->Log();
}

TEST_F(ControllerManagerE2E, WithTracingStopsCleanlyAfterFlushingToTheCollector) {
  Process collector;
  ASSERT_TRUE(collector.Start("otlp-collector-standin", {"--listen", "127.0.0.1:0"}, dir_.path() + "/collector.log"));
  uint16_t collector_port = collector.WaitForListening(10s);
  ASSERT_NE(collector_port, 0) << collector.Log();
  ConfigValues v;
  v.fixture_path = dir_.path();
  v.database_dsn = "postgres://orvane:unused@127.0.0.1:1/orvane?sslmode=disable";
  v.migrate = false;
  v.tracing = true;
  std::string config = dir_.Write("traced.yaml", ConfigYaml(v));
  Process p;
  ASSERT_TRUE(p.Start("orvane",
                      {"controller-manager", "-c", config, "--kubeconfig", kubeconfig_, "--leader-elect=false",
                       "--metrics-bind-address", "0", "--health-probe-bind-address", "0"},
                      dir_.path() + "/cm-traced.log",
                      {{"OTEL_EXPORTER_OTLP_ENDPOINT", "127.0.0.1:" + std::to_string(collector_port)}}));
  ASSERT_TRUE(p.WaitForLog("starting manager", 10s)) << p.Log();
  ASSERT_TRUE(p.WaitForLog("init trace success", 15s)) << p.Log();
  p.Signal(SIGTERM);
  auto status = p.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p.Log();
}

TEST_F(ControllerManagerE2E, StartUpFailuresEndWithStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing-config", {"controller-manager", "-c", dir_.path() + "/nope/config.yaml"}, {}, "init config failed"},
      {"no-kubeconfig",
       {"controller-manager", "-c", config_},
       {{"KUBECONFIG", ""}, {"HOME", dir_.path()}, {"KUBERNETES_SERVICE_HOST", ""}},
       "unable to get kubeconfig"},
      {"bad-metrics-address",
       {"controller-manager", "-c", config_, "--kubeconfig", kubeconfig_, "--metrics-bind-address", "nonsense"},
       {},
       "unable to start manager"},
  };
  for (const auto& c : cases) {
    Process p;
    ASSERT_TRUE(p.Start("orvane", c.args, dir_.path() + "/" + c.name + ".log", c.env));
    auto status = p.Wait(15s);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(*status, 1) << c.name << "\n" << p.Log();
    EXPECT_NE(p.Log().find(c.message), std::string::npos) << c.name << "\n" << p.Log();
  }
}

}  // namespace
}  // namespace orvane::e2e::controller_manager_e2e_test
