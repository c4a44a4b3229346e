/*
 * Splits text in one pass by skipping a run of white space, then marking the run of other bytes
 * after it.
 */
#include "pkg/base/whitespace_fields.h"

namespace orvane {

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> WhitespaceFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
    // After trailing white space start equals i, so no empty field is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace orvane
