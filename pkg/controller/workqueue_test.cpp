#include "pkg/controller/workqueue.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace orvane::controller::workqueue_test
