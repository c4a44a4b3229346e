/*
 * These tests run PendingKeys with many producers at once, on a single thread, and beside a live
 * consumer. The first two take keys only after offering them, so order and counts are exact. The
 * last overlaps both sides, so a key may be taken more than once and only a lower bound is
 * checked.
 */
#include "pkg/base/pending_keys.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>
#include <vector>

namespace orvane::pending_keys_test {
namespace {

TEST(PendingKeys, ABurstCollapsesPerKeyAndNoKeyIsLost) {
  PendingKeys keys;
  constexpr int kProducers = 24;
  std::latch start(kProducers);
  std::vector<std::jthread> producers;
  for (int i = 0; i < kProducers; ++i) {
    producers.emplace_back([&, i] {
      start.arrive_and_wait();  // all at the same moment
      for (int n = 0; n < 20; ++n) keys.offer("config-" + std::to_string(i));
      keys.offer("smtp");
    });
  }
  producers.clear();  // joins
  // Nothing is taken yet, so 24 * 21 = 504 offers leave 24 keys of the producers' own plus the
  // shared one, 25.
  ASSERT_EQ(keys.size(), kProducers + 1u);

  std::map<std::string, int> taken;
  std::stop_source stop;
  for (size_t i = 0; i < kProducers + 1u; ++i) ++taken[keys.take(stop.get_token()).value()];
  EXPECT_EQ(taken.size(), kProducers + 1u);
  for (const auto& [key, times] : taken) EXPECT_EQ(times, 1) << key;
  EXPECT_EQ(taken.count("smtp"), 1u);

  stop.request_stop();
  // The queue is empty here; a key still pending would be taken even after the stop request.
  EXPECT_FALSE(keys.take(stop.get_token()));
}

TEST(PendingKeys, FirstArrivalOrderAndAKeyTakenIsPendingAnewWhenOfferedAgain) {
  PendingKeys keys;
  EXPECT_TRUE(keys.offer("system-message"));
  EXPECT_TRUE(keys.offer("smtp"));
  EXPECT_FALSE(keys.offer("system-message"));
  std::stop_source stop;
  EXPECT_EQ(keys.take(stop.get_token()), "system-message");
  EXPECT_TRUE(keys.offer("system-message"));
  EXPECT_EQ(keys.take(stop.get_token()), "smtp");
  EXPECT_EQ(keys.take(stop.get_token()), "system-message");
  EXPECT_EQ(keys.size(), 0u);
}

TEST(PendingKeys, AConsumerRunningAlongsideSeesEveryKeyOffered) {
  PendingKeys keys;
  std::mutex mu;
  std::map<std::string, int> seen;
  // Declared after what it uses, so it is stopped and joined before keys, mu and seen are
  // destroyed.
  std::jthread consumer([&](std::stop_token stop) {
    while (auto key = keys.take(stop)) {
      std::lock_guard lock(mu);
      ++seen[*key];
    }
  });
  constexpr int kProducers = 30;
  {
    std::latch start(kProducers);
    std::vector<std::jthread> producers;
    for (int i = 0; i < kProducers; ++i) {
      producers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Fifty offers wrap round the 30 keys: producer 29 starts at k29, then k0, and covers each
        // key at least once.
        for (int n = 0; n < 50; ++n) keys.offer("k" + std::to_string((i + n) % kProducers));
      });
    }
  }
  // Every key was offered at least once, so each is taken at least once.
  for (int spins = 0; spins < 2000; ++spins) {
    {
      std::lock_guard lock(mu);
      // An empty queue alone is not enough, as the last key may be taken but not yet counted.
      if (seen.size() == kProducers && keys.size() == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Released before the consumer is joined, since it may need mu to finish.
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers));
  for (int i = 0; i < kProducers; ++i) EXPECT_GE(seen["k" + std::to_string(i)], 1) << i;
}

}  // namespace
}  // namespace orvane::pending_keys_test
