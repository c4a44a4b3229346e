/*
 * Repeats a call with a fixed pause until its result is not retriable, a step between attempts
 * fails or the attempts run out.
 */
#include "internal/infra/utils/retry.h"

#include <thread>

namespace orvane::utils {

Result<void> Retry(Backoff backoff, const std::function<bool(const Result<void>&)>& retriable, const RetryFunc& fn,
                   const std::vector<RetryFunc>& retry_before, const Sleeper& sleep) {
  Result<void> last = Ok();
  while (backoff.steps > 0) {
    Result<void> r = fn();
    // Successes are passed in too, so the predicate must return false for them or the loop goes
    // on.
    if (!retriable(r)) return r;
    for (const auto& before : retry_before) {
      if (auto e = before(); !e) return e;
    }
    --backoff.steps;
    // The count is already lowered here, so no pause follows the last attempt, though retry_before
    // has run after it.
    if (backoff.steps > 0) {
      if (sleep) sleep(backoff.duration);
      else std::this_thread::sleep_for(backoff.duration);
    }
    last = std::move(r);
  }
  return last;
}

}  // namespace orvane::utils
