// The LIKE pattern of a "contains" search: the text between two "%", its
// own "%", "_" and "\" escaped so that they match themselves. The escape
// character is the backslash, LIKE's default on both engines (no ESCAPE
// clause, so no backslash has to be written into a statement's text, where
// the engines read it differently); the pattern is always a bound value.
#pragma once

#include <string>
#include <string_view>

namespace orvane::repository {

inline std::string ContainsPattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('%');
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace orvane::repository
