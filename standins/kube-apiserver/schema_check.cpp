/*
 * Walks a JSON object along its schema, removing what the schema does not allow and collecting an
 * error for what it cannot repair. Check tests a single value and goes down into arrays and
 * objects, and children come back to it through CheckValue, which settles nulls first. The path
 * grows with each step down and ends up in the errors. The value is changed during the walk, so it
 * is pruned even when errors are returned.
 */
#include "standins/kube-apiserver/schema_check.h"

#include <algorithm>

#include "pkg/base/gofmt.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

namespace schema_check_file {

// The type names the real server's messages use for a value.
std::string TypeName(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool HasType(const json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  // A float without a fraction counts as an integer: 3.0 equals its truncated value, 3.5 does not.
  if (type == "integer") return v.is_number_integer() || v.is_number_unsigned() ||
                                (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>())));
  if (type == "number") return v.is_number();
  return true;  // no type: anything
}

// Only a JSON true sets a flag; a missing member, false or the string "true" does not.
bool Flag(const json& schema, const char* name) {
  auto it = schema.find(name);
  return it != schema.end() && it->is_boolean() && it->get<bool>();
}

std::string Child(const std::string& path, const std::string& name) { return path.empty() ? name : path + "." + name; }

// Holds the errors of one walk, so the recursive methods can add to a single list. Use a new
// instance for each object, as the list is not cleared.
class Checker {
 public:
  std::vector<FieldError> errors;

  void Check(const json& schema, json& value, const std::string& path) {
    if (!schema.is_object()) return;
    // Decided before "type" is read, and final: neither the type nor the enum of such a schema is
    // looked at.
    if (Flag(schema, "x-kubernetes-int-or-string")) {
      if (!value.is_string() && !value.is_number_integer() && !value.is_number_unsigned()) {
        TypeError(path, value, "integer or string");
      }
      return;
    }
    const std::string type = schema.value("type", "");
    // A value of the wrong type gives one error and is not searched further, since its children
    // could not be matched to the schema.
    if (!type.empty() && !HasType(value, type)) return TypeError(path, value, type);
    if (schema.contains("enum") && schema["enum"].is_array()) {
      const json& allowed = schema["enum"];
      if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
        std::string list;
        for (const json& a : allowed) list += (list.empty() ? "" : ", ") + a.dump();
        errors.push_back({path, "FieldValueNotSupported",
                          gofmt::Sprintf("Unsupported value: %s: supported values: %s", value.dump(), list)});
        return;
      }
    }
    if (value.is_object()) return CheckObject(schema, value, path);
    // Without "items" the elements are left unchecked and unpruned.
    if (value.is_array() && schema.contains("items")) {
      for (size_t i = 0; i < value.size(); ++i) {
        CheckValue(schema["items"], value[i], path + "[" + std::to_string(i) + "]", /*in_array=*/true);
      }
    }
  }

 private:
  // A member's or item's value: nulls are pruned where not allowed (members)
  // or are type errors (items, which cannot be pruned).
  // Returns false when the member is to be dropped.
  bool CheckValue(const json& schema, json& value, const std::string& path, bool in_array) {
    if (value.is_null()) {
      // A schema without a "type" sets no limit that a null could break, so the null stays.
      if (Flag(schema, "nullable") || Flag(schema, "x-kubernetes-preserve-unknown-fields") || !schema.contains("type")) {
        return true;
      }
      // Dropping an array item would shift the indexes of the ones after it, so a null there
      // becomes an error instead.
      if (!in_array) return false;
      TypeError(path, value, schema.value("type", ""));
      return true;
    }
    Check(schema, value, path);
    return true;
  }

  void CheckObject(const json& schema, json& value, const std::string& path) {
    const json* properties = schema.contains("properties") && schema["properties"].is_object() ? &schema["properties"] : nullptr;
    const json* additional = schema.contains("additionalProperties") && schema["additionalProperties"].is_object()
                                 ? &schema["additionalProperties"] : nullptr;
    const bool preserve = Flag(schema, "x-kubernetes-preserve-unknown-fields");
    const bool root = path.empty();
    // Names are collected and erased after the loop, because erasing inside it would invalidate
    // the iterator.
    std::vector<std::string> dropped;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& name = it.key();
      // Only the top level skips these names; a nested "metadata" is checked like any other
      // member.
      if (root && (name == "apiVersion" || name == "kind" || name == "metadata")) continue;
      const std::string field = Child(path, name);
      const json* sub = nullptr;
      // A named property wins over additionalProperties, which serves only the names that
      // "properties" lacks.
      if (properties && properties->contains(name)) sub = &(*properties)[name];
      else if (additional) sub = additional;
      if (!sub) {
        if (!preserve) dropped.push_back(name);
        continue;
      }
      if (!CheckValue(*sub, it.value(), field, false)) dropped.push_back(name);
    }
    for (const std::string& name : dropped) value.erase(name);
    // Runs after the pruning, so a required member sent as null is reported as missing: with
    // "replicas" required and typed integer, {"replicas":null} loses the member and then gets
    // "Required value".
    if (schema.contains("required") && schema["required"].is_array()) {
      for (const json& r : schema["required"]) {
        if (r.is_string() && !value.contains(r.get<std::string>())) {
          errors.push_back({Child(path, r.get<std::string>()), "FieldValueRequired", "Required value"});
        }
      }
    }
  }

  void TypeError(const std::string& path, const json& value, const std::string& want) {
    const std::string field = path.empty() ? "<root>" : path;
    const std::string got = TypeName(value);
    // The message quotes the name of the found type, not the value itself, in both places.
    errors.push_back({field, "FieldValueTypeInvalid",
                      gofmt::Sprintf("Invalid value: %q: %s in body must be of type %s: %q", got, field, want, got)});
  }
};

}  // namespace schema_check_file

using namespace schema_check_file;

std::vector<FieldError> CheckAndPrune(const json& schema, json& object) {
  Checker c;
  c.Check(schema, object, "");
  // The list is a member of c and not a local variable, so without the move it would be copied.
  return std::move(c.errors);
}

}  // namespace orvane::standins::kubeapiserver
