// StructToMap: a record as a map from each top-level field's declared name
// (not its JSON name) to its value, as webhook events carry records.
//
// C++ has no reflection, so a record lists its fields itself:
//
//   struct User {
//     std::string Id; std::string Name;
//     template <class V> void VisitFields(V&& v) const { v("Id", Id); v("Name", Name); }
//   };
//
// Each value is converted with nlohmann::json (give a field type a to_json
// when it has no standard conversion).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::utils {

template <class T>
concept FieldVisitable = requires(const T& t) { t.VisitFields([](std::string_view, const auto&) {}); };

template <FieldVisitable T>
nlohmann::json StructToMap(const T& record) {
  nlohmann::json out = nlohmann::json::object();
  record.VisitFields([&](std::string_view name, const auto& value) { out[std::string(name)] = value; });
  return out;
}

}  // namespace orvane::utils
