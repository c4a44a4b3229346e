// Cron schedules and a scheduler that runs jobs on them.
//
// A schedule is five fields (minute, hour, day of month, month, day of
// week) read in the process's local time zone, or one of the named forms
// "@yearly" ("@annually"), "@monthly", "@weekly", "@daily" ("@midnight"),
// "@hourly" and "@every <duration>" ("@every 1h30m", "@every 10s").
//
// A field is "*" (or "?"), a number, a range "a-b", a step "*/n", "a-b/n"
// or "a/n" (from a to the end), or a comma-separated list of those; months
// and week days also take their English three-letter names. When both the
// day of month and the day of week are restricted, a day matching either
// one matches (the classic cron rule).
//
//   auto s = cron::Parse("30 3 * * *");
//   cron::Scheduler sched;
//   sched.Add(*s, [] { CleanUp(); });
//   sched.Start();   // each run on a thread of its own
//   ...
//   sched.Stop();    // no new runs; waits for the running ones
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::cron {

using Clock = std::chrono::system_clock;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `t`; Clock::time_point::max() when
  // there is none within the next five years (say, "0 0 30 2 *").
  virtual Clock::time_point Next(Clock::time_point t) const = 0;
};

// Errors name the field and what was wrong: "empty spec", "expected exactly
// 5 fields, found 3: ...", "failed to parse int from x: ...", "end of range
// (70) above maximum (59): 1-70", "unrecognized descriptor: @often", ...
Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec);

// Go's duration form: a sequence of decimal numbers with units "ns", "us",
// "ms", "s", "m", "h" ("1h30m", "1.5s").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; may be called before or after Start.
  void Add(std::shared_ptr<const Schedule> schedule, std::function<void()> job);
  // Starts the timer thread (once).
  void Start();
  // No run starts after this returns; waits for the runs under way. Idempotent.
  void Stop();

 private:
  struct Entry {
    std::shared_ptr<const Schedule> schedule;
    std::function<void()> job;
    Clock::time_point next;
    // The done flag of the entry's latest run: a run still under way when
    // the next activation comes makes the scheduler skip that activation,
    // so one job never runs twice at once.
    std::shared_ptr<std::atomic<bool>> last_done;
  };
  void Loop(std::stop_token stop);
  void Reap(bool all);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Entry> entries_;
  bool started_ = false;
  bool stopped_ = false;
  // Runs under way or ended but not yet joined; each sets its flag when done.
  struct Run {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::list<Run> runs_;
  std::jthread timer_;
};

}  // namespace orvane::cron
