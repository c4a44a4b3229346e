// A fixed-interval retry loop.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::utils {

struct Backoff {
  int steps = 0;                        // number of attempts
  std::chrono::nanoseconds duration{0};  // pause between attempts
};

// 3 attempts, 10 milliseconds apart.
inline constexpr Backoff kDefaultRetry{3, std::chrono::milliseconds(10)};

using RetryFunc = std::function<Result<void>()>;
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// Calls `fn` up to `backoff.steps` times. After each call `retriable` sees
// its result; false ends the loop with that result. Otherwise each of
// `retry_before` runs in order (the first failure ends the loop with that
// error), and when attempts remain the loop sleeps `duration`. When the
// attempts are used up the last error is returned; with no attempts at all,
// `fn` is never called and the result is success.
Result<void> Retry(Backoff backoff, const std::function<bool(const Result<void>&)>& retriable, const RetryFunc& fn,
                   const std::vector<RetryFunc>& retry_before = {}, const Sleeper& sleep = {});

}  // namespace orvane::utils
