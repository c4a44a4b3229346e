/*
 * Parses a route template into a flat list of segments and matches request paths against it. Parse
 * records each variable as a range of segment positions, and computes the literal prefix that
 * turns most paths away cheaply. Match decodes the path, strips the verb, splits the rest at "/"
 * and lines the parts up with the segments. It then rebuilds each variable's value from the parts
 * its range covers. Parse allows a single "**", and Match relies on that to place every segment in
 * one pass without backtracking.
 */
#include "pkg/gateway/path_template.h"

#include <boost/container/small_vector.hpp>

#include "pkg/base/gofmt.h"
#include "pkg/base/hex.h"

namespace orvane::gateway {
namespace {

// Drops one leading "/" and returns at least one element. Empty segments are kept, so "/a//b"
// gives "a", "", "b" and "/" gives one empty string. The views point into path, which must outlive
// them.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// Clears out first, so in must not be a view of out. On false, out holds the text decoded so far
// and is not to be used. A "+" stays as it is.
bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both hex digits must lie inside the text: "%41" at the end passes, "%4" does not.
    if (i + 2 >= in.size()) return false;
    int hi = HexDigitValue(in[i + 1]), lo = HexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, the character "/".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

Result<PathTemplate> PathTemplate::Parse(std::string_view text) {
  PathTemplate t;
  t.text_ = std::string(text);
  auto bad = [&](std::string_view why) { return Fail(gofmt::Sprintf("invalid path template %q: %s", text, why)); };
  if (!text.starts_with('/')) return bad("must begin with /");
  std::string_view rest = text.substr(1);
  // The verb follows the last ':' outside braces.
  int depth = 0;
  size_t verb_at = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '{') ++depth;
    else if (rest[i] == '}') --depth;
    else if (rest[i] == ':' && depth == 0) verb_at = i;
  }
  if (verb_at != std::string_view::npos) {
    t.verb_ = std::string(rest.substr(verb_at + 1));
    rest = rest.substr(0, verb_at);
    if (t.verb_.empty()) return bad("empty verb");
  }
  size_t i = 0;
  // Reads one segment outside braces. Wildcards must fill the whole segment, so "a*" is refused.
  // Literals are stored decoded because Match compares them with a decoded path.
  auto parse_plain = [&](std::string_view seg) -> Result<Segment> {
    if (seg == "*") return Segment{Kind::kSingle, ""};
    if (seg == "**") return Segment{Kind::kMulti, ""};
    if (seg.empty()) return Fail(Error("empty segment"));
    if (seg.find_first_of("{}*") != std::string_view::npos) return Fail(Error("bad literal"));
    std::string lit;
    if (!UnescapePath(seg, lit)) return Fail(Error("bad escape"));
    return Segment{Kind::kLiteral, lit};
  };
  // i may equal the size: after the slash of "/a/" an empty segment remains, and it has to be seen
  // here to be refused.
  while (i <= rest.size()) {
    if (i < rest.size() && rest[i] == '{') {
      // This is the first "}", so variables do not nest: "{a={b}}" leaves the pattern "{b", which
      // is refused as a bad literal.
      size_t close = rest.find('}', i);
      if (close == std::string_view::npos) return bad("unclosed variable");
      std::string_view inner = rest.substr(i + 1, close - i - 1);
      size_t eq = inner.find('=');
      Variable var{std::string(inner.substr(0, eq)), t.segments_.size(), 0};
      if (var.field_path.empty()) return bad("empty variable name");
      if (eq == std::string_view::npos) {
        t.segments_.push_back({Kind::kSingle, ""});
      } else {
        // SplitSegments takes one leading slash away, so one is added. Without it "{x=/a}" would
        // pass as "{x=a}"; with it the empty first segment is refused.
        std::string pattern = "/" + std::string(inner.substr(eq + 1));
        for (std::string_view seg : SplitSegments(pattern)) {
          auto s = parse_plain(seg);
          if (!s) return bad(s.error().text());
          t.segments_.push_back(*s);
        }
      }
      var.end = t.segments_.size();
      t.variables_.push_back(std::move(var));
      i = close + 1;
      if (i < rest.size() && rest[i] != '/') return bad("variable must end a segment");
      if (i >= rest.size()) break;
      ++i;
      continue;
    }
    size_t slash = rest.find('/', i);
    std::string_view seg = rest.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    auto s = parse_plain(seg);
    if (!s) return bad(s.error().text());
    t.segments_.push_back(*s);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  // With two "**" there would be several ways to share out the spare path segments, and Match
  // assumes one.
  int multi = 0;
  for (const auto& s : t.segments_) multi += s.kind == Kind::kMulti;
  if (multi > 1) return bad("more than one **");
  size_t leading = 0;
  for (; leading < t.segments_.size() && t.segments_[leading].kind == Kind::kLiteral; ++leading) {
    t.literal_prefix_ += "/" + t.segments_[leading].literal;
  }
  // "**" may match no segment at all, so no slash is certain before it.
  if (leading < t.segments_.size() && t.segments_[leading].kind != Kind::kMulti) t.literal_prefix_ += "/";
  return t;
}

std::optional<std::vector<std::pair<std::string, std::string>>> PathTemplate::Match(std::string_view raw_path) const {
  // The whole path is percent-decoded before it is split, so an encoded "/"
  // separates segments like a plain one. A path without escapes is matched
  // as it is, without a copy.
  std::string decoded;
  std::string_view body = raw_path;
  if (raw_path.find('%') != std::string_view::npos) {
    if (!UnescapePath(raw_path, decoded)) return std::nullopt;
    body = decoded;
  } else if (!raw_path.starts_with(literal_prefix_)) {
    return std::nullopt;
  }
  if (!body.starts_with('/')) return std::nullopt;
  if (!verb_.empty()) {
    // The size test comes before the index so that the subtraction cannot wrap. "/v1/op1:cancel"
    // with the verb "cancel" leaves "/v1/op1". As the path begins with "/", the ":" is never its
    // first character, and the "/" removed below is still there.
    if (!body.ends_with(verb_) || body.size() <= verb_.size() || body[body.size() - verb_.size() - 1] != ':') {
      return std::nullopt;
    }
    body.remove_suffix(verb_.size() + 1);
  }
  // Routes are tried one after another, so most matches fail: the segments
  // live on the stack for the usual path depth.
  boost::container::small_vector<std::string_view, 16> parts;
  body.remove_prefix(1);
  for (size_t from = 0;;) {
    size_t slash = body.find('/', from);
    parts.push_back(body.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  // Which path segment each template segment starts at; "**" takes the slack.
  size_t fixed = 0;
  for (const auto& s : segments_) fixed += s.kind != Kind::kMulti;
  bool has_multi = fixed != segments_.size();
  if (has_multi ? parts.size() < fixed : parts.size() != fixed) return std::nullopt;
  size_t slack = parts.size() - fixed;
  // One entry more than there are segments, so that the end of a variable reaching the last
  // segment has a start to look up.
  boost::container::small_vector<size_t, 17> start(segments_.size() + 1);
  size_t p = 0;
  for (size_t k = 0; k < segments_.size(); ++k) {
    start[k] = p;
    const Segment& s = segments_[k];
    if (s.kind == Kind::kMulti) {
      // Parts taken by "**" are not inspected and may be empty.
      p += slack;
      continue;
    }
    // p stays within parts, since the fixed segments and the slack add up to its size.
    if (s.kind == Kind::kLiteral && parts[p] != s.literal) return std::nullopt;
    if (s.kind == Kind::kSingle && parts[p].empty()) return std::nullopt;
    ++p;
  }
  start[segments_.size()] = p;
  std::vector<std::pair<std::string, std::string>> out;
  for (const Variable& v : variables_) {
    size_t from = start[v.begin], to = start[v.end];
    std::string value;
    // Joins the parts again with "/". A variable whose "**" took nothing still yields an entry,
    // with an empty value.
    for (size_t q = from; q < to; ++q) {
      if (q > from) value += '/';
      value += parts[q];
    }
    out.emplace_back(v.field_path, std::move(value));
  }
  return out;
}

std::vector<std::string> PathTemplate::FieldPaths() const {
  std::vector<std::string> out;
  for (const auto& v : variables_) out.push_back(v.field_path);
  return out;
}

}  // namespace orvane::gateway
