// Background retries of change triggers that failed.
//
// The services answer their callers whether a trigger landed or not, so a
// trigger that failed would leave its change out of the mirrors (a revoked
// right staying in force) until something else woke the reconciler. Each
// failed trigger is therefore retried here until it lands: first after
// `firstWait`, then with the wait doubled each time up to `maxWait`, every
// failure logged. One retry is kept per target (a folder, a workspace, a
// member); a newer failure of the same target replaces the parameters of
// the retry waiting (the newest alias, or a deletion after a change), and a
// trigger of the target that began after the failure and landed makes the
// retry unnecessary. Stop (or destruction) ends the retries: an attempt in
// progress has its context cancelled, and retries still waiting are dropped
// with a warning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::repository {

struct TriggerRetryOptions {
  std::chrono::milliseconds firstWait{500};
  std::chrono::milliseconds maxWait{30'000};
  std::chrono::milliseconds attemptTimeout{10'000};  // of each attempt's context
};

class TriggerRetrier {
 public:
  using Clock = std::chrono::steady_clock;
  using Attempt = std::function<Result<void>(const Context&)>;
  using Options = TriggerRetryOptions;

  explicit TriggerRetrier(Options options = {}) : options_(options) {}
  ~TriggerRetrier();  // Stop()
  TriggerRetrier(const TriggerRetrier&) = delete;
  TriggerRetrier& operator=(const TriggerRetrier&) = delete;

  // Retries `attempt` under `target` until it succeeds. The task that runs
  // the retries starts with the first one scheduled.
  void Schedule(const std::string& target, Attempt attempt);
  // A trigger of `target` that began at `began` has landed.
  void Landed(const std::string& target, Clock::time_point began);
  // Ends the retries and waits for the task. Schedule does nothing after.
  void Stop();

  // Retries waiting or running now.
  std::size_t Pending() const;

 private:
  struct entry {
    Attempt attempt;
    Clock::time_point failedAt;  // the latest failure this retry stands for
    Clock::time_point due;
    std::chrono::milliseconds wait{0};
    int failures = 1;
    uint64_t version = 0;  // changes when the parameters are replaced
  };

  void run(std::stop_token stop);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, entry> pending_;
  uint64_t versions_ = 0;
  uint64_t wakeups_ = 0;
  bool stopped_ = false;
  std::jthread worker_;  // last: stopped before the rest goes away
};

}  // namespace orvane::repository
