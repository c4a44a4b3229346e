// Informers against the running stand-in, including a stand-in restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "pkg/kube/informer.h"
#include "pkg/kube/lister.h"
#include "pkg/kube/status_error.h"
#include "test/kube_client/fixture.h"

namespace orvane::testing::informer_test {
namespace {

using namespace std::chrono_literals;
namespace meta = kube::meta;

class Events {
 public:
  // The callbacks capture this, so the object must outlive the informer's run. The tests declare
  // it before the jthread, whose destructor stops and joins first.
  kube::ResourceEventHandler Handler() {
    kube::ResourceEventHandler h;
    h.on_add = [this](const kube::ObjectPtr& o, bool) { Add("ADDED " + kube::ObjectKey(*o)); };
    h.on_update = [this](const kube::ObjectPtr&, const kube::ObjectPtr& o) { Add("MODIFIED " + kube::ObjectKey(*o)); };
    h.on_delete = [this](const kube::ObjectPtr& o, bool) { Add("DELETED " + kube::ObjectKey(*o)); };
    return h;
  }
  bool Has(const std::string& e) {
    std::lock_guard lock(mu_);
    return std::find(seen_.begin(), seen_.end(), e) != seen_.end();
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

kube::InformerOptions Fast() {
  kube::InformerOptions o;
  o.initial_backoff = 50ms;
  o.max_backoff = 200ms;
  return o;
}

// A set makes comparisons independent of the order in which ListKeys returns the keys.
std::set<std::string> Keys(const kube::Indexer& idx) {
  auto keys = idx.ListKeys();
  return {keys.begin(), keys.end()};
}

class InformerTest : public StandInTest {};

TEST_F(InformerTest, HandlersSeeEveryChangeAndListersServeTheCache) {
  // Created before the informer exists, so it has to reach the handler through the initial list.
  ASSERT_TRUE(Widgets("team").Create(ctx_, Widget("before", 1)));
  auto inf = kube::NewFilteredInformer(Widgets(""), 0ns, kube::NamespaceIndexers(), nullptr, Fast());
  Events events;
  inf->AddEventHandler(events.Handler());
  std::jthread run([&](std::stop_token st) { inf->Run(st); });
  // Run and WaitForCacheSync share this stop state, so one request_stop ends both.
  auto stop = run.get_stop_source();
  ASSERT_TRUE(kube::WaitForCacheSync(stop.get_token(), {inf}));
  EXPECT_TRUE(Eventually([&] { return events.Has("ADDED team/before"); }));

  auto created = Widgets("team").Create(ctx_, Widget("w1", 1));
  ASSERT_TRUE(created);
  ASSERT_TRUE(Widgets("other").Create(ctx_, Widget("w2", 1, "other")));
  // Starting from the object the server returned keeps its metadata for the update; only the size
  // differs.
  kube::Object changed = *created;
  changed["spec"]["size"] = 2;
  ASSERT_TRUE(Widgets("team").Update(ctx_, changed));
  ASSERT_TRUE(Widgets("team").Delete(ctx_, "before"));
  // The lister checks below do not poll. They depend on the cache already holding these changes by
  // the time the handlers have reported them.
  EXPECT_TRUE(Eventually([&] {
    return events.Has("ADDED team/w1") && events.Has("MODIFIED team/w1") && events.Has("DELETED team/before") &&
           events.Has("ADDED other/w2");
  }));

  kube::GenericLister lister(inf->GetIndexer(), kWidgets.GR());
  // Team had "before" and "w1" and lost "before", other has "w2": 1 + 1 = 2 across namespaces.
  EXPECT_EQ(lister.ByNamespace("team").List()->size(), 1u);
  EXPECT_EQ(lister.ByNamespace("other").List()->size(), 1u);
  EXPECT_EQ(lister.List()->size(), 2u);
  auto w1 = lister.ByNamespace("team").Get("w1");
  ASSERT_TRUE(w1);
  EXPECT_EQ((**w1)["spec"]["size"], 2);
  auto gone = lister.ByNamespace("team").Get("before");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), R"(widgets.example.test "before" not found)");
  stop.request_stop();
}

// Changes made while the informer's watch is cut (the stand-in is down; a
// second instance over the same state file makes them) reach the cache once
// the stand-in is back.
TEST_F(InformerTest, CacheConvergesAfterChangesWhileTheWatchIsCut) {
  // This test runs its own stand-in with a state file.
  standin_.Stop();
  std::string state = dir_.path() + "/state.json";
  StandIn main;
  ASSERT_TRUE(main.Start({"--kinds", kinds_, "--state", state, "--namespace", "team"}));
  // The informer's client keeps this URL for good, so the restart further down has to listen on
  // the same port.
  uint16_t port = main.port();
  kube::RestConfig cfg;
  cfg.host = main.url();
  cfg.qps = -1;
  auto rest = kube::RESTClientFor(cfg, kWidgets.gvr.GV());
  ASSERT_TRUE(rest);
  kube::ResourceClient team(*rest, kWidgets, "team");
  ASSERT_TRUE(team.Create(ctx_, Widget("keep", 1)));
  ASSERT_TRUE(team.Create(ctx_, Widget("change", 1)));
  ASSERT_TRUE(team.Create(ctx_, Widget("remove", 1)));

  auto inf = kube::NewFilteredInformer(kube::ResourceClient(*rest, kWidgets, ""), 0ns, kube::NamespaceIndexers(),
                                       nullptr, Fast());
  Events events;
  inf->AddEventHandler(events.Handler());
  std::jthread run([&](std::stop_token st) { inf->Run(st); });
  auto stop = run.get_stop_source();
  ASSERT_TRUE(kube::WaitForCacheSync(stop.get_token(), {inf}));
  EXPECT_EQ(Keys(*inf->GetIndexer()), (std::set<std::string>{"team/keep", "team/change", "team/remove"}));

  main.Stop();  // the watch breaks; the state is saved
  {
    // The second instance has its own URL, which the informer never contacts, so none of these
    // changes can reach it live. It must stop before main starts again from the same state file.
    StandIn side;
    ASSERT_TRUE(side.Start({"--kinds", kinds_, "--state", state}));
    kube::RestConfig side_cfg = cfg;
    side_cfg.host = side.url();
    auto side_rest = kube::RESTClientFor(side_cfg, kWidgets.gvr.GV());
    kube::ResourceClient side_team(*side_rest, kWidgets, "team");
    auto cur = side_team.Get(ctx_, "change");
    ASSERT_TRUE(cur);
    (*cur)["spec"]["size"] = 42;
    ASSERT_TRUE(side_team.Update(ctx_, *cur));
    ASSERT_TRUE(side_team.Delete(ctx_, "remove"));
    ASSERT_TRUE(side_team.Create(ctx_, Widget("new", 1)));
    side.Stop();
  }
  // Read before the restart, so that the later comparison counts only lists made from here on.
  int lists_before = inf->ListCountForTest();
  ASSERT_TRUE(main.Start({"--kinds", kinds_, "--state", state}, port));

  // Comparing the whole set also proves that "remove" left the cache, not just that "new" arrived.
  EXPECT_TRUE(Eventually([&] {
    return Keys(*inf->GetIndexer()) == std::set<std::string>{"team/keep", "team/change", "team/new"};
  }));
  auto changed = inf->GetIndexer()->GetByKey("team/change");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ((*changed)["spec"]["size"], 42);
  EXPECT_GT(inf->ListCountForTest(), lists_before);
  // The deletion happened while no watch was open, yet the handler must still hear of it.
  EXPECT_TRUE(Eventually([&] {
    return events.Has("MODIFIED team/change") && events.Has("DELETED team/remove") && events.Has("ADDED team/new");
  }));

  // And the watch runs again after the relist.
  ASSERT_TRUE(team.Create(ctx_, Widget("after", 1)));
  EXPECT_TRUE(Eventually([&] { return inf->GetIndexer()->GetByKey("team/after") != nullptr; }));
  // Joining before main stops means the informer has finished with the server by then.
  stop.request_stop();
  run.join();
  main.Stop();
}

}  // namespace
}  // namespace orvane::testing::informer_test
