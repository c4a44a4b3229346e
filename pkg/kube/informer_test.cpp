/*
 * Drives informers against a scripted in-memory server and checks what reaches the cache, the
 * handlers and the next list or watch request. A test sets the list answer, runs the informer on
 * another thread, pushes events into the open stream and polls until the outcome shows up. The
 * fake server and the recorder guard their state with mutexes because the informer's side and the
 * test use them at the same time. The factory tests build their informers on the same fake server.
 */
#include "pkg/kube/informer.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/kube/informer_factory.h"
#include "pkg/kube/status_error.h"

namespace orvane::kube::informer_test {
namespace {

using namespace std::chrono_literals;

// The smallest object these tests need: a key such as "a/one" and a version that tells a changed
// object from an unchanged one.
Object Item(const std::string& ns, const std::string& name, const std::string& rv) {
  return Object{{"metadata", {{"namespace", ns}, {"name", name}, {"resourceVersion", rv}}}};
}

// Polls `f` about every 5 ms until it holds or `limit` has passed.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// A list-watch the test drives: it sets what the next list returns and
// pushes events into the open watch.
class FakeServer {
 public:
  ListWatch lw() {
    ListWatch lw;
    lw.list = [this](const ListOptions&) -> Result<Object> {
      std::lock_guard lock(mu_);
      // Counted before the failure check, so failed lists are in the total too: after FailLists(2)
      // the first good list is number 3.
      ++lists_;
      if (fail_lists_ > 0) {
        --fail_lists_;
        return Fail("connection refused");
      }
      return Object{{"metadata", {{"resourceVersion", list_rv_}}}, {"items", items_}};
    };
    lw.watch = [this](const ListOptions& o) -> Result<std::shared_ptr<WatchStream>> {
      std::lock_guard lock(mu_);
      // Keeps the version each watch asked to start from, which shows whether the informer resumed
      // or started from a new list.
      watch_rvs_.push_back(o.resource_version);
      // A new stream for every watch, so a changed pointer tells a test that another watch was
      // opened.
      stream_ = std::make_shared<QueueWatchStream>();
      return std::shared_ptr<WatchStream>(stream_);
    };
    return lw;
  }
  void SetList(std::vector<Object> items, std::string rv) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
    list_rv_ = std::move(rv);
  }
  std::shared_ptr<QueueWatchStream> stream() {
    std::lock_guard lock(mu_);
    return stream_;
  }
  int lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  std::vector<std::string> watch_rvs() {
    std::lock_guard lock(mu_);
    return watch_rvs_;
  }
  void FailLists(int n) {
    std::lock_guard lock(mu_);
    fail_lists_ = n;
  }

 private:
  std::mutex mu_;
  std::vector<Object> items_;
  std::string list_rv_ = "1";
  std::shared_ptr<QueueWatchStream> stream_;
  std::vector<std::string> watch_rvs_;
  int lists_ = 0;
  int fail_lists_ = 0;
};

class Recorder {
 public:
  ResourceEventHandler Handler() {
    ResourceEventHandler h;
    h.on_add = [this](const ObjectPtr& o, bool) { Record("ADDED " + ObjectKey(*o)); };
    h.on_update = [this](const ObjectPtr&, const ObjectPtr& o) { Record("MODIFIED " + ObjectKey(*o)); };
    // The question mark marks a deletion found by a later list, so tests can tell it from one the
    // watch reported.
    h.on_delete = [this](const ObjectPtr& o, bool unknown) {
      Record(std::string(unknown ? "DELETED? " : "DELETED ") + ObjectKey(*o));
    };
    return h;
  }
  std::vector<std::string> events() {
    // Returned as a copy made under the lock, because handlers may still append from another
    // thread while the test compares.
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Has(const std::string& e) {
    std::lock_guard lock(mu_);
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }

 private:
  void Record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Cuts the back-off from the default 800 ms to 30 s down to 10 to 50 ms, so that retries fit well
// inside the 5 s limit of Eventually.
InformerOptions Fast() {
  InformerOptions o;
  o.initial_backoff = 10ms;
  o.max_backoff = 50ms;
  return o;
}

TEST(SharedIndexInformerTest, ListThenWatchKeepsCacheAndTellsHandlers) {
  FakeServer server;
  server.SetList({Item("a", "one", "5"), Item("b", "two", "6")}, "10");
  auto inf = std::make_shared<SharedIndexInformer>(server.lw(), "Widget", 0ns, NamespaceIndexers(), Fast());
  Recorder rec;
  inf->AddEventHandler(rec.Handler());
  // Declared after the server and the recorder, so its destructor stops and joins Run before those
  // two are destroyed.
  std::jthread run([&](std::stop_token st) { inf->Run(st); });
  auto stop = run.get_stop_source();
  ASSERT_TRUE(WaitForCacheSync(stop.get_token(), {inf}));
  // A synced cache does not mean the watch is open yet, and the stream stays null until it is.
  ASSERT_TRUE(Eventually([&] { return server.stream() != nullptr; }));
  EXPECT_EQ(server.watch_rvs().front(), "10");

  auto s = server.stream();
  s->Push({EventType::kModified, Item("a", "one", "11")});
  s->Push({EventType::kAdded, Item("a", "three", "12")});
  s->Push({EventType::kDeleted, Item("b", "two", "13")});
  // A bookmark carries a version and no object change: it moves the resume point from 13 to 14 and
  // calls no handler. The total therefore stays at 5 events, 2 from the list and 3 from the watch.
  s->Push({EventType::kBookmark, Object{{"metadata", {{"resourceVersion", "14"}}}}});
  ASSERT_TRUE(Eventually([&] { return rec.events().size() == 5; }));
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"ADDED a/one", "ADDED b/two", "MODIFIED a/one", "ADDED a/three",
                                                     "DELETED b/two"}));
  EXPECT_EQ(inf->LastSyncResourceVersion(), "14");
  // Namespace "a" now holds "one" and the added "three".
  EXPECT_EQ(inf->GetIndexer()->ByIndex(kNamespaceIndex, "a")->size(), 2u);
  EXPECT_EQ(inf->GetIndexer()->GetByKey("b/two"), nullptr);

  // A clean end of the watch resumes from the last version, without a list.
  s->Close();
  ASSERT_TRUE(Eventually([&] { return server.watch_rvs().size() == 2; }));
  EXPECT_EQ(server.watch_rvs()[1], "14");
  EXPECT_EQ(server.lists(), 1);

  // A late handler first gets the cached objects.
  Recorder late;
  inf->AddEventHandler(late.Handler());
  EXPECT_TRUE(Eventually([&] { return late.events().size() == 2; }));
  stop.request_stop();
}

// After a 410 the informer must list again and report the difference between its cache and the new
// list.
TEST(SharedIndexInformerTest, GoneRelistsAndConverges) {
  FakeServer server;
  server.SetList({Item("a", "one", "5"), Item("a", "two", "6")}, "10");
  auto inf = std::make_shared<SharedIndexInformer>(server.lw(), "Widget", 0ns, NamespaceIndexers(), Fast());
  Recorder rec;
  inf->AddEventHandler(rec.Handler());
  std::jthread run([&](std::stop_token st) { inf->Run(st); });
  auto stop = run.get_stop_source();
  ASSERT_TRUE(Eventually([&] { return server.stream() != nullptr; }));
  // Meanwhile: one changed, two deleted, three created.
  server.SetList({Item("a", "one", "20"), Item("a", "three", "21")}, "30");
  // Kept to recognise the replacement stream. The new list was set before the error is pushed, so
  // the relist is bound to see it.
  auto first = server.stream();
  first->Push({EventType::kError, Object{{"kind", "Status"}, {"code", 410}, {"reason", "Expired"},
                                         {"message", "too old resource version: 10 (25)"}}});
  // The second list alone is not enough to wait for: the check of the last watch version below
  // needs the second watch to be open.
  ASSERT_TRUE(Eventually([&] { return server.lists() == 2 && server.stream() != first; }));
  // Two adds from the first list, then one update (version 5 to 20), one deletion and one add from
  // the second make 5.
  ASSERT_TRUE(Eventually([&] { return rec.events().size() == 5; }));
  EXPECT_TRUE(rec.Has("MODIFIED a/one"));
  EXPECT_TRUE(rec.Has("DELETED? a/two"));
  EXPECT_TRUE(rec.Has("ADDED a/three"));
  EXPECT_EQ(inf->GetIndexer()->ListKeys().size(), 2u);
  EXPECT_EQ(server.watch_rvs().back(), "30");
  stop.request_stop();
}

TEST(SharedIndexInformerTest, BrokenStreamAndFailingListsRetryWithBackoff) {
  FakeServer server;
  server.SetList({Item("a", "one", "5")}, "10");
  auto inf = std::make_shared<SharedIndexInformer>(server.lw(), "Widget", 0ns, NamespaceIndexers(), Fast());
  std::stop_source stop;
  // Set before the thread starts, so the very first list already fails.
  server.FailLists(2);
  std::jthread run([&](std::stop_token st) { inf->Run(st); });
  // Takes over the thread's own stop source, so request_stop below reaches the token that Run was
  // given.
  stop = run.get_stop_source();
  ASSERT_TRUE(Eventually([&] { return inf->HasSynced(); }));
  EXPECT_EQ(server.lists(), 3);
  ASSERT_TRUE(Eventually([&] { return server.stream() != nullptr; }));
  server.SetList({}, "40");
  // Closing with an error, unlike the plain Close of the first test, forces a relist. That is list
  // 4, and its empty answer removes "a/one" from the cache.
  server.stream()->Close(Error("unexpected EOF"));
  ASSERT_TRUE(Eventually([&] { return inf->GetIndexer()->Size() == 0; }));
  EXPECT_EQ(server.lists(), 4);
  // Stop ends Run even while it waits on a watch.
  ASSERT_TRUE(Eventually([&] { return server.watch_rvs().size() == 2; }));
  stop.request_stop();
  // Returns once Run has ended; a Run that ignored the stop would hang here instead of failing an
  // expectation.
  run.join();
}

// No watch event is pushed, so the updates can come only from the 30 ms resync. Three events are
// the first add and two replays.
TEST(SharedIndexInformerTest, ResyncReplaysTheCache) {
  FakeServer server;
  server.SetList({Item("a", "one", "5")}, "10");
  auto inf = std::make_shared<SharedIndexInformer>(server.lw(), "Widget", 30ms, NamespaceIndexers(), Fast());
  Recorder rec;
  inf->AddEventHandler(rec.Handler());
  std::jthread run([&](std::stop_token st) { inf->Run(st); });
  auto stop = run.get_stop_source();
  EXPECT_TRUE(Eventually([&] { return rec.events().size() >= 3; }));
  EXPECT_EQ(rec.events()[1], "MODIFIED a/one");
  stop.request_stop();
}

TEST(SharedInformerFactoryTest, OneInformerPerTypeStartedOnce) {
  SharedInformerFactory factory(0ns);
  // With nothing started there is nothing to wait on, so this returns at once even though the
  // default token never requests a stop.
  EXPECT_TRUE(factory.WaitForCacheSync().empty());  // before any Start
  FakeServer server;
  server.SetList({}, "1");
  int made = 0;
  auto make = [&](std::chrono::nanoseconds resync) {
    ++made;
    return std::make_shared<SharedIndexInformer>(server.lw(), "Widget", resync, NamespaceIndexers(), Fast());
  };
  auto a = factory.InformerFor("*v1.Widget", make);
  auto b = factory.InformerFor("*v1.Widget", make);
  EXPECT_EQ(a, b);
  EXPECT_EQ(made, 1);

  std::stop_source stop;
  factory.Start(stop.get_token());
  factory.Start(stop.get_token());
  auto synced = factory.WaitForCacheSync(stop.get_token());
  EXPECT_EQ(synced, (std::map<std::string, bool>{{"*v1.Widget", true}}));
  // A second running informer would have made a list of its own, so a count of 1 shows that the
  // repeated Start did nothing.
  EXPECT_EQ(server.lists(), 1);

  // Registered after Start: not running, not in the wait's result.
  FakeServer never;
  auto late = factory.InformerFor("*v1.Gadget", [&](std::chrono::nanoseconds r) {
    return std::make_shared<SharedIndexInformer>(never.lw(), "Gadget", r, NamespaceIndexers(), Fast());
  });
  // Waiting on this one as well would block until the stop, since nothing runs its list.
  EXPECT_EQ(factory.WaitForCacheSync(stop.get_token()).count("*v1.Gadget"), 0u);
  EXPECT_FALSE(late->IsStarted());
  stop.request_stop();
}

TEST(SharedInformerFactoryTest, WaitReportsFalseWhenStoppedFirst) {
  SharedInformerFactory factory(0ns);
  FakeServer down;
  // Far more failures than can be used up in the 50 ms before the stop, so the cache cannot sync.
  down.FailLists(1000000);
  factory.InformerFor("*v1.Widget", [&](std::chrono::nanoseconds r) {
    return std::make_shared<SharedIndexInformer>(down.lw(), "Widget", r, NamespaceIndexers(), Fast());
  });
  std::stop_source stop;
  factory.Start(stop.get_token());
  // The stop has to come from another thread because the wait below blocks this one.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // The type stays in the result with false; being stopped does not drop it.
  EXPECT_EQ(factory.WaitForCacheSync(stop.get_token()), (std::map<std::string, bool>{{"*v1.Widget", false}}));
}

TEST(SharedInformerFactoryTest, ForResource) {
  SharedInformerFactory factory(0ns);
  FakeServer server;
  GroupVersionResource gvr{"orvane.io", "v1alpha1", "workspaces"};
  factory.RegisterResource(gvr, "*v1alpha1.Workspace", [&](std::chrono::nanoseconds r) {
    return std::make_shared<SharedIndexInformer>(server.lw(), "Workspace", r, NamespaceIndexers(), Fast());
  });
  auto gi = factory.ForResource(gvr);
  ASSERT_TRUE(gi);
  // The null maker shows that ForResource stored the informer under its type key: a hit returns
  // before `make` is called, while a miss would throw on the empty function.
  EXPECT_EQ(gi->Informer(), factory.InformerFor("*v1alpha1.Workspace", nullptr));
  // The factory was not started, so the cache is empty and the lookup gives the not-found error,
  // worded with the resource and group of `gvr`.
  auto missing = gi->Lister().Get("w1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), R"(workspaces.orvane.io "w1" not found)");

  // The lookup needs the whole triple to match: the first differs from the registered one in its
  // version, the second in letter case.
  for (const auto& bad : {GroupVersionResource{"orvane.io", "v1alpha2", "workspaces"},
                          GroupVersionResource{"orvane.io", "v1alpha1", "Workspaces"}}) {
    auto r = factory.ForResource(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no informer found for " + bad.GV().String() + ", Resource=" + bad.resource);
  }
}

}  // namespace
}  // namespace orvane::kube::informer_test
