// Splitting a request target into what routing needs: decoded path segments
// and decoded query parameters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::standins::kubeapiserver {

// Percent-decodes `s` ('+' as blank when `plus_as_space`); nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

// Path segments, decoded, empty segments dropped; nullopt on a bad escape.
std::optional<std::vector<std::string>> SplitPath(std::string_view path);

class Query {
 public:
  static std::optional<Query> Parse(std::string_view raw);
  // The first value of `key`, empty when absent.
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return values_.contains(key); }
  // True for "true" or "1".
  bool Flag(const std::string& key) const;
  const std::vector<std::string>& All(const std::string& key) const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

}  // namespace orvane::standins::kubeapiserver
