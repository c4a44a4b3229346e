// How fast callers without a verified identity may add audit records (the
// identity server's pages through the external-audit route): a token bucket
// per client address and one for all of them together, so that one caller,
// or many addresses at once, cannot fill the audit client's queue and crowd
// out the records of everyone else. The buckets of at most kMaxTrackedCallers
// addresses are kept; a full bucket is the same as none and goes first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::apiserver::handler {

struct PublicAuditLimits {
  double perCallerPerMinute = 120;
  double perCallerBurst = 60;
  double totalPerMinute = 3000;
  double totalBurst = 600;
};

// The limits of the deployment: each from its environment setting when that
// holds a positive whole number, else the default above.
//   ORVANE_AUDIT_PUBLIC_RECORDS_PER_MINUTE        per client address
//   ORVANE_AUDIT_PUBLIC_BURST                     per client address at once
//   ORVANE_AUDIT_PUBLIC_TOTAL_RECORDS_PER_MINUTE  all such callers
//   ORVANE_AUDIT_PUBLIC_TOTAL_BURST               all such callers at once
PublicAuditLimits PublicAuditLimitsFromEnv();

class PublicAuditLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxTrackedCallers = 10000;

  explicit PublicAuditLimiter(PublicAuditLimits limits, std::function<Clock::time_point()> now = Clock::now);

  // True when `caller` may add one record now: it then takes one token of
  // its bucket and one of the total. A refusal takes none.
  bool Allow(std::string_view caller);

  const PublicAuditLimits& limits() const { return limits_; }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  // Refills `b` to `t` at `per_minute`, up to `burst`.
  static void Refill(Bucket& b, Clock::time_point t, double per_minute, double burst);
  void MakeRoom(Clock::time_point t);

  const PublicAuditLimits limits_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> callers_;
  Bucket total_;
};

}  // namespace orvane::apiserver::handler
