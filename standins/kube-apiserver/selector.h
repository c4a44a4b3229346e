// Label selectors (=, ==, !=, in, notin, exists, !exists) and the field
// selectors the stand-in supports (metadata.name, metadata.namespace).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::standins::kubeapiserver {

class LabelSelector {
 public:
  // An empty text selects everything.
  static Result<LabelSelector> Parse(std::string_view text);
  bool Matches(const nlohmann::json& object) const;
  // The "key=value" texts every selected object's labels must hold (from =,
  // == and a one-value in): what a label index can look up.
  std::vector<std::string> RequiredPairs() const;
  bool empty() const { return reqs_.empty(); }

 private:
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kNotExists };
  struct Requirement {
    std::string key;
    Op op;
    std::vector<std::string> values;
  };
  std::vector<Requirement> reqs_;
};

class FieldSelector {
 public:
  static Result<FieldSelector> Parse(std::string_view text);
  bool Matches(const nlohmann::json& object) const;
  // The name every selected object has (a metadata.name= term); empty: none.
  std::string RequiredName() const;
  bool empty() const { return terms_.empty(); }

 private:
  struct Term {
    std::string field;  // "metadata.name" or "metadata.namespace"
    bool equals;
    std::string value;
  };
  std::vector<Term> terms_;
};

// A string field of the object's metadata; empty when the object has no
// metadata object or the field is missing or not a string.
std::string MetadataString(const nlohmann::json& object, const char* field);

}  // namespace orvane::standins::kubeapiserver
