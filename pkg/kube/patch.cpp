/*
 * Builds JSON patches, computes merge patches and applies both kinds to a JSON value. The builder
 * methods append to one operation list and return the builder, so calls chain and Dump writes the
 * operations in call order. The apply functions work on a copy, so the caller's target stays as it
 * was, and a JSON patch that fails partway yields an error instead of a half-changed document.
 */
#include "pkg/kube/patch.h"

namespace orvane::kube {

nlohmann::json ToJSON(const PatchOperation& op) {
  nlohmann::json j{{"op", op.op}, {"path", op.path}};
  if (op.value) j["value"] = *op.value;
  if (!op.from.empty()) j["from"] = op.from;
  return j;
}

nlohmann::json ToJSON(const std::vector<PatchOperation>& ops) {
  auto arr = nlohmann::json::array();
  for (const auto& op : ops) arr.push_back(ToJSON(op));
  return arr;
}

JSONPatch& JSONPatch::Add(std::string path, nlohmann::json value) {
  ops_.push_back({"add", std::move(path), std::move(value), {}});
  return *this;
}
JSONPatch& JSONPatch::Replace(std::string path, nlohmann::json value) {
  ops_.push_back({"replace", std::move(path), std::move(value), {}});
  return *this;
}
JSONPatch& JSONPatch::Remove(std::string path) {
  ops_.push_back({"remove", std::move(path), std::nullopt, {}});
  return *this;
}
JSONPatch& JSONPatch::Test(std::string path, nlohmann::json value) {
  ops_.push_back({"test", std::move(path), std::move(value), {}});
  return *this;
}
JSONPatch& JSONPatch::Move(std::string from, std::string path) {
  // The fields run op, path, value, from, so the destination comes before the source here, the
  // reverse of the parameter order.
  ops_.push_back({"move", std::move(path), std::nullopt, std::move(from)});
  return *this;
}
JSONPatch& JSONPatch::Copy(std::string from, std::string path) {
  ops_.push_back({"copy", std::move(path), std::nullopt, std::move(from)});
  return *this;
}
std::string JSONPatch::Dump() const { return ToJSON(ops_).dump(); }

std::string EscapePointerToken(std::string_view token) {
  std::string out;
  // A single pass keeps the escapes apart: replacing "/" first and "~" afterwards would turn the
  // new "~1" into "~01".
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

nlohmann::json CreateMergePatch(const nlohmann::json& original, const nlohmann::json& modified) {
  // Two objects can be compared member by member; with anything else, such as an array, the whole
  // new value is the patch.
  if (!original.is_object() || !modified.is_object()) return modified;
  nlohmann::json patch = nlohmann::json::object();
  for (auto it = original.begin(); it != original.end(); ++it) {
    if (!modified.contains(it.key())) patch[it.key()] = nullptr;
  }
  for (auto it = modified.begin(); it != modified.end(); ++it) {
    auto o = original.find(it.key());
    if (o == original.end()) {
      patch[it.key()] = it.value();
    } else if (*o != it.value()) {
      // Two differing objects recurse, so a change of m from 2 to 3 inside "spec" gives
      // {"spec":{"m":3}}; an array or scalar is sent whole.
      patch[it.key()] = (o->is_object() && it.value().is_object()) ? CreateMergePatch(*o, it.value()) : it.value();
    }
  }
  return patch;
}

nlohmann::json ApplyMergePatch(const nlohmann::json& target, const nlohmann::json& patch) {
  nlohmann::json out = target;
  out.merge_patch(patch);
  return out;
}

Result<nlohmann::json> ApplyJSONPatch(const nlohmann::json& target, const nlohmann::json& patch) {
  if (!patch.is_array()) return Fail("json patch must be an array of operations");
  nlohmann::json doc = target;
  for (const auto& op : patch) {
    // The contains checks come first because reading a missing key of a const object is undefined
    // in nlohmann.
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string() || !op.contains("path") ||
        !op["path"].is_string()) {
      return Fail("invalid json patch operation: " + op.dump());
    }
    std::string name = op["op"].get<std::string>();
    std::string path = op["path"].get<std::string>();
    try {
      // Parsing the pointer throws on text such as "spec/a" without its leading slash, so it sits
      // inside the try.
      nlohmann::json::json_pointer ptr(path);
      if (name == "replace") {
        // The lookup must come before the write, as doc[ptr] would create a missing object member.
        if (!doc.contains(ptr)) return Fail("replace operation does not apply: doc is missing key: " + path);
        if (!op.contains("value")) return Fail("replace operation is missing value");
        doc[ptr] = op["value"];
        continue;
      }
      if (name == "remove") {
        if (!doc.contains(ptr)) return Fail("remove operation does not apply: doc is missing path: " + path);
      }
      if (name == "add" && !op.contains("value")) return Fail("add operation is missing value");
      // nlohmann's patch implements the remaining operations per RFC 6902.
      doc = doc.patch(nlohmann::json::array({op}));
    } catch (const std::exception& e) {
      return Fail(std::string("json patch operation ") + name + " " + path + " failed: " + e.what());
    }
  }
  return doc;
}

}  // namespace orvane::kube
