/*
 * Applies the operations of a JSON Patch (RFC 6902) to a document in place, giving an error text
 * for the first that fails and nullopt when all succeed. ApplyOne() splits the pointers into
 * tokens, finds the places they lead to and changes them, with move and copy built from Remove()
 * and Add(). The operations must have been checked for shape before: op, path, value and from are
 * read as if present and of the right type. A failure does not undo earlier operations, so a
 * caller that needs all or nothing passes a copy.
 */
#include "standins/kube-apiserver/json_patch.h"

#include <algorithm>
#include <vector>

#include "pkg/base/gofmt.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

namespace {

using Tokens = std::vector<std::string>;

// The reference tokens of a JSON pointer (RFC 6901); nullopt when it is not
// one ("a/b", "/~2").
std::optional<Tokens> ParsePointer(const std::string& pointer) {
  // The empty pointer means the whole document and gives no tokens, "/" gives one empty token, and
  // "/a~1b/0" gives "a/b" and "0".
  Tokens out;
  if (pointer.empty()) return out;
  if (pointer[0] != '/') return std::nullopt;
  std::string token;
  // Runs one step past the end, so the last token is stored by the same branch as the others.
  for (size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      out.push_back(std::move(token));
      token.clear();
      continue;
    }
    if (pointer[i] != '~') {
      token.push_back(pointer[i]);
      continue;
    }
    if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return std::nullopt;
    // Decoding in one pass keeps "~01" as "~1"; replacing in two passes could turn it into "/".
    token.push_back(pointer[++i] == '0' ? '~' : '/');
  }
  return out;
}

// An array index token: decimal digits without a leading zero.
std::optional<size_t> ParseIndex(const std::string& token) {
  // The limit of nine digits keeps the sum from overflowing. "-" is no index here; Add() handles
  // it itself.
  if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// The value the first `depth` tokens lead to, or null when there is none.
json* Resolve(json& doc, const Tokens& tokens, size_t depth) {
  // Depth 0 gives the document itself. The result points into the document, so it must not be used
  // after a change that moves or removes the value.
  json* at = &doc;
  for (size_t i = 0; i < depth; ++i) {
    if (at->is_object()) {
      auto it = at->find(tokens[i]);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      auto index = ParseIndex(tokens[i]);
      if (!index || *index >= at->size()) return nullptr;
      at = &(*at)[*index];
    } else {
      return nullptr;
    }
  }
  return at;
}

struct Operation {
  std::string name;
  std::string path;

  std::string Missing(const std::string& which, const std::string& pointer) const {
    return gofmt::Sprintf("%s operation does not apply: doc is missing %s: %q", name, which, pointer);
  }
};

std::optional<std::string> Add(const Operation& op, json& doc, const Tokens& at, json value) {
  if (at.empty()) {
    doc = std::move(value);
    return std::nullopt;
  }
  // Everything but the last token must already exist, since add creates no parents. In an object
  // an existing member is overwritten; in an array later elements move up.
  json* parent = Resolve(doc, at, at.size() - 1);
  if (!parent || !(parent->is_object() || parent->is_array())) return op.Missing("path", op.path);
  const std::string& key = at.back();
  if (parent->is_object()) {
    (*parent)[key] = std::move(value);
    return std::nullopt;
  }
  if (key == "-") {
    parent->push_back(std::move(value));
    return std::nullopt;
  }
  auto index = ParseIndex(key);
  // An index equal to the size is allowed and appends: on a two-element array, 2 is valid and 3 is
  // not.
  if (!index || *index > parent->size()) {
    return gofmt::Sprintf("%s operation does not apply: index out of bounds: %q", op.name, op.path);
  }
  parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
  return std::nullopt;
}

std::optional<std::string> Remove(const Operation& op, json& doc, const Tokens& at, const std::string& pointer) {
  if (at.empty()) return gofmt::Sprintf("%s operation does not apply: the whole document cannot be removed", op.name);
  json* parent = Resolve(doc, at, at.size() - 1);
  // Once the full path resolves, the parent must be an object or array that holds the last token,
  // so the code below uses parent and the parsed index unchecked.
  if (!Resolve(doc, at, at.size())) return op.Missing(op.name == "move" ? "from" : "path", pointer);
  if (parent->is_object()) {
    parent->erase(at.back());
  } else {
    parent->erase(*ParseIndex(at.back()));
  }
  return std::nullopt;
}

std::optional<std::string> ApplyOne(const json& spec, json& doc) {
  Operation op{spec["op"].get<std::string>(), spec["path"].get<std::string>()};
  auto at = ParsePointer(op.path);
  if (!at) return gofmt::Sprintf("%s operation does not apply: %q is not a JSON pointer", op.name, op.path);
  if (op.name == "add") return Add(op, doc, *at, spec["value"]);
  if (op.name == "remove") return Remove(op, doc, *at, op.path);
  if (op.name == "replace") {
    json* target = Resolve(doc, *at, at->size());
    if (!target) return op.Missing("path", op.path);
    *target = spec["value"];
    return std::nullopt;
  }
  if (op.name == "test") {
    json* target = Resolve(doc, *at, at->size());
    if (!target) return op.Missing("path", op.path);
    // nlohmann compares numbers by value across types, so 1 and 1.0 pass as equal.
    if (*target != spec["value"]) return gofmt::Sprintf("testing value %q failed: test failed", op.path);
    return std::nullopt;
  }
  // move and copy
  std::string from_text = spec["from"].get<std::string>();
  auto from = ParsePointer(from_text);
  if (!from) return gofmt::Sprintf("%s operation does not apply: %q is not a JSON pointer", op.name, from_text);
  json* source = Resolve(doc, *from, from->size());
  if (!source) return op.Missing("from", from_text);
  // Copied before Remove() or Add() changes the document, which could leave source dangling.
  json value = *source;
  if (op.name == "move") {
    if (*from == *at) return std::nullopt;
    // Moving "/a" to "/a/b" would remove the very parent the value is to go into.
    if (at->size() > from->size() && std::equal(from->begin(), from->end(), at->begin())) {
      return gofmt::Sprintf("move operation does not apply: %q cannot be moved into its own child %q", from_text,
                            op.path);
    }
    if (auto failed = Remove(op, doc, *from, from_text)) return failed;
  }
  // After a move the target index counts in the array without the removed element: moving /0 to /2
  // in [1,2,3] goes through [2,3] to [2,3,1].
  return Add(op, doc, *at, std::move(value));
}

}  // namespace

std::optional<std::string> ApplyJsonPatchOperations(const json& ops, json& doc) {
  for (const json& spec : ops) {
    if (auto failed = ApplyOne(spec, doc)) return failed;
  }
  return std::nullopt;
}

}  // namespace orvane::standins::kubeapiserver
