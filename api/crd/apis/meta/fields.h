// JSON field rules shared by every custom-resource record:
//   Written(j, "key", v)   always present; an absent optional list/map is null
//   OmitEmpty(j, "key", v) left out when empty (empty text, false, 0, absent
//                          or empty list/map)
//   Read(j, "key", v)      exact key match; absent or null leaves v as it is
// Unknown members of the input are ignored. Type mismatches throw
// nlohmann::json::type_error, which the clients turn into decode errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::crd::meta {

using json = nlohmann::json;
using StringMap = std::map<std::string, std::string>;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (requires { v.has_value(); *v; }) return !v.has_value() || IsEmpty(*v);
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;  // records are never "empty"
}

template <class T>
void Written(json& j, const char* key, const T& v) {
  if constexpr (requires { v.has_value(); *v; }) {
    j[key] = v ? json(*v) : json(nullptr);
  } else {
    j[key] = v;
  }
}

template <class T>
void OmitEmpty(json& j, const char* key, const T& v) {
  if (!IsEmpty(v)) Written(j, key, v);
}

template <class T>
void Read(const json& j, const char* key, T& v) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    if constexpr (requires { v.reset(); }) v.reset();
    return;
  }
  it->get_to(v);
}

}  // namespace orvane::crd::meta

// Lists of optional records: a null entry stays null.
namespace nlohmann {
template <class T>
struct adl_serializer<std::optional<T>> {
  static void to_json(json& j, const std::optional<T>& v) {
    if (v) j = *v;
    else j = nullptr;
  }
  static void from_json(const json& j, std::optional<T>& v) {
    if (j.is_null()) v.reset();
    else v = j.get<T>();
  }
};
}  // namespace nlohmann
