// Which identity-server events are looked at all: one that carries a time
// must lie within the window around now (a captured body cannot be posted
// again later), and one that carries an id must not have been seen before
// (nor posted twice within the window). Events without a time or an id
// pass that part of the check: the listener's message leaves both
// optional. What an event asks for is confirmed with the identity server
// in any case (keycloak_event_confirmation.h); this check only keeps old
// and repeated bodies from being acted on at all.
//
// The ids seen are kept for twice the window (an event time lies at most
// one window from its arrival, and a repeat later than one window after
// its time is refused by the time), and never more than `remembered` of
// them: when more arrive, the oldest are forgotten first.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace orvane::apiserver::handler {

// The setting of the window (whole seconds, at least 1).
inline constexpr char kEventMaxAgeEnv[] = "ORVANE_KEYCLOAK_EVENT_MAX_AGE_SECONDS";
inline constexpr std::chrono::seconds kDefaultEventMaxAge{300};

struct EventIntakeOptions {
  std::chrono::seconds maxAge = kDefaultEventMaxAge;
  size_t remembered = 100000;
  // Milliseconds since the epoch; the system clock when empty.
  std::function<int64_t()> nowMs;

  int64_t Now() const;
};

// The window from the environment (`lookup` reads a variable; the process
// environment when empty): the default when unset; a value that is no
// whole number of seconds from 1 up is logged and the default used.
using EventEnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::chrono::seconds EventMaxAgeFromEnvironment(const EventEnvLookup& lookup = {});

class EventAdmission {
 public:
  explicit EventAdmission(EventIntakeOptions options);

  // Why the event is not looked at, or nothing; an admitted id is kept.
  // `timeMs` 0 and an empty `id` mean the event carries none.
  std::optional<std::string> Admit(std::string_view id, int64_t timeMs);

 private:
  void forget(int64_t nowMs);

  EventIntakeOptions options_;
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<int64_t, std::string>> order_;  // (kept until, id), in arrival order
};

}  // namespace orvane::apiserver::handler
