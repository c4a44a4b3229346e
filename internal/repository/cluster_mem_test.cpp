#include "internal/repository/cluster_mem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "api/lodmir/crd/client/clientset/versioned/clientset.h"
#include "internal/infra/log/capture_stderr.h"
#include "standins/kube-apiserver/local_server.h"
#include "test/support/eventually.h"

namespace orvane::repository {
namespace {

using namespace std::chrono_literals;
using clustercache::Cluster;
using Condition = std::pair<std::string, std::string>;  // type, status

std::shared_ptr<Cluster> ClusterObject(const std::string& name, const std::string& kubeSystemId,
                                       const std::vector<Condition>& conditions = {}) {
  auto c = std::make_shared<Cluster>();
  c->ObjectMeta["name"] = name;
  c->Status.KubeSystemID = kubeSystemId;
  for (const auto& [type, status] : conditions) {
    lodmir::cluster::v1alpha1::ClusterCondition cond;
    cond.Type.value = type;
    cond.Status = status;
    c->Status.Conditions.push_back(cond);
  }
  return c;
}

// A source whose content a test can swap between refreshes. The function from Source() keeps a
// pointer to this object, so the object must outlive the cache and stay where it is. There is no
// locking: it suits tests that call refresh() on their own thread.
struct Clusters {
  std::vector<std::shared_ptr<const Cluster>> list;
  std::optional<Error> fail;

  ClusterMemRepository::ListFunc Source() {
    return [this]() -> Result<std::vector<std::shared_ptr<const Cluster>>> {
      // A set error wins over the list, whatever the list holds.
      if (fail) return Fail(*fail);
      return list;
    };
  }
};

using ::orvane::testsupport::Eventually;

TEST(ClusterCache, BeforeTheFirstRefreshNothingIsKnown) {
  Clusters clusters;
  clusters.list = {ClusterObject("a", "id-a", {{"Running", "True"}})};
  // Constructing the cache does not call the source, so cluster "a" stays unknown although the
  // list already has it.
  ClusterMemRepository cache(clusters.Source());
  auto running = cache.ClusterIsRunning("a");
  EXPECT_FALSE(running.running);
  EXPECT_FALSE(running.exist);

  log::testing::CaptureStderr captured;
  EXPECT_EQ(cache.GetClusterName("id-a"), "-");
  captured.Restore();
  EXPECT_NE(captured.Text().find("the lodmir cluster is not refreshed"), std::string::npos) << captured.Text();
}

TEST(ClusterCache, RunningClustersAndKubeSystemIds) {
  Clusters clusters;
  clusters.list = {
      ClusterObject("a", "id-a", {{"Ready", "True"}, {"Running", "True"}}),
      ClusterObject("b", "id-b", {{"Running", "False"}, {"Ready", "True"}}),
      ClusterObject("c", ""),                                                  // no id, no conditions
      ClusterObject("d", "id-a", {{"running", "True"}, {"Running", "true"}}),  // same id as a: d names it
      ClusterObject("e", "", {{"Running", "True"}}),                           // the empty id is indexed like any other
  };
  ClusterMemRepository cache(clusters.Source());
  cache.refresh();

  struct RunningCase {
    std::string name;
    bool running, exist;
  };
  // "d" takes over the id "id-a" from "a", but running states are kept by name, so both clusters
  // still exist here. "c" shows that a cluster without conditions exists and is not running.
  for (const auto& c : std::vector<RunningCase>{
           {"a", true, true},
           {"b", false, true},
           {"c", false, true},
           {"d", false, true},  // type and status compare exactly
           {"e", true, true},
           {"x", false, false},
       }) {
    auto got = cache.ClusterIsRunning(c.name);
    EXPECT_EQ(got.running, c.running) << c.name;
    EXPECT_EQ(got.exist, c.exist) << c.name;
  }

  log::testing::CaptureStderr captured;
  struct NameCase {
    std::string id, name;
  };
  for (const auto& c : std::vector<NameCase>{{"id-a", "d"}, {"id-b", "b"}, {"", "e"}, {"id-x", "-"}}) {
    EXPECT_EQ(cache.GetClusterName(c.id), c.name) << c.id;
  }
  captured.Restore();
  EXPECT_EQ(captured.Text(), "");  // an unknown id after a refresh logs nothing
}

TEST(ClusterCache, AFailingListerKeepsThePreviousMap) {
  Clusters clusters;
  clusters.list = {ClusterObject("a", "id-a", {{"Running", "True"}})};
  ClusterMemRepository cache(clusters.Source());
  cache.refresh();
  const auto first = cache.snapshot();

  clusters.list.clear();
  clusters.fail = Error("lister broken");
  {
    log::testing::CaptureStderr captured;
    cache.refresh();
  }
  // Compares pointers, not contents: the failed refresh must leave the very same map published,
  // not an equal copy.
  EXPECT_EQ(cache.snapshot(), first);
  EXPECT_TRUE(cache.ClusterIsRunning("a").running);

  // An empty list that was read successfully is a valid state, unlike a failure: it publishes an
  // empty map, and "a" is gone.
  clusters.fail.reset();
  cache.refresh();
  EXPECT_FALSE(cache.ClusterIsRunning("a").exist);
  EXPECT_EQ(cache.GetClusterName("id-a"), "-");
}

TEST(ClusterCache, SignalsCoalesceAndTheTaskStopsPromptly) {
  std::promise<void> release;
  // The source captures these locals by reference. They are declared before the cache, so they are
  // still there while its task is being stopped.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  auto cache = std::make_unique<ClusterMemRepository>([&]() -> Result<std::vector<std::shared_ptr<const Cluster>>> {
    if (runs.fetch_add(1) == 0) released.wait();  // the first refresh waits for the test
    return std::vector<std::shared_ptr<const Cluster>>{ClusterObject("a", "id-a")};
  });
  cache->Start();
  cache->Notify();
  // The first run must have begun, and so have taken its signal off the queue, before the burst.
  // Otherwise all 50 signals could be dropped against the first one, and only one run would
  // follow.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  // While run 1 is blocked, the first of the 50 signals fills the only slot and the other 49 are
  // dropped. After the release that one signal causes run 2, so the total is 2.
  for (int i = 0; i < 50; ++i) cache->Notify();
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2 && cache->ClusterIsRunning("a").exist; }));
  // Leaves time for a wrongly queued third run to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 2);

  // Destroying the cache waits for its task to end; doing it on another thread lets the test put a
  // limit of 10 s on that.
  auto stopped = std::async(std::launch::async, [&] { cache.reset(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST(ClusterCacheStandIn, ChangesOfClustersReachTheAnswers) {
  auto server = standins::kubeapiserver::LocalServer::Start({});
  ASSERT_TRUE(server) << server.error().text();
  kube::RestConfig cfg;
  cfg.host = (*server)->url();
  cfg.qps = -1;
  auto client = lodmir::client::Clientset::NewForConfig(cfg);
  ASSERT_TRUE(client) << client.error().text();
  const Context ctx = Context::Background().WithTimeout(30s);
  auto clusters = (*client)->ClusterV1alpha1()->Clusters();

  // Created before the informer starts, so the cache has to learn of this cluster from the
  // informer's first listing, not from a later change.
  auto created = clusters.Create(ctx, *ClusterObject("member-1", ""));
  ASSERT_TRUE(created) << created.error().text();

  auto factory = lodmir::client::informers::NewSharedInformerFactoryWithOptions(*client, {});
  auto cache = NewClusterMemRepository(*factory);
  std::stop_source stop;
  factory->Start(stop.get_token());
  // The event, the signal and the rebuild happen on other threads, so the answer can only be
  // polled for.
  EXPECT_TRUE(Eventually([&] { return cache->ClusterIsRunning("member-1").exist; }));
  EXPECT_FALSE(cache->ClusterIsRunning("member-1").running);

  created->Status.KubeSystemID = "5f1c-kube-system";
  // The helper's cluster is thrown away; only its list of conditions is wanted.
  created->Status.Conditions = ClusterObject("", "", {{"Running", "True"}})->Status.Conditions;
  ASSERT_TRUE(clusters.UpdateStatus(ctx, *created));
  EXPECT_TRUE(Eventually([&] {
    return cache->ClusterIsRunning("member-1").running && cache->GetClusterName("5f1c-kube-system") == "member-1";
  }));

  ASSERT_TRUE(clusters.Delete(ctx, "member-1"));
  EXPECT_TRUE(Eventually([&] { return !cache->ClusterIsRunning("member-1").exist; }));
  // Needs no polling: names and ids are published in one map, so once the name is gone its id is
  // gone too.
  EXPECT_EQ(cache->GetClusterName("5f1c-kube-system"), "-");

  stop.request_stop();
  // The cache goes before the factory here. The handlers hold it weakly, so an event that still
  // arrives finds no cache and does nothing.
  cache.reset();
  factory.reset();
}

}  // namespace
}  // namespace orvane::repository
