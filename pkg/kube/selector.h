// Label selectors in their text form ("app=web,tier!=db,env in (a,b),!legacy")
// parsed once and matched against an object's labels.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::kube {

class LabelSelector {
 public:
  // The selector that matches everything.
  LabelSelector() = default;
  static Result<LabelSelector> Parse(const std::string& text);
  // From an equality map (matchLabels).
  static LabelSelector FromMap(const std::map<std::string, std::string>& labels);

  bool Matches(const std::map<std::string, std::string>& labels) const;
  bool Empty() const { return reqs_.empty(); }
  std::string String() const;

 private:
  enum class Op { kEq, kNotEq, kIn, kNotIn, kExists, kNotExists };
  struct Requirement {
    std::string key;
    Op op;
    std::vector<std::string> values;
  };
  std::vector<Requirement> reqs_;
};

}  // namespace orvane::kube
