/*
 * Calls Group::Do from several threads and checks who runs, who shares a result and when a key is
 * free again. Gates and a latch hold runs in flight, while Eventually polls Callers or a run
 * counter until the expected calls have arrived. Only then does a test open the gate and compare
 * the results.
 */
#include "pkg/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace orvane::singleflight::singleflight_test {
namespace {

using namespace std::chrono_literals;

// A run that stays in flight until the test opens the gate.
struct Gate {
  std::promise<void> open;
  // Once the gate is open, every later Wait returns at once, so a function that waits on it can
  // run again. Initialized from open, which must therefore be declared first.
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait(); }
};

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return f();
}

TEST(GroupTest, CallsUnderOneKeyShareTheRunInFlight) {
  Group<int> g;
  Gate gate;
  std::atomic<int> runs{0};
  auto fn = [&] {
    gate.Wait();
    return ++runs * 10;
  };
  bool sharedFirst = false, sharedSecond = false;
  auto first = std::async(std::launch::async, [&] { return g.Do("k", 3s, fn, &sharedFirst); });
  ASSERT_TRUE(Eventually([&] { return g.Callers("k") == 1; }));
  auto second = std::async(std::launch::async, [&] { return g.Do("k", 3s, fn, &sharedSecond); });
  // Callers reaches 2 only when the second call has joined. Opening the gate earlier could let
  // that call start its own run and return 20.
  ASSERT_TRUE(Eventually([&] { return g.Callers("k") == 2; }));
  gate.open.set_value();
  EXPECT_EQ(first.get(), 10);
  EXPECT_EQ(second.get(), 10);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(sharedFirst);
  EXPECT_TRUE(sharedSecond);

  // The run has ended and dropped its key: the next call runs again.
  EXPECT_EQ(g.Callers("k"), 0u);
  // Starts as true so that the check below proves Do wrote false.
  bool sharedThird = true;
  // The gate is already open, and this second run raises runs to 2, hence 20.
  EXPECT_EQ(g.Do("k", 3s, fn, &sharedThird), 20);
  EXPECT_FALSE(sharedThird);
}

TEST(GroupTest, DifferentKeysRunAtTheSameTime) {
  Group<std::string> g;
  std::latch both(2);  // each run waits until the other has started
  auto run = [&](std::string key) {
    return g.Do(key, 3s, [&, key] {
      // If Do held its lock while running the function, one run would block here and the test
      // would hang.
      both.arrive_and_wait();
      return key;
    });
  };
  auto a = std::async(std::launch::async, run, "a");
  auto b = std::async(std::launch::async, run, "b");
  EXPECT_EQ(a.get(), "a");
  EXPECT_EQ(b.get(), "b");
}

TEST(GroupTest, AfterTheWindowACallRunsOnItsOwnAndTheOldRunLeavesTheNewKey) {
  Group<int> g;
  Gate firstGate, secondGate;
  std::atomic<int> runs{0};
  auto first = std::async(std::launch::async, [&] {
    return g.Do("k", 30ms, [&] {
      ++runs;
      firstGate.Wait();
      return 1;
    });
  });
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  std::this_thread::sleep_for(60ms);  // past the first run's window
  // The first run is still blocked, but its 30 ms window has passed, so it no longer counts as
  // holding the key.
  EXPECT_EQ(g.Callers("k"), 0u);
  auto second = std::async(std::launch::async, [&] {
    return g.Do("k", 10s, [&] {
      ++runs;
      secondGate.Wait();
      return 2;
    });
  });
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));

  // The first run ends: the key now belongs to the second run and stays.
  firstGate.open.set_value();
  EXPECT_EQ(first.get(), 1);
  // The ending run erases the key only when the map still points to its own call. The 1 is the
  // second run, which nobody has joined yet.
  EXPECT_EQ(g.Callers("k"), 1u);
  auto third = std::async(std::launch::async, [&] { return g.Do("k", 10s, [] { return 3; }); });
  ASSERT_TRUE(Eventually([&] { return g.Callers("k") == 2; }));
  secondGate.open.set_value();
  EXPECT_EQ(second.get(), 2);
  // The third call's own function would return 3, so 2 shows that it joined the second run.
  EXPECT_EQ(third.get(), 2);
  EXPECT_EQ(runs.load(), 2);
}

TEST(GroupTest, ForgetLetsTheNextCallRunWhileJoinedCallersKeepTheirRun) {
  Group<int> g;
  Gate gate;
  auto first = std::async(std::launch::async, [&] {
    // A window of 0s sets no expiry, so only Forget or the end of the run frees the key.
    return g.Do("k", 0s, [&] {
      gate.Wait();
      return 1;
    });
  });
  ASSERT_TRUE(Eventually([&] { return g.Callers("k") == 1; }));
  auto joined = std::async(std::launch::async, [&] { return g.Do("k", 0s, [] { return 9; }); });
  ASSERT_TRUE(Eventually([&] { return g.Callers("k") == 2; }));
  g.Forget("k");
  // Runs on the test's thread while the gate is shut: had Forget left the key in place, this call
  // would wait for ever.
  EXPECT_EQ(g.Do("k", 0s, [] { return 2; }), 2);
  gate.open.set_value();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(joined.get(), 1);
}

TEST(GroupTest, AnExceptionReachesEveryCallerOfTheRun) {
  Group<int> g;
  Gate gate;
  auto first = std::async(std::launch::async, [&] {
    // The return type is spelled out because a body that only throws would be deduced as void.
    return g.Do("k", 3s, [&]() -> int {
      gate.Wait();
      throw std::runtime_error("boom");
    });
  });
  ASSERT_TRUE(Eventually([&] { return g.Callers("k") == 1; }));
  auto second = std::async(std::launch::async, [&] { return g.Do("k", 3s, [] { return 0; }); });
  ASSERT_TRUE(Eventually([&] { return g.Callers("k") == 2; }));
  gate.open.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  // The second call's own function returns 0, so the exception can only come from the run it
  // joined.
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(g.Do("k", 3s, [] { return 5; }), 5);  // the key was released
}

}  // namespace
}  // namespace orvane::singleflight::singleflight_test
