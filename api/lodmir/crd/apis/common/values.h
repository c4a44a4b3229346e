// Value types of the container-management kinds beside the shared field
// rules: Kubernetes times (null when zero), raw JSON, byte lists (base64),
// resource lists and node taints.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "api/crd/apis/meta/fields.h"

namespace orvane::lodmir::common {

using json = nlohmann::json;

// A Kubernetes time: RFC 3339 text in UTC with whole seconds; empty is zero.
struct Time {
  std::string value;
  bool IsZero() const { return value.empty(); }
  bool operator==(const Time&) const = default;
};
void to_json(json& j, const Time& t);  // zero: null
void from_json(const json& j, Time& t);

// Any JSON value, written back as the same value; null when empty.
struct RawJSON {
  json value;
  bool empty() const { return value.is_null(); }
  bool operator==(const RawJSON&) const = default;
};
void to_json(json& j, const RawJSON& r);
void from_json(const json& j, RawJSON& r);

// Bytes, written as standard base64 text.
struct Bytes {
  std::string data;
  bool empty() const { return data.empty(); }
  bool operator==(const Bytes&) const = default;
};
void to_json(json& j, const Bytes& b);
void from_json(const json& j, Bytes& b);  // throws on text that is not base64

// Resource name -> quantity text.
using ResourceList = std::map<std::string, std::string>;

struct Taint {
  std::string Key;
  std::string Value;
  std::string Effect;
  std::optional<Time> TimeAdded;
  bool operator==(const Taint&) const = default;
};
void to_json(json& j, const Taint& t);
void from_json(const json& j, Taint& t);

// Writes an optional value only when it is present (a present false stays).
template <class T>
void OmitAbsent(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace orvane::lodmir::common
