/*
 * Tests the wait calculation, the conflict retry loop and the updating of status conditions. The
 * retry tests count calls to tell how often the operation ran, with waits of about 1 or 10 ms to
 * stay fast. The condition test applies a chain of updates to one JSON value, so its steps depend
 * on their order.
 */
#include "pkg/kube/retry.h"

#include <gtest/gtest.h>

#include "pkg/kube/conditions.h"
#include "pkg/kube/status_error.h"

namespace orvane::kube::retry_test {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, DefaultWaitsWithJitter) {
  // kDefaultBackoff: 10, 50, 250 ms, each up to 10 % longer.
  std::chrono::nanoseconds base[] = {10ms, 50ms, 250ms};
  for (int i = 0; i < 3; ++i) {
    // Jitter is random, so each wait is sampled 50 times and checked against a range, such as 10
    // to 11 ms for the first.
    for (int n = 0; n < 50; ++n) {
      auto d = BackoffDelay(kDefaultBackoff, i);
      EXPECT_GE(d, base[i]);
      EXPECT_LE(d, base[i] + base[i] / 10);
    }
  }
  EXPECT_EQ(BackoffDelay({10ms, 2.0, 0, 10, 30ms}, 5), 30ms);  // capped
}

TEST(RetryOnConflictTest, RetriesConflictsOnlyUpToTheSteps) {
  int calls = 0;
  auto conflict = [&]() -> Result<void> {
    ++calls;
    return Fail(NewConflict({"example.test", "widgets"}, "w", "the object has been modified"));
  };
  auto r = RetryOnConflict({1ms, 1.0, 0, 5, {}}, conflict);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConflict(r.error()));
  // Five steps mean five calls in all, not one call plus five retries.
  EXPECT_EQ(calls, 5);

  calls = 0;
  auto other = RetryOnConflict({1ms, 1.0, 0, 5, {}}, [&]() -> Result<void> {
    ++calls;
    return Fail(NewNotFound({"example.test", "widgets"}, "w"));
  });
  EXPECT_TRUE(IsNotFound(other.error()));
  EXPECT_EQ(calls, 1);

  calls = 0;
  EXPECT_TRUE(RetryOnConflict(kDefaultRetry, [&]() -> Result<void> {
    // conflict() raises the same counter, so it reads 1, 2, then 3: one conflict, then success on
    // the second run.
    if (++calls < 3) return conflict();
    return Ok();
  }));
}

TEST(ConditionsTest, TransitionTimeMovesOnlyWithTheStatus) {
  nlohmann::json conds;
  EXPECT_TRUE(SetStatusCondition(conds, {"Synchronizing", "True", 0, "2024-01-01T00:00:00Z", "Change", "ok"}));
  // Only the time differs from the stored condition, which counts as no change, and the old time
  // stays.
  EXPECT_FALSE(SetStatusCondition(conds, {"Synchronizing", "True", 0, "2024-02-02T00:00:00Z", "Change", "ok"}));
  EXPECT_EQ((*FindStatusCondition(conds, "Synchronizing"))["lastTransitionTime"], "2024-01-01T00:00:00Z");
  EXPECT_TRUE(SetStatusCondition(conds, {"Synchronizing", "True", 0, "2024-03-03T00:00:00Z", "Change", "new text"}));
  EXPECT_EQ((*FindStatusCondition(conds, "Synchronizing"))["lastTransitionTime"], "2024-01-01T00:00:00Z");
  EXPECT_EQ((*FindStatusCondition(conds, "Synchronizing"))["message"], "new text");
  EXPECT_TRUE(SetStatusCondition(conds, {"Synchronizing", "False", 0, "2024-04-04T00:00:00Z", "Change", "bad"}));
  EXPECT_EQ((*FindStatusCondition(conds, "Synchronizing"))["lastTransitionTime"], "2024-04-04T00:00:00Z");
  SetStatusCondition(conds, {"Other", "True", 3, "", "R", "m"});
  EXPECT_EQ(conds.size(), 2u);
  EXPECT_EQ(FindStatusCondition(conds, "Missing"), nullptr);
}

}  // namespace
}  // namespace orvane::kube::retry_test
