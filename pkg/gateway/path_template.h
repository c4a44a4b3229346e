// HTTP path templates of the google.api.http option:
//   Template = "/" Segments [ ":" Verb ]
//   Segment  = "*" | "**" | LITERAL | "{" FieldPath [ "=" Segments ] "}"
// "*" matches one path segment, "**" any number (at least zero) of them; a
// variable without a pattern matches one segment.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::gateway {

class PathTemplate {
 public:
  static Result<PathTemplate> Parse(std::string_view text);

  // The variables' values (field path, text) when `path` matches, else nothing.
  // `path` is the raw request path; segments are percent-decoded (a variable
  // spanning several segments keeps an encoded "/" as "%2F").
  std::optional<std::vector<std::pair<std::string, std::string>>> Match(std::string_view path) const;

  // Field paths of the variables, in template order.
  std::vector<std::string> FieldPaths() const;
  const std::string& text() const { return text_; }
  // What every path without escapes that matches begins with (see below).
  const std::string& literal_prefix() const { return literal_prefix_; }
  // Literal segments only (no variable, wildcard or verb): the one path
  // without escapes that matches is literal_prefix() itself.
  bool all_literal() const {
    return !segments_.empty() && verb_.empty() &&
           std::all_of(segments_.begin(), segments_.end(), [](const Segment& s) { return s.kind == Kind::kLiteral; });
  }

 private:
  enum class Kind { kLiteral, kSingle, kMulti };
  struct Segment {
    Kind kind;
    std::string literal;
  };
  struct Variable {
    std::string field_path;
    size_t begin, end;  // segment range [begin, end)
  };

  std::string text_;
  std::vector<Segment> segments_;
  std::vector<Variable> variables_;
  std::string verb_;
  // What every path without escapes that matches begins with: the leading
  // literal segments, and the slash after them when a segment must follow.
  // Routes are tried one after another, so most paths are turned away here.
  std::string literal_prefix_;
};

// Percent-decoding of a path or one of its segments; false for a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);

}  // namespace orvane::gateway
