/*
 * Checks the cache at three levels: the filter alone, a repository with a hand-written lister, and
 * the full wiring against a local API server. The second level calls refresh directly to stay on
 * one thread, or starts the task and holds its first run to make signal merging observable. The
 * last level goes through real informer events, so its expectations poll until the list catches
 * up.
 */
#include "internal/repository/qproduct_version_mem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "standins/kube-apiserver/local_server.h"
#include "test/support/eventually.h"

namespace orvane::repository {
namespace {

using namespace std::chrono_literals;
using qproductversion::Object;
using qproductversion::Objects;

// The name goes into the metadata alone; BuildVersions reads just the product and version, so
// tests can pick names that say why an object is there.
std::shared_ptr<Object> Version(const std::string& name, const std::string& qproduct, const std::string& version) {
  auto o = std::make_shared<Object>();
  o->ObjectMeta["name"] = name;
  o->Spec.QProduct = qproduct;
  o->Spec.Version = version;
  return o;
}

// "product@version" of each record, joined by " ".
std::string RenderVersions(const domain::QProductVersions& versions) {
  std::string out;
  for (const auto& v : versions) out += (out.empty() ? "" : " ") + v.QProduct + "@" + v.Version;
  return out;
}

using ::orvane::testsupport::Eventually;

TEST(QProductVersionCache, RecordsNeedBothProductAndVersionAndKeepTheListOrder) {
  // Seven entries go in and three come out: three have an empty field and one is null. The second
  // lodmir record stays last, which shows that nothing is sorted or merged.
  auto versions = qproductversion::BuildVersions({
      Version("b", "lodmir", "v0.9.1"),
      Version("no-version", "tovrela", ""),
      Version("no-product", "", "v1"),
      Version("empty", "", ""),
      nullptr,
      Version("a", "orvane", "v0.12.0"),
      Version("again", "lodmir", "v0.9.2"),  // a second object of a product is a second record
  });
  EXPECT_EQ(RenderVersions(versions), "lodmir@v0.9.1 orvane@v0.12.0 lodmir@v0.9.2");
  // BuildVersions sets two fields, so the localized name keeps its empty default.
  for (const auto& v : versions) EXPECT_TRUE(v.LocalizedName.empty());
}

TEST(QProductVersionCache, AnswersBeforeAndAfterRefreshesAndAFailedListingKeepsTheList) {
  Objects objects{Version("t", "tovrela", "v1.0.0"), Version("x", "nameless", "")};
  std::optional<Error> fail;
  // The lister reads objects and fail by reference, so the test changes what the next refresh sees
  // by editing them. Start is not called, so no other thread touches them.
  QProductVersionRepository cache([&]() -> Result<Objects> {
    if (fail) return Fail(*fail);
    return objects;
  });
  const Context ctx = Context::Background();

  // With nothing built, the two queries differ: the existence check succeeds with false, the
  // listing returns an error.
  auto exists = cache.QProductExists(ctx, "tovrela");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  auto listed = cache.ListQProductVersions(ctx);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "list qproduct version failed");

  cache.refresh();
  struct Case {
    std::string qproduct;
    bool exists;
  };
  // The misses cover a different case, a prefix, a product whose object has no version, and the
  // empty string, which no record can hold.
  for (const auto& c : std::vector<Case>{{"tovrela", true}, {"Tovrela", false}, {"tovrel", false}, {"nameless", false},
                                         {"", false}}) {
    EXPECT_EQ(*cache.QProductExists(ctx, c.qproduct), c.exists) << c.qproduct;
  }
  const auto first = *cache.ListQProductVersions(ctx);
  EXPECT_EQ(RenderVersions(*first), "tovrela@v1.0.0");

  // Emptying the objects as well as failing makes sure that the old record can come from nowhere
  // but the kept list.
  objects.clear();
  fail = Error("lister broken");
  cache.refresh();
  // This compares pointers, not contents: the failed refresh must leave the very same list
  // published, not an equal copy.
  EXPECT_EQ(*cache.ListQProductVersions(ctx), first);
  EXPECT_TRUE(*cache.QProductExists(ctx, "tovrela"));

  // The lister now succeeds with no objects, so the old list is replaced by an empty one, unlike
  // after the failure above.
  fail.reset();
  cache.refresh();
  listed = cache.ListQProductVersions(ctx);
  ASSERT_TRUE(listed);  // an empty list is a list
  EXPECT_TRUE((*listed)->empty());
  EXPECT_FALSE(*cache.QProductExists(ctx, "tovrela"));
}

TEST(QProductVersionCache, SignalsCoalesceAndTheTaskStopsWithTheCache) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Counts lister calls, and so refreshes. It is declared before the cache, as is the future,
  // because the refresh task uses both until the cache is destroyed.
  std::atomic<int> runs{0};
  auto cache = std::make_unique<QProductVersionRepository>([&]() -> Result<Objects> {
    if (runs.fetch_add(1) == 0) released.wait();  // the first refresh waits for the test
    return Objects{Version("a", "orvane", "v1")};
  });
  cache->Start();
  cache->Notify();
  // Once the count is 1 the first signal has left the queue and its refresh is blocked in the
  // lister, so the queue has room for exactly one more.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  for (int i = 0; i < 20; ++i) cache->Notify();  // one is kept while the refresh runs
  release.set_value();
  // The 21 signals give two runs: one for the first, one for the single signal kept out of the 20
  // sent during it.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  ASSERT_TRUE(Eventually([&] { return *cache->QProductExists(Context::Background(), "orvane"); }));

  // Destroying the cache waits for its task, so it runs on another thread where the test can time
  // it.
  auto stopped = std::async(std::launch::async, [&] { cache.reset(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // The count is read after the task has ended, so a signal that was wrongly kept would show up as
  // a third run.
  EXPECT_EQ(runs.load(), 2);
}

TEST(QProductVersionCacheStandIn, TheListFollowsTheObjects) {
  auto server = standins::kubeapiserver::LocalServer::Start({});
  ASSERT_TRUE(server) << server.error().text();
  kube::RestConfig cfg;
  cfg.host = (*server)->url();
  cfg.qps = -1;
  auto client = crd::client::Clientset::NewForConfig(cfg);
  ASSERT_TRUE(client) << client.error().text();
  // One 30 second deadline covers the client calls of the whole test; the cache's own queries
  // ignore the context.
  const Context ctx = Context::Background().WithTimeout(30s);
  auto versions = (*client)->OrvaneV1alpha1()->QProductVersions();

  auto factory = crd::client::informers::NewSharedInformerFactoryWithOptions(*client, {});
  // The cache registers its handlers before the factory starts, so the first events already reach
  // it.
  auto cache = NewQProductVersionRepository(*factory);
  std::stop_source stop;
  factory->Start(stop.get_token());
  auto exists = [&](const std::string& q) { return *cache->QProductExists(ctx, q); };

  // No object, no event: the list is not built.
  EXPECT_FALSE(cache->ListQProductVersions(ctx));

  auto created = versions.Create(ctx, *Version("tovrela", "tovrela", "v2.1.0"));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(Eventually([&] { return exists("tovrela"); }));

  created->Spec.Version.clear();  // without a version the product is not listed
  ASSERT_TRUE(versions.Update(ctx, *created));
  // Asking for a successful but empty listing proves that the update caused a rebuild; a missing
  // product alone would also fit a cache that was never built.
  EXPECT_TRUE(Eventually([&] {
    auto listed = cache->ListQProductVersions(ctx);
    return listed && (*listed)->empty();
  }));

  ASSERT_TRUE(versions.Create(ctx, *Version("orvane", "orvane", "v0.30.0")));
  EXPECT_TRUE(Eventually([&] { return exists("orvane"); }));
  ASSERT_TRUE(versions.Delete(ctx, "orvane"));
  // The delete event has to trigger a rebuild as well, since records leave the list only when it
  // is built again without them.
  EXPECT_TRUE(Eventually([&] { return !exists("orvane"); }));

  // The informers are told to stop first, then the cache goes, then the factory. A handler that
  // still fires after the cache is gone finds its weak pointer expired and does nothing.
  stop.request_stop();
  cache.reset();
  factory.reset();
}

}  // namespace
}  // namespace orvane::repository
