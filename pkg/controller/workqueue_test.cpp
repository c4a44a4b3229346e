#include "pkg/controller/workqueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace orvane::controller::workqueue_test {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterTest, ExponentialPerKeyAndForget) {
  ItemExponentialFailureRateLimiter l(5ms, 1000s);
  EXPECT_EQ(l.When("a"), 5ms);
  EXPECT_EQ(l.When("a"), 10ms);
  EXPECT_EQ(l.When("a"), 20ms);
  EXPECT_EQ(l.When("b"), 5ms);
  EXPECT_EQ(l.NumRequeues("a"), 3);
  l.Forget("a");
  EXPECT_EQ(l.When("a"), 5ms);
  for (int i = 0; i < 40; ++i) l.When("c");
  EXPECT_EQ(l.When("c"), 1000s);  // capped
}

TEST(RateLimiterTest, DefaultCombinesBackoffAndBucket) {
  auto l = DefaultControllerRateLimiter();
  // The bucket holds 100: the first hundred distinct keys wait only their 5 ms.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(l->When("k" + std::to_string(i)), 5ms);
  // Then the overall 10/s limit dominates: about 100 ms more per key.
  auto d = l->When("another");
  EXPECT_GT(d, 50ms);
  EXPECT_LE(d, 101ms);
}

TEST(RateLimitingQueueTest, DeduplicatesAndRequeuesAfterDone) {
  RateLimitingQueue q;
  q.Add("a");
  q.Add("a");
  q.Add("b");
  EXPECT_EQ(q.Len(), 2u);
  auto a = q.Get();
  ASSERT_EQ(a, "a");
  q.Add("a");  // while processing: held back until Done
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "b");
  q.Done("b");
  q.Done("a");
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "a");
  q.Done("a");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(RateLimitingQueueTest, AddAfterKeepsTheEarlierTime) {
  RateLimitingQueue q;
  auto start = std::chrono::steady_clock::now();
  q.AddAfter("x", 5s);
  q.AddAfter("x", 30ms);
  auto got = q.Get();
  ASSERT_EQ(got, "x");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 4s);
}

TEST(RateLimitingQueueTest, ShutDownWakesGetters) {
  RateLimitingQueue q;
  std::optional<std::string> got = "unset";
  std::jthread getter([&] { got = q.Get(); });
  std::this_thread::sleep_for(20ms);
  q.ShutDown();
  getter.join();
  EXPECT_FALSE(got.has_value());
  q.Add("late");
  EXPECT_EQ(q.Len(), 0u);
}

// Takes every key queued now (Get would block on an empty queue).
std::vector<std::string> TakeAll(RateLimitingQueue& q) {
  std::vector<std::string> out;
  while (q.Len() > 0) {
    auto k = q.Get();
    if (!k) break;
    out.push_back(*k);
  }
  return out;
}

// Whatever happens to a key around a shut-down, the restarted queue holds it
// once and later Adds of it are heard: a queue that kept a mark of the old
// run without queueing the key would swallow every later Add.
TEST(RateLimitingQueueTest, ARestartQueuesEveryPendingKeyOnceAndHearsLaterAdds) {
  struct Case {
    std::string name;
    std::function<void(RateLimitingQueue&)> before;  // up to the shut-down
    std::function<void(RateLimitingQueue&)> during;  // while shut down
    std::vector<std::string> want;                   // queued after Restart, in order
  };
  const std::vector<Case> cases = {
      {"dirtied while processed, done while shut down",
       [](RateLimitingQueue& q) {
         q.Add("a");
         ASSERT_EQ(q.Get(), "a");
         q.Add("a");
         q.ShutDown();
       },
       [](RateLimitingQueue& q) { q.Done("a"); },
       {"a"}},
      {"processed and done while shut down, not dirtied",
       [](RateLimitingQueue& q) {
         q.Add("a");
         ASSERT_EQ(q.Get(), "a");
         q.ShutDown();
       },
       [](RateLimitingQueue& q) { q.Done("a"); },
       {}},
      {"added while shut down",
       [](RateLimitingQueue& q) { q.ShutDown(); },
       [](RateLimitingQueue& q) {
         q.Add("b");
         q.Add("b");
         q.AddRateLimited("c");
       },
       {"b", "c"}},
      {"queued before and added again while shut down",
       [](RateLimitingQueue& q) {
         q.Add("a");
         q.Add("b");
         q.ShutDown();
       },
       [](RateLimitingQueue& q) { q.Add("a"); },
       {"a", "b"}},
      {"waiting for a long delay",
       [](RateLimitingQueue& q) {
         q.AddAfter("d", 1h);
         q.ShutDown();
       },
       [](RateLimitingQueue&) {},
       {"d"}},
      {"restarted twice",
       [](RateLimitingQueue& q) {
         q.Add("a");
         q.ShutDown();
         q.Restart();
         q.ShutDown();
       },
       [](RateLimitingQueue& q) { q.Add("a"); },
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimitingQueue q;
    c.before(q);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_FALSE(q.Get().has_value()) << "a shut-down queue hands out nothing";
    c.during(q);
    q.Restart();
    EXPECT_EQ(TakeAll(q), c.want);
    for (const auto& k : c.want) q.Done(k);
    // Heard again: each key, and a new one.
    for (const std::string k : {"a", "b", "new"}) q.Add(k);
    EXPECT_EQ(TakeAll(q), (std::vector<std::string>{"a", "b", "new"}));
  }
}

// A key still processed when the queue restarts (its Done comes later) and
// dirtied meanwhile is queued by that Done, once.
TEST(RateLimitingQueueTest, AKeyProcessedAcrossARestartIsQueuedAgainByItsDone) {
  RateLimitingQueue q;
  q.Add("a");
  ASSERT_EQ(q.Get(), "a");
  q.ShutDown();
  q.Add("a");  // kept for the restart
  q.Restart();
  EXPECT_EQ(q.Len(), 0u);  // still processed: not handed out twice at once
  q.Add("a");
  q.Done("a");
  EXPECT_EQ(TakeAll(q), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace orvane::controller::workqueue_test
