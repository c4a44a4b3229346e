/*
 * Builds the texts that go to the gateway and cuts one member out of its answer. One parameter map
 * feeds both SignContent, which keeps the values raw, and FormEncode, which escapes them. For the
 * answer, ResponseNodeName gives the member's name and RawMember walks the JSON with the small
 * skip helpers, which share a cursor that they move forward and never build a parsed tree, so the
 * bytes under the signature stay as they came.
 */
#include "internal/infra/certify/ali/open_api.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>

namespace orvane::certify::ali {
namespace {

void SkipSpace(std::string_view t, size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// Moves past the string that starts at t[i] == '"'; false when it does not end.
bool SkipString(std::string_view t, size_t& i) {
  // A backslash takes the byte after it along, so an escaped quote does not end the string. On
  // success i stands just past the closing quote.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Moves past one JSON value starting at t[i]; false when it is cut short.
bool SkipValue(std::string_view t, size_t& i) {
  if (i >= t.size()) return false;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        // Strings are skipped whole so that a brace or bracket inside text does not change the
        // depth.
        if (!SkipString(t, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  // Numbers, true, false and null run up to a comma, a closing mark or white space; an empty run,
  // as in {"a":}, fails.
  const size_t start = i;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !std::isspace(static_cast<unsigned char>(t[i]))) {
    ++i;
  }
  return i > start;
}

}  // namespace

std::string SignContent(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // The sorted order comes from std::map itself, so skipping entries here is all that is left to
    // do.
    if (k == "sign" || v.empty()) continue;
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string FormEncode(const Params& params) {
  std::string out;
  char buf[4];
  auto encode = [&](std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        // The buffer holds the percent sign, two hex digits and the ending zero. Encoding goes
        // byte by byte, so a space becomes %20 and a three-byte UTF-8 character nine characters.
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
  };
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    encode(k);
    out += '=';
    encode(v);
  }
  return out;
}

std::string ResponseNodeName(std::string_view method) {
  std::string out(method);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out + "_response";
}

Result<std::string_view> RawMember(std::string_view t, std::string_view name) {
  const auto unreadable = [] { return Fail("the answer is not a JSON object"); };
  size_t i = 0;
  SkipSpace(t, i);
  if (i >= t.size() || t[i] != '{') return unreadable();
  ++i;
  // The whole object is read: a cut-off answer, or one naming the member
  // twice, gives nothing.
  std::optional<std::string_view> found;
  SkipSpace(t, i);
  bool closed = i < t.size() && t[i] == '}';
  while (!closed) {
    SkipSpace(t, i);
    if (i >= t.size() || t[i] != '"') return unreadable();
    const size_t key_start = i + 1;
    if (!SkipString(t, i)) return unreadable();
    // The cursor is one past the closing quote, hence the minus one: in {"sign":1} key_start is 2
    // and i is 7, which gives 4 bytes.
    const std::string_view key = t.substr(key_start, i - 1 - key_start);
    SkipSpace(t, i);
    if (i >= t.size() || t[i] != ':') return unreadable();
    ++i;
    SkipSpace(t, i);
    const size_t value_start = i;
    if (!SkipValue(t, i)) return unreadable();
    if (key == name) {
      if (found) return Fail("the answer names " + std::string(name) + " twice");
      found = t.substr(value_start, i - value_start);
    }
    SkipSpace(t, i);
    if (i < t.size() && t[i] == ',') {
      // After a comma the loop demands another key, so {"a":1,} is refused.
      ++i;
    } else if (i < t.size() && t[i] == '}') {
      closed = true;
    } else {
      return unreadable();
    }
  }
  if (!found) return Fail("the answer has no " + std::string(name));
  // The view points into the caller's text, which must outlive it.
  return *found;
}

std::string GatewayTimestamp(int64_t unix_seconds) {
  // The eight hours are added before the UTC breakdown, so the result does not depend on the
  // machine's time zone.
  const std::time_t t = static_cast<std::time_t>(unix_seconds + 8 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

}  // namespace orvane::certify::ali
