/*
 * Splits the path at its slashes into views of the input, keeps the surviving elements on a stack,
 * and joins that stack with single slashes.
 */
#include "pkg/http/clean_path.h"

#include <vector>

namespace orvane::http {

std::string CleanPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (from <= p.size()) {
    size_t slash = p.find('/', from);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be popped, or "../../a" would come out as "a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace orvane::http
