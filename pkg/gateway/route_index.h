// Which of a verb's routes a request path may match, so that a request is
// matched against a few templates rather than every route of the server.
//
// A path without escapes can only match a template it begins with the
// literal start of (PathTemplate::literal_prefix). So a route whose template
// is all literal is found by the whole path; one whose literal start holds
// kKeySlashes "/" or more is found by the path's text before its
// kKeySlashes-th "/" (for "/apis/group/version/users/{id}", the text
// "/apis/group/version/users"); the few others are candidates for every path.
// A path with an escape is decoded before matching, so it may match any
// route: all are candidates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/gateway/path_template.h"

namespace orvane::gateway {

class RouteIndex {
 public:
  static constexpr size_t kKeySlashes = 5;

  RouteIndex() = default;
  // The templates of one verb's routes in the order they are tried.
  explicit RouteIndex(const std::vector<const PathTemplate*>& templates);

  // The positions of the routes `path` may match, ascending (the order the
  // routes are tried in); every position when the path holds an escape.
  void Candidates(std::string_view path, std::vector<uint32_t>& out) const;

 private:
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Positions = std::unordered_map<std::string, std::vector<uint32_t>, hash, std::equal_to<>>;
  uint32_t count_ = 0;
  Positions exact_;              // whole path -> all-literal templates
  Positions keyed_;              // text before the kKeySlashes-th "/" -> templates
  std::vector<uint32_t> others_; // candidates for every path
};

}  // namespace orvane::gateway
