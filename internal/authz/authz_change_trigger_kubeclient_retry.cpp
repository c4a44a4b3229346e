/*
 * Keeps one entry per target and runs the entries again on a single background thread, which the
 * first Schedule starts. The thread takes the entry that is due soonest, copies it and runs it
 * with the mutex released, so Schedule may replace and Landed may erase that entry meanwhile.
 * Afterwards it compares version numbers to see whether the result still speaks for the entry in
 * the map. The destructor goes through Stop, because the thread uses the members.
 */
#include "internal/authz/authz_change_trigger_kubeclient_retry.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "internal/infra/log/log.h"

namespace orvane::repository {

TriggerRetrier::~TriggerRetrier() { Stop(); }

void TriggerRetrier::Schedule(const std::string& target, Attempt attempt) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  const auto now = Clock::now();
  auto [it, added] = pending_.try_emplace(target);
  entry& e = it->second;
  e.attempt = std::move(attempt);
  e.failedAt = now;
  e.version = ++versions_;
  // A known target keeps its due time as well, so a target that fails again and again cannot push
  // its own retry back.
  if (added) {
    e.wait = options_.firstWait;
    e.due = now + e.wait;
  } else {
    ++e.failures;  // the back-off reached so far is kept
  }
  log::Infow("change trigger failed, retrying in the background", "trigger", target, "retryIn",
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(e.due - now).count()) + "ms");
  if (!worker_.joinable()) {
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ++wakeups_;
  cv_.notify_all();
}

void TriggerRetrier::Landed(const std::string& target, Clock::time_point began) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(target);
  // A trigger that began before the failure may have been sent too early to cover it, so the entry
  // stays. After a failure at 100 ms, a trigger begun at 90 ms leaves the entry and one begun at
  // 100 ms removes it.
  if (it != pending_.end() && it->second.failedAt <= began) pending_.erase(it);
}

std::size_t TriggerRetrier::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void TriggerRetrier::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // The mutex is free here because run needs it to finish. With stopped_ already set, Schedule
  // cannot start another thread.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  std::lock_guard lock(mu_);
  if (!pending_.empty()) {
    log::Warnw("change trigger retries dropped at shutdown", "count", pending_.size());
    pending_.clear();
  }
}

void TriggerRetrier::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (pending_.empty()) {
      const uint64_t seen = wakeups_;
      cv_.wait(lock, stop, [&] { return wakeups_ != seen; });
      continue;
    }
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    if (Clock::now() < next->second.due) {
      const uint64_t seen = wakeups_;
      cv_.wait_until(lock, stop, next->second.due, [&] { return wakeups_ != seen; });
      continue;
    }
    const std::string target = next->first;
    const entry taken = next->second;
    lock.unlock();

    auto [ctx, cancel] = Context::Background().WithTimeout(options_.attemptTimeout).WithCancel();
    Result<void> r;
    {
      std::stop_callback onStop(stop, cancel);
      try {
        r = taken.attempt(ctx);
      } catch (const std::exception& e) {
        r = Fail(std::string("change trigger failed: ") + e.what());
      } catch (...) {
        r = Fail("change trigger failed");
      }
    }
    cancel();

    lock.lock();
    auto it = pending_.find(target);
    if (r) {
      log::Infow("change trigger landed on retry", "trigger", target, "failures", taken.failures);
      // Parameters replaced meanwhile stand for a newer failure: that one
      // still runs.
      if (it != pending_.end() && it->second.version == taken.version) pending_.erase(it);
      continue;
    }
    if (it == pending_.end()) continue;  // landed by another trigger meanwhile
    entry& e = it->second;
    // With the default options the waits are 500 ms, 1 s, 2 s, 4 s, 8 s, 16 s and then 30 s, not
    // 32 s.
    e.wait = std::min(options_.maxWait, e.wait * 2);
    e.due = Clock::now() + e.wait;
    // The failure of a replaced entry was already counted by Schedule.
    if (e.version == taken.version) ++e.failures;
    if (!stop.stop_requested()) {
      log::Warnw("change trigger retry failed", "trigger", target, "failures", e.failures, "retryIn",
                 std::to_string(e.wait.count()) + "ms", "detail", r.error());
    }
  }
}

}  // namespace orvane::repository
