/*
 * Drives the retry loop with lambdas that count their calls and a sleeper that returns at once, so
 * no test really waits. A table ties attempt limits and failure patterns to the expected calls,
 * pauses and final error. A second test covers an error that changes midway and the order of
 * several steps between attempts.
 */
#include "internal/infra/utils/retry.h"

#include <gtest/gtest.h>

#include "pkg/base/gofmt.h"

namespace orvane::utils {
namespace retry_test {
namespace {

// What one table row caused. The summed pauses let the test check their length as well as their
// number.
struct Counts {
  int calls = 0, befores = 0, sleeps = 0;
  std::chrono::nanoseconds slept{0};
};

TEST(UtilsRetry, CountsCallsPausesAndRetryBefores) {
  // Retries every failure and stops on success.
  auto always = [](const Result<void>& r) { return !r.has_value(); };
  struct Case {
    const char* name;
    Backoff backoff;
    int fail_times;  // fn fails this many times, then succeeds
    bool before_fails;
    // Three failing attempts give 3, 3 and 2: the step runs after each attempt, the last included,
    // while pauses fall only between attempts.
    int calls, befores, sleeps;
    const char* error;  // nullptr: success
  } cases[] = {
      {"always failing", {3, std::chrono::milliseconds(10)}, 99, false, 3, 3, 2, "attempt 3"},
      {"succeeds second", {3, std::chrono::milliseconds(10)}, 1, false, 2, 1, 1, nullptr},
      {"succeeds first", {3, std::chrono::milliseconds(10)}, 0, false, 1, 0, 0, nullptr},
      {"no steps", {0, std::chrono::milliseconds(10)}, 99, false, 0, 0, 0, nullptr},
      {"negative steps", {-1, std::chrono::milliseconds(10)}, 99, false, 0, 0, 0, nullptr},
      {"one step", {1, std::chrono::milliseconds(10)}, 99, false, 1, 1, 0, "attempt 1"},
      {"retry-before fails", {3, std::chrono::milliseconds(10)}, 99, true, 1, 1, 0, "refresh failed"},
  };
  for (const auto& c : cases) {
    // Created anew for each row, so no count carries over.
    Counts n;
    auto fn = [&]() -> Result<void> {
      ++n.calls;
      // The number in the text shows which error comes back: after three failures it must be
      // "attempt 3", not the first one.
      if (n.calls <= c.fail_times) return Fail(gofmt::Sprintf("attempt %d", n.calls));
      return Ok();
    };
    auto before = [&]() -> Result<void> {
      ++n.befores;
      // This error must replace that of the attempt and end the loop before any pause.
      if (c.before_fails) return Fail("refresh failed");
      return Ok();
    };
    auto sleep = [&](std::chrono::nanoseconds d) {
      ++n.sleeps;
      n.slept += d;
    };
    auto r = Retry(c.backoff, always, fn, {before}, sleep);
    EXPECT_EQ(n.calls, c.calls) << c.name;
    EXPECT_EQ(n.befores, c.befores) << c.name;
    EXPECT_EQ(n.sleeps, c.sleeps) << c.name;
    EXPECT_EQ(n.slept, c.sleeps * c.backoff.duration) << c.name;  // the same pause every time
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(UtilsRetry, NonRetriableErrorEndsAtOnceAndBeforesRunInOrder) {
  int calls = 0;
  std::vector<int> order;
  // The first call fails with "busy", which is retried after both steps have run. The second fails
  // with "fatal", which the predicate turns down, so the loop ends with that error and one of its
  // three attempts unused.
  auto r = Retry(
      kDefaultRetry, [](const Result<void>& r) { return !r && r.error().text() == "busy"; },
      [&]() -> Result<void> { return Fail(++calls == 1 ? "busy" : "fatal"); },
      {[&]() -> Result<void> { order.push_back(1); return Ok(); }, [&]() -> Result<void> { order.push_back(2); return Ok(); }},
      [](std::chrono::nanoseconds) {});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.error().text(), "fatal");
  // A single retry took place, so each step ran once, in the order of the list.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(kDefaultRetry.steps, 3);
  EXPECT_EQ(kDefaultRetry.duration, std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace retry_test
}  // namespace orvane::utils
