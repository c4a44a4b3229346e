/*
 * Reads the rate settings from the environment and keeps the token buckets that decide on each
 * record. Allow refills the total first, then finds or creates the caller's bucket, and takes a
 * token from both only when each holds at least one. After construction the buckets change only
 * under the mutex, which Allow holds while Refill and MakeRoom run.
 */
#include "internal/apiserver/handler/audit_public_limit.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace orvane::apiserver::handler {

PublicAuditLimits PublicAuditLimitsFromEnv() {
  PublicAuditLimits limits;
  auto read = [](const char* name, double& field) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    int64_t n = 0;
    const char* end = text + std::strlen(text);
    const auto [at, ec] = std::from_chars(text, end, n);
    // The whole text must parse: "90" is taken, while "90s", "1.5", "0", an empty value or one too
    // large for int64_t keeps the default.
    if (ec == std::errc() && at == end && n > 0) field = static_cast<double>(n);
  };
  read("ORVANE_AUDIT_PUBLIC_RECORDS_PER_MINUTE", limits.perCallerPerMinute);
  read("ORVANE_AUDIT_PUBLIC_BURST", limits.perCallerBurst);
  read("ORVANE_AUDIT_PUBLIC_TOTAL_RECORDS_PER_MINUTE", limits.totalPerMinute);
  read("ORVANE_AUDIT_PUBLIC_TOTAL_BURST", limits.totalBurst);
  return limits;
}

PublicAuditLimiter::PublicAuditLimiter(PublicAuditLimits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {
  total_.tokens = limits_.totalBurst;
  total_.at = now_();
}

void PublicAuditLimiter::Refill(Bucket& b, Clock::time_point t, double per_minute, double burst) {
  // Allow reads the clock before it takes the lock, so t can be older than b.at; without this test
  // a late thread would lose tokens and turn the bucket's time back.
  if (t > b.at) {
    // Fractions are kept: at 60 a minute, 500 ms add half a token, so frequent calls lose no
    // refill.
    const double minutes = std::chrono::duration<double, std::ratio<60>>(t - b.at).count();
    b.tokens = std::min(burst, b.tokens + minutes * per_minute);
    b.at = t;
  }
}

void PublicAuditLimiter::MakeRoom(Clock::time_point t) {
  for (auto it = callers_.begin(); it != callers_.end();) {
    Refill(it->second, t, limits_.perCallerPerMinute, limits_.perCallerBurst);
    it = it->second.tokens >= limits_.perCallerBurst ? callers_.erase(it) : std::next(it);
  }
  // Every one of them busy: one is forgotten. Its caller gets a fresh
  // bucket at most, still held to the total.
  if (callers_.size() >= kMaxTrackedCallers) callers_.erase(callers_.begin());
}

bool PublicAuditLimiter::Allow(std::string_view caller) {
  const Clock::time_point t = now_();
  std::lock_guard lock(mu_);
  Refill(total_, t, limits_.totalPerMinute, limits_.totalBurst);
  if (total_.tokens < 1) return false;
  auto it = callers_.find(std::string(caller));
  if (it == callers_.end()) {
    if (callers_.size() >= kMaxTrackedCallers) MakeRoom(t);
    it = callers_.emplace(std::string(caller), Bucket{limits_.perCallerBurst, t}).first;
  }
  Refill(it->second, t, limits_.perCallerPerMinute, limits_.perCallerBurst);
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  total_.tokens -= 1;
  return true;
}

}  // namespace orvane::apiserver::handler
