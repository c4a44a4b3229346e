// nlohmann::json conversions of Time and Permission, for records written to
// or read from JSON documents. Kept apart from time.h and permission.h so
// that only code that needs JSON pays for the JSON header.
//
//   nlohmann::json j = record.created_at;   // 1589965560800
//   auto t = types::TimeFromJSON(j);        // Result<Time>
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "internal/infra/types/permission.h"
#include "internal/infra/types/time.h"

namespace orvane::types {

// What from_json throws for a value that is not a Time; what() is the same
// text TimeFromJSON returns.
class JsonValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A JSON value as a Time: an integer of milliseconds; anything else (a
// string, a fraction, null) is refused with the integer parser's error.
// A float is shown in that error as the JSON library writes it.
inline Result<Time> TimeFromJSON(const nlohmann::json& j) {
  std::string raw;
  if (j.is_number_unsigned()) {
    raw = std::to_string(j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    raw = std::to_string(j.get<int64_t>());
  } else {
    raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  Time t;
  if (auto r = t.UnmarshalJSON(raw); !r) return std::unexpected(r.error());
  return t;
}

inline void to_json(nlohmann::json& j, const Time& t) { j = t.UnixMS(); }
inline void from_json(const nlohmann::json& j, Time& t) {
  auto parsed = TimeFromJSON(j);
  if (!parsed) throw JsonValueError(parsed.error().text());
  t = *parsed;
}

inline void to_json(nlohmann::json& j, const Permission& p) { j = p.String(); }
inline void from_json(const nlohmann::json& j, Permission& p) { p = Permission(j.get<std::string>()); }

}  // namespace orvane::types
