/*
 * Filters incoming events by age and by repeated id, and reads the age window from the
 * environment. Admit checks the time without the lock, then under the mutex drops expired ids,
 * looks the id up and records it. The set answers lookups while the deque holds the same ids with
 * their expiry, so both must change together.
 */
#include "internal/apiserver/handler/keycloak_event_admission.h"

#include <cstdlib>

#include "internal/infra/log/log.h"

namespace orvane::apiserver::handler {

int64_t EventIntakeOptions::Now() const {
  if (nowMs) return nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::seconds EventMaxAgeFromEnvironment(const EventEnvLookup& lookup) {
  std::optional<std::string> text;
  if (lookup) {
    text = lookup(kEventMaxAgeEnv);
  } else if (const char* v = std::getenv(kEventMaxAgeEnv)) {
    text = v;
  }
  if (!text) return kDefaultEventMaxAge;
  // At most a day in seconds' digits: no overflow, and a window longer than
  // that keeps a captured body usable for too long to be meant.
  bool digits = !text->empty() && text->size() <= 6;
  for (char c : *text) digits = digits && c >= '0' && c <= '9';
  // Malformed text becomes 0, so the range test below refuses it along with a literal "0".
  const long n = digits ? std::strtol(text->c_str(), nullptr, 10) : 0;
  if (n < 1 || n > 86400) {
    log::Warnw("ignoring a malformed setting: not a number of seconds from 1 to 86400", "name", kEventMaxAgeEnv,
               "value", *text);
    return kDefaultEventMaxAge;
  }
  return std::chrono::seconds(n);
}

EventAdmission::EventAdmission(EventIntakeOptions options) : options_(std::move(options)) {
  if (options_.maxAge.count() < 1) options_.maxAge = kDefaultEventMaxAge;
  // With 0, the second forget in Admit would drop the id just recorded.
  if (options_.remembered < 1) options_.remembered = 1;
}

// The caller must hold mu_.
void EventAdmission::forget(int64_t nowMs) {
  while (!order_.empty() && (order_.front().first <= nowMs || order_.size() > options_.remembered)) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
}

std::optional<std::string> EventAdmission::Admit(std::string_view id, int64_t timeMs) {
  const int64_t now = options_.Now();
  const int64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(options_.maxAge).count();
  if (timeMs != 0) {
    if (timeMs < now - window) return "the event is older than the intake's window";
    if (timeMs > now + window) return "the event's time lies ahead of the intake's window";
  }
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  // Expired ids go before the lookup, or they would still count as seen.
  forget(now);
  std::string key(id);
  if (seen_.contains(key)) return "the event's id was seen before";
  seen_.insert(key);
  // With a 300 s window, an id admitted at 0 is kept until 600000 ms. The key is moved here, so
  // the set must take its copy first.
  order_.emplace_back(now + 2 * window, std::move(key));
  forget(now);
  return std::nullopt;
}

}  // namespace orvane::apiserver::handler
