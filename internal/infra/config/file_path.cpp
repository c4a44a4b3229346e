/*
 * Works on the text alone and does not look at the file system. Clean keeps the elements as a
 * stack of views into its input and joins them again; Join relies on it, while Base only trims and
 * cuts.
 */
#include "internal/infra/config/file_path.h"

#include <vector>

namespace orvane::config::file_path {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it, but not another "..": "a/../../b" first empties the
      // stack, then keeps one "..", giving "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps leading ".."
      }
      continue;  // ".." above the root is the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t n = 0; n < parts.size(); ++n) {
    if (n) out += '/';
    out += parts[n];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  // A doubled separator is folded by Clean, which also resolves "..": joining "/a" and "../b"
  // gives "/b".
  joined += '/';
  joined += b;
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace orvane::config::file_path
