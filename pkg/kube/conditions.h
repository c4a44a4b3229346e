// Standard status conditions (type, status, observedGeneration,
// lastTransitionTime, reason, message), kept one per type in a JSON array.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::kube {

struct Condition {
  std::string type;
  std::string status;  // "True", "False", "Unknown"
  int64_t observed_generation = 0;
  std::string last_transition_time;  // RFC 3339; empty: now
  std::string reason;
  std::string message;
};

// RFC 3339 in UTC with second precision ("2024-05-01T10:00:00Z").
std::string FormatTime(std::chrono::system_clock::time_point t);

// Sets `c` in `conditions` (an array, or null for none yet): replaces status,
// reason, message and observedGeneration of the entry of the same type, or
// appends one. lastTransitionTime changes only for a new entry or a changed
// status. Returns true when anything changed.
bool SetStatusCondition(nlohmann::json& conditions, const Condition& c);

// The entry of `type`, or null.
const nlohmann::json* FindStatusCondition(const nlohmann::json& conditions, const std::string& type);

}  // namespace orvane::kube
