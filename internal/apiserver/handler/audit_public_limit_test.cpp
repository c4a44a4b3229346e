// The rates of records from anonymous callers, per address and in all, on a
// clock the test moves; concurrent callers never get more than the bucket
// holds.

#include "internal/apiserver/handler/audit_public_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>


namespace orvane::apiserver::handler::audit_public_limit_test {
namespace {

using namespace std::chrono_literals;
using Clock = PublicAuditLimiter::Clock;

struct FakeClock {
  Clock::time_point t = Clock::time_point() + 1h;
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

int Allowed(PublicAuditLimiter& l, const std::string& caller, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += l.Allow(caller) ? 1 : 0;
  return n;
}

TEST(PublicAuditLimiter, EachAddressHasItsBucketAndAllShareTheTotal) {
  FakeClock clock;
  PublicAuditLimiter l({/*perCallerPerMinute=*/60, /*perCallerBurst=*/5, /*totalPerMinute=*/600, /*totalBurst=*/12},
                       clock.fn());
  EXPECT_EQ(Allowed(l, "10.0.0.1", 20), 5);  // its burst, then refused
  EXPECT_EQ(Allowed(l, "10.0.0.2", 20), 5);  // another address is not held back by the first
  EXPECT_EQ(Allowed(l, "10.0.0.3", 20), 2);  // the total's burst of 12 is spent
  clock.t += 1s;                             // one more per address, ten more in all
  EXPECT_EQ(Allowed(l, "10.0.0.1", 5), 1);
  EXPECT_EQ(Allowed(l, "10.0.0.4", 20), 5);
  clock.t += 1h;  // full again, never above the burst
  EXPECT_EQ(Allowed(l, "10.0.0.1", 20), 5);
}

TEST(PublicAuditLimiter, ManyAddressesStayBoundedAndConcurrentCallersGetNoMoreThanTheBurst) {
  FakeClock clock;
  PublicAuditLimiter many({60, 2, 1e9, 1e9}, clock.fn());
  for (size_t i = 0; i < PublicAuditLimiter::kMaxTrackedCallers + 500; ++i) {
    EXPECT_TRUE(many.Allow("a" + std::to_string(i)));
  }
  // Still serving new addresses once it tracks as many as it keeps.
  EXPECT_TRUE(many.Allow("late"));

  PublicAuditLimiter shared({60, 10, 60, 10}, clock.fn());
  std::atomic<int> allowed{0};
  std::latch go(24);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 24; ++i) {
    callers.emplace_back([&] {
      go.arrive_and_wait();
      if (shared.Allow("10.9.9.9")) ++allowed;
    });
  }
  callers.clear();
  EXPECT_EQ(allowed.load(), 10);
}

}  // namespace
}  // namespace orvane::apiserver::handler::audit_public_limit_test
