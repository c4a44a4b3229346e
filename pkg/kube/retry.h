// Retrying an operation that fails with an update conflict (or any error a
// predicate accepts), with a bounded exponential back-off.
#pragma once

#include <chrono>
#include <functional>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::kube {

struct Backoff {
  std::chrono::nanoseconds duration{0};  // first wait
  double factor = 1.0;                   // each wait is the previous one times this
  double jitter = 0;                     // each wait is lengthened at random by up to this fraction
  int steps = 1;                         // attempts in all
  std::chrono::nanoseconds cap{0};       // upper bound of a wait; 0: none
};

// 5 attempts, 10 ms apart, up to 10 % random extra per wait.
inline constexpr Backoff kDefaultRetry{std::chrono::milliseconds(10), 1.0, 0.1, 5, {}};
// 4 attempts, waits of 10, 50 and 250 ms, up to 10 % random extra per wait.
inline constexpr Backoff kDefaultBackoff{std::chrono::milliseconds(10), 5.0, 0.1, 4, {}};

// The wait before attempt `attempt` + 1 (0-based), jitter included.
std::chrono::nanoseconds BackoffDelay(const Backoff& b, int attempt);

// Runs `fn` until it succeeds, fails with an error `retriable` rejects, or
// the attempts run out; returns the last error. Waits end early when ctx ends.
Result<void> OnError(const Backoff& backoff, const std::function<bool(const Error&)>& retriable,
                     const std::function<Result<void>()>& fn, const Context& ctx = Context::Background());

// OnError retrying update conflicts only.
Result<void> RetryOnConflict(const Backoff& backoff, const std::function<Result<void>()>& fn,
                             const Context& ctx = Context::Background());

}  // namespace orvane::kube
