// nlohmann::json conversions of Quantity: written as its canonical text,
// read from a JSON string or number. Kept out of quantity.h so that only
// code that needs JSON includes the JSON header.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "pkg/quantity/quantity.h"

namespace orvane::quantity {

// What from_json throws for a value that is not a quantity; what() is the
// same text FromJSON returns.
class JsonValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A JSON string or number as a quantity; null gives zero without format.
// A float is read from the text the JSON library writes for it.
inline Result<Quantity> FromJSON(const nlohmann::json& j) {
  std::string raw;
  if (j.is_string()) {
    raw = "\"" + j.get<std::string>() + "\"";
  } else if (j.is_number() || j.is_null()) {
    raw = j.dump();
  } else {
    return Fail(std::string("a quantity must be a JSON string or number, not ") + j.type_name());
  }
  Quantity q;
  if (auto r = q.UnmarshalJSON(raw); !r) return std::unexpected(r.error());
  return q;
}

inline void to_json(nlohmann::json& j, const Quantity& q) { j = q.String(); }
inline void from_json(const nlohmann::json& j, Quantity& q) {
  auto parsed = FromJSON(j);
  if (!parsed) throw JsonValueError(parsed.error().text());
  q = *parsed;
}

}  // namespace orvane::quantity
