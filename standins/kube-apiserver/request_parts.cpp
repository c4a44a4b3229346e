/*
 * Breaks the raw path and the raw query string into decoded pieces. Both are cut at their
 * separators first and each piece is percent-decoded afterwards, so an escaped separator stays
 * part of its piece. One bad escape makes the whole parse fail.
 */
#include "standins/kube-apiserver/request_parts.h"

namespace orvane::standins::kubeapiserver {

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more characters must follow: "%4" fails since 0 + 2 >= 2, while "%41" passes and gives
      // 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // At start == size the remaining piece is empty and gets dropped, so "/api//v1/" yields "api"
  // and "v1".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view raw = path.substr(start, slash - start);
    if (!raw.empty()) {
      // '+' is an ordinary character in a path, and "a%2Fb" stays one segment, "a/b".
      auto seg = PercentDecode(raw, false);
      if (!seg) return std::nullopt;
      out.push_back(std::move(*seg));
    }
    start = slash + 1;
  }
  return out;
}

std::optional<Query> Query::Parse(std::string_view raw) {
  Query q;
  size_t start = 0;
  while (start < raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    // "a" without '=' gets an empty value; "a=b=c" is cut at the first '=' and gives "b=c".
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : PercentDecode(pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    // Repeated keys keep their values in query order, which is why Get returns the first one.
    q.values_[*key].push_back(std::move(*value));
  }
  return q;
}

std::string Query::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Query::Flag(const std::string& key) const {
  std::string v = Get(key);
  return v == "true" || v == "1";
}

const std::vector<std::string>& Query::All(const std::string& key) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<std::string> kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

}  // namespace orvane::standins::kubeapiserver
