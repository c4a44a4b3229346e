#include "pkg/jsondepth/jsondepth.h"

#include <string>

namespace orvane::jsondepth {

bool Within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '"':
        // To the closing quote; an escaped character is passed over whole.
        while (p < end) {
          const char c = *p++;
          if (c == '"') break;
          if (c == '\\' && p < end) ++p;
        }
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // A stray closing bracket is the parser's to refuse.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

Result<void> Check(std::string_view text, size_t max_depth) {
  if (Within(text, max_depth)) return Ok();
  return Fail("the JSON text nests deeper than " + std::to_string(max_depth) + " levels");
}

}  // namespace orvane::jsondepth
