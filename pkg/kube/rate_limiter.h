// Client-side rate limiting: a token bucket that refills at `qps` tokens a
// second and holds at most `burst`. One bucket is shared (shared_ptr) by
// every client built from one connection setting, so the limit holds for all
// of them together. The clock is injectable so tests can count waits.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::kube {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Sleeps until `t`; false when ctx ended first.
  virtual bool SleepUntil(time_point t, const Context& ctx) = 0;
};

std::shared_ptr<Clock> RealClock();

// A clock that only moves when someone sleeps on it: SleepUntil jumps to the
// target at once. Thread-safe; counts the sleeps.
class FakeClock : public Clock {
 public:
  time_point Now() override;
  bool SleepUntil(time_point t, const Context& ctx) override;
  void Advance(std::chrono::nanoseconds d);
  int sleeps() const;
  std::chrono::nanoseconds Elapsed() const;  // since construction

 private:
  mutable std::mutex mu_;
  time_point start_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  time_point now_ = start_;
  int sleeps_ = 0;
};

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Blocks until a token is available or ctx ends (then its error, or a
  // "would exceed context deadline" error when the wait cannot finish in time).
  virtual Result<void> Wait(const Context& ctx) = 0;
  // Takes a token if one is available now.
  virtual bool TryAccept() = 0;
  virtual double QPS() const = 0;
};

class TokenBucket : public RateLimiter {
 public:
  TokenBucket(double qps, int burst, std::shared_ptr<Clock> clock = RealClock());
  Result<void> Wait(const Context& ctx) override;
  bool TryAccept() override;
  double QPS() const override { return qps_; }
  int Burst() const { return burst_; }

 private:
  void Advance(Clock::time_point now);

  const double qps_;
  const int burst_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

std::shared_ptr<RateLimiter> NewTokenBucketRateLimiter(double qps, int burst,
                                                       std::shared_ptr<Clock> clock = RealClock());

}  // namespace orvane::kube
