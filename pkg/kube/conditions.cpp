/*
 * Keeps status conditions in a JSON array, looked up by their type. Updates edit the matching
 * entry in place, so fields not handled here survive, and the return value tells whether the array
 * differs from before.
 */
#include "pkg/kube/conditions.h"

#include <ctime>

namespace orvane::kube {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local `tm`, so concurrent calls do not share a static buffer.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The result points into `conditions` and is valid only until that array is changed or destroyed.
const nlohmann::json* FindStatusCondition(const nlohmann::json& conditions, const std::string& type) {
  if (!conditions.is_array()) return nullptr;
  for (const auto& c : conditions) {
    if (c.is_object() && c.value("type", "") == type) return &c;
  }
  return nullptr;
}

bool SetStatusCondition(nlohmann::json& conditions, const Condition& c) {
  // Null, or any other value that is not an array, is replaced by an empty array.
  if (!conditions.is_array()) conditions = nlohmann::json::array();
  std::string when = c.last_transition_time.empty() ? FormatTime(std::chrono::system_clock::now())
                                                    : c.last_transition_time;
  for (auto& e : conditions) {
    if (!e.is_object() || e.value("type", "") != c.type) continue;
    bool changed = false;
    // If Ready stays "True" and only the reason differs, the old time is kept, even when `c`
    // carries one, yet the result is true.
    if (e.value("status", "") != c.status) {
      e["status"] = c.status;
      e["lastTransitionTime"] = when;
      changed = true;
    }
    auto set = [&](const char* k, const nlohmann::json& v) {
      // A missing key counts as a change even when the new value is empty or 0.
      if (!e.contains(k) || e[k] != v) {
        e[k] = v;
        changed = true;
      }
    };
    set("reason", c.reason);
    set("message", c.message);
    set("observedGeneration", c.observed_generation);
    return changed;
  }
  conditions.push_back({{"type", c.type},
                        {"status", c.status},
                        {"observedGeneration", c.observed_generation},
                        {"lastTransitionTime", when},
                        {"reason", c.reason},
                        {"message", c.message}});
  return true;
}

}  // namespace orvane::kube
