/*
 * Drives the token bucket mostly on a fake clock, which jumps instead of sleeping, so long waits
 * cost no real time and can be counted. The last test uses the real clock, because Wait's deadline
 * check applies there.
 */
#include "pkg/kube/rate_limiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvane::kube::rate_limiter_test {
namespace {

// 1000 requests through a 500/s bucket holding 200: the first 200 pass at
// once, the other 800 need 800 / 500 = 1.6 s of refill.
TEST(TokenBucketTest, BurstOfThousandTakesWhatTheBucketAllows) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket bucket(500, 200, clock);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(bucket.Wait(Context::Background()));
  // The 10 microseconds of slack cover the rounding of the waits down to whole clock ticks.
  EXPECT_GE(clock->Elapsed(), std::chrono::milliseconds(1600) - std::chrono::microseconds(10));
  EXPECT_LT(clock->Elapsed(), std::chrono::milliseconds(1610));
  EXPECT_EQ(clock->sleeps(), 800);
}

TEST(TokenBucketTest, SharedByConcurrentCallers) {
  auto clock = std::make_shared<FakeClock>();
  auto bucket = NewTokenBucketRateLimiter(500, 200, clock);
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(bucket->Wait(Context::Background()));
    });
  }
  // Destroying the jthreads joins them, so the totals are read after the last Wait.
  callers.clear();
  EXPECT_GE(clock->Elapsed(), std::chrono::milliseconds(1600) - std::chrono::microseconds(10));
  EXPECT_EQ(clock->sleeps(), 800);
}

TEST(TokenBucketTest, TryAcceptRefillsWithTime) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket bucket(10, 2, clock);
  EXPECT_TRUE(bucket.TryAccept());
  EXPECT_TRUE(bucket.TryAccept());
  EXPECT_FALSE(bucket.TryAccept());
  // 100 ms at 10 tokens a second refills one token, enough for one accept and not two.
  clock->Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(bucket.TryAccept());
  EXPECT_FALSE(bucket.TryAccept());
}

TEST(TokenBucketTest, WaitEndsWithTheContext) {
  TokenBucket bucket(0.001, 1);  // real clock: the second token is far away
  ASSERT_TRUE(bucket.Wait(Context::Background()));
  // The next token is about 1 / 0.001 = 1000 s away, past the 20 ms deadline, so Wait fails at
  // once instead of sleeping.
  auto r = bucket.Wait(Context::Background().WithTimeout(std::chrono::milliseconds(20)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rate: Wait(n=1) would exceed context deadline");
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(bucket.Wait(ctx));
}

}  // namespace
}  // namespace orvane::kube::rate_limiter_test
