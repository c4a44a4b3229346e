/*
 * Runs an operation again after errors the caller deems retriable, sleeping for an exponentially
 * growing, optionally randomised time between attempts.
 */
#include "pkg/kube/retry.h"

#include <random>

#include "pkg/kube/rate_limiter.h"
#include "pkg/kube/status_error.h"

namespace orvane::kube {

std::chrono::nanoseconds BackoffDelay(const Backoff& b, int attempt) {
  double d = static_cast<double>(b.duration.count());
  for (int i = 0; i < attempt; ++i) d *= b.factor;
  // With 10 ms, factor 2 and a 30 ms cap, attempt 5 gives 320 ms, cut to 30 ms.
  if (b.cap.count() > 0 && d > static_cast<double>(b.cap.count())) d = static_cast<double>(b.cap.count());
  if (b.jitter > 0) {
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    d += d * b.jitter * dist(rng);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

Result<void> OnError(const Backoff& backoff, const std::function<bool(const Error&)>& retriable,
                     const std::function<Result<void>()>& fn, const Context& ctx) {
  int steps = backoff.steps < 1 ? 1 : backoff.steps;
  Result<void> last;
  for (int attempt = 0; attempt < steps; ++attempt) {
    if (attempt > 0) {
      auto until = std::chrono::steady_clock::now() + BackoffDelay(backoff, attempt - 1);
      // If the context ends the sleep, the caller gets the error of the last attempt, not a
      // context error.
      if (!RealClock()->SleepUntil(until, ctx)) return last;
    }
    last = fn();
    if (last || !retriable(last.error())) return last;
  }
  return last;
}

Result<void> RetryOnConflict(const Backoff& backoff, const std::function<Result<void>()>& fn, const Context& ctx) {
  return OnError(backoff, [](const Error& e) { return IsConflict(e); }, fn, ctx);
}

}  // namespace orvane::kube
