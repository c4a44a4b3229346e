/*
 * Limits the request rate with a token bucket over a replaceable clock. Wait takes its token
 * first, letting the count go below zero, then sleeps until refill has covered the debt; TryAccept
 * does not sleep. Refill is worked out from elapsed time on each call, so no background thread is
 * needed. The bucket's mutex guards the count and the last refill time and is released before
 * sleeping, so other callers can reserve meanwhile.
 */
#include "pkg/kube/rate_limiter.h"

#include <algorithm>
#include <condition_variable>

namespace orvane::kube {

namespace {

class SteadyClock : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(time_point t, const Context& ctx) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    auto stop = ctx.stop_token();
    auto until = t;
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    // The predicate is constantly false, so a spurious wakeup goes back to waiting; a stop request
    // or the time limit ends it.
    cv.wait_until(lock, stop, until, [] { return false; });
    return !ctx.Done() && std::chrono::steady_clock::now() >= t;
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

Clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(time_point t, const Context& ctx) {
  if (ctx.Done()) return false;
  std::lock_guard lock(mu_);
  ++sleeps_;
  if (t > now_) now_ = t;
  return true;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

int FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::chrono::nanoseconds FakeClock::Elapsed() const {
  std::lock_guard lock(mu_);
  return now_ - start_;
}

// A burst below 1 is raised to 1, since a smaller bucket could not hold the whole token TryAccept
// asks for. The bucket starts full.
TokenBucket::TokenBucket(double qps, int burst, std::shared_ptr<Clock> clock)
    : qps_(qps), burst_(std::max(burst, 1)), clock_(std::move(clock)), tokens_(burst_), last_(clock_->Now()) {}

void TokenBucket::Advance(Clock::time_point now) {
  // Without forward movement nothing is credited, which keeps last_ from going back and a span
  // from counting twice.
  if (now <= last_) return;
  double secs = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min<double>(burst_, tokens_ + secs * qps_);
  last_ = now;
}

bool TokenBucket::TryAccept() {
  std::lock_guard lock(mu_);
  Advance(clock_->Now());
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

Result<void> TokenBucket::Wait(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  Clock::time_point ready;
  {
    // Reserve a token now (the count may go negative) and sleep until it is
    // ours; waiters are served in the order they reserved.
    std::lock_guard lock(mu_);
    auto now = clock_->Now();
    Advance(now);
    tokens_ -= 1;
    if (tokens_ >= 0) return Ok();
    // At 500 tokens a second, a count of -1 means a wait of 1 / 500 s = 2 ms, and -3 means 6 ms.
    auto wait = std::chrono::duration<double>(-tokens_ / qps_);
    ready = now + std::chrono::duration_cast<Clock::time_point::duration>(wait);
    // Context deadlines run on real time, so they are compared with ready on the real clock alone.
    // The token goes back because this caller gives up.
    if (auto dl = ctx.Deadline(); dl && clock_ == RealClock() && *dl < ready) {
      tokens_ += 1;
      return Fail("rate: Wait(n=1) would exceed context deadline");
    }
  }
  if (!clock_->SleepUntil(ready, ctx)) {
    std::lock_guard lock(mu_);
    tokens_ += 1;  // give the reservation back
    return Fail(ctx.Done() ? ctx.Err() : Error("rate: wait interrupted"));
  }
  return Ok();
}

std::shared_ptr<RateLimiter> NewTokenBucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock) {
  return std::make_shared<TokenBucket>(qps, burst, std::move(clock));
}

}  // namespace orvane::kube
