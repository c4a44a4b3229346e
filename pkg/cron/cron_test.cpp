// Cron schedules: what the five fields and the named forms accept and the
// activations they give; the scheduler runs jobs and Stop waits for runs.
#include "pkg/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>

namespace orvane::cron::cron_test {
namespace {

using namespace std::chrono_literals;

// Schedules are read in the process's local zone while At builds UTC instants, so the two agree
// only because the suite pins the zone to UTC before its first test.
class CronTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // tzset makes the C library take up the changed TZ; without the pin, the wanted times would
    // depend on the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // timegm reads the fields as UTC. tm_year counts from 1900 and tm_mon from 0, so At(2026, 3, 1,
  // 3, 30) stores 126 and 2.
  static Clock::time_point At(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return Clock::from_time_t(timegm(&tm));
  }
};

TEST_F(CronTest, NextActivations) {
  struct Case {
    const char* spec;
    Clock::time_point from, want;
  };
  // In the "5-10/5 1 * jan-feb *" row the minutes are 5 and 10 of hour 1, so from 01:06 the next
  // activation is 01:10 on the same day. The 30 February row expects max(), the sign that nothing
  // was found.
  const Case cases[] = {
      {"30 3 * * *", At(2026, 3, 1, 3, 30), At(2026, 3, 2, 3, 30)},  // strictly after
      {"30 3 * * *", At(2026, 3, 1, 3, 29, 59), At(2026, 3, 1, 3, 30)},
      {"*/15 * * * *", At(2026, 3, 1, 10, 1), At(2026, 3, 1, 10, 15)},
      {"0 0 1 1 *", At(2026, 6, 1, 0, 0), At(2027, 1, 1, 0, 0)},
      {"0 12 * * MON", At(2026, 12, 16, 0, 0), At(2026, 12, 21, 12, 0)},  // 16 Dec 2026 is a Wednesday
      // Both day fields restricted: either matches (the 17th, or a Monday).
      {"0 0 17 * 1", At(2026, 12, 16, 0, 0), At(2026, 12, 17, 0, 0)},
      {"0 0 20 * 1", At(2026, 12, 16, 0, 0), At(2026, 12, 20, 0, 0)},
      {"0 0 29 2 *", At(2026, 3, 1, 0, 0), At(2028, 2, 29, 0, 0)},
      {"0 0 30 2 *", At(2026, 3, 1, 0, 0), Clock::time_point::max()},
      {"5-10/5 1 * jan-feb *", At(2026, 1, 1, 1, 6), At(2026, 1, 1, 1, 10)},
      {"@hourly", At(2026, 3, 1, 10, 0, 1), At(2026, 3, 1, 11, 0)},
      {"@every 90s", At(2026, 3, 1, 10, 0, 0), At(2026, 3, 1, 10, 1, 30)},
      {"@every 100ms", At(2026, 3, 1, 10, 0, 0), At(2026, 3, 1, 10, 0, 1)},  // at least a second
  };
  for (const auto& c : cases) {
    auto s = Parse(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().text();
    auto next = (*s)->Next(c.from);
    EXPECT_EQ(next, c.want) << c.spec << " from " << Clock::to_time_t(c.from) << " gave " << Clock::to_time_t(next);
  }
}

// Reasons are matched as substrings, so the rest of a message may change without breaking a row.
TEST_F(CronTest, BadSpecificationsAreRefusedWithTheirReason) {
  struct Case {
    const char* spec;
    const char* reason;
  };
  // Week days run from 0 to 6, so 7 is refused rather than taken as another Sunday. A bare
  // "@every" counts as an unknown descriptor, while "@every 10" gets as far as the duration and
  // fails there.
  const Case cases[] = {
      {"", "empty spec"},
      {"   ", "empty spec"},
      {"* * *", "expected exactly 5 fields, found 3"},
      {"* * * * * *", "expected exactly 5 fields, found 6"},
      {"x * * * *", "failed to parse int from x"},
      {"60 * * * *", "above maximum (59)"},
      {"* 24 * * *", "above maximum (23)"},
      {"* * 0 * *", "below minimum (1)"},
      {"* * * 13 *", "above maximum (12)"},
      {"* * * * 7", "above maximum (6)"},
      {"5-1 * * * *", "beyond end of range"},
      {"*/0 * * * *", "step of range should be a positive number"},
      {"1/2/3 * * * *", "too many slashes"},
      {"-1 * * * *", "failed to parse int"},
      {"@often", "unrecognized descriptor"},
      {"@every", "unrecognized descriptor"},
      {"@every soon", "failed to parse duration"},
      {"@every 10", "missing unit"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.spec);
    ASSERT_FALSE(s) << "'" << c.spec << "' was accepted";
    EXPECT_NE(s.error().text().find(c.reason), std::string::npos) << c.spec << ": " << s.error().text();
  }
}

TEST_F(CronTest, DurationsInGoForm) {
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  EXPECT_EQ(*ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(*ParseDuration("250ms"), 250ms);
  // Zero is the one number here that needs no unit.
  EXPECT_EQ(*ParseDuration("0"), 0ns);
  EXPECT_FALSE(ParseDuration("5d"));
  EXPECT_FALSE(ParseDuration("1..5s"));
}

TEST_F(CronTest, SchedulerRunsJobsAndStopWaitsForARunningOne) {
  Scheduler sched;
  std::atomic<int> runs{0};
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  sched.Add(*Parse("@every 1s"), [&] {
    // Only the first run signals and blocks. A later run must skip this branch, because setting a
    // promise twice throws.
    if (runs.fetch_add(1) == 0) {
      started.set_value();
      released.wait();
      finished = true;
    }
  });
  sched.Start();
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  // Stop must not return while the first run is still under way.
  auto stopping = std::async(std::launch::async, [&] { sched.Stop(); });
  // A timeout is the wanted outcome: Stop is still held by the run waiting on `released`.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  // Returns once Stop has returned, so `finished` must be true by then.
  stopping.get();
  EXPECT_TRUE(finished);
  const int after_stop = runs.load();
  sched.Stop();  // idempotent
  EXPECT_EQ(runs.load(), after_stop);
}

TEST_F(CronTest, AJobStillRunningSkipsItsNextActivations) {
  Scheduler sched;
  std::atomic<int> runs{0};
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  std::promise<void> release;
  // A shared future can be waited on by several runs at once, so overlapping runs, if there were
  // any, would all stay active and be counted.
  auto released = release.get_future().share();
  sched.Add(*Parse("@every 1s"), [&] {
    runs.fetch_add(1);
    // fetch_add returns the old count, so the added 1 is this run itself.
    const int now_active = active.fetch_add(1) + 1;
    int seen = most_active.load();
    // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends once
    // the stored value is at least now_active.
    while (seen < now_active && !most_active.compare_exchange_weak(seen, now_active)) {
    }
    released.wait();
    active.fetch_sub(1);
  });
  sched.Start();
  // Two more activations fall due while the first run holds.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(runs.load(), 1);
  // Must come before Stop, which would otherwise wait forever for the held run.
  release.set_value();
  sched.Stop();
  EXPECT_EQ(most_active.load(), 1);
}

}  // namespace
}  // namespace orvane::cron::cron_test
