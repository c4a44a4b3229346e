/*
 * Parses authorized_keys text into keys with their options and comments. A line whose first word
 * is a known key type is read as key fields at once; otherwise its start is read as options and
 * the remainder as key fields. ParseAuthorizedKeys stops at the first bad line, while
 * NextAuthorizedKey passes over bad lines and returns the first good key. The rest it returns is a
 * view into the caller's text, which must outlive it.
 */
#include "pkg/sshkey/authorized_keys.h"

#include "pkg/sshkey/base64.h"

namespace orvane::sshkey {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (Blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (Blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits off the first word of a trimmed text.
std::string_view FirstWord(std::string_view s, std::string_view& rest) {
  size_t end = 0;
  while (end < s.size() && !Blank(s[end])) ++end;
  rest = Trim(s.substr(end));
  return s.substr(0, end);
}

// "key-type base64-key [comment]".
Result<AuthorizedKey> ParseKeyFields(std::string_view s) {
  std::string_view rest;
  const std::string_view type = FirstWord(s, rest);
  if (!KnownType(type)) {
    // At most 64 bytes of the word are quoted, so a long line of junk keeps the message short.
    std::string shown(type.substr(0, 64));
    return Fail("ssh: unknown key type \"" + shown + (type.size() > 64 ? "...\"" : "\""));
  }
  std::string_view comment;
  const std::string_view encoded = FirstWord(rest, comment);
  if (encoded.empty()) return Fail("ssh: missing key data");
  auto blob = Base64Decode(encoded);
  if (!blob) return Fail("ssh: key data is not base64: " + blob.error().text());
  auto key = ParsePublicKey(*blob);
  if (!key) return std::unexpected(key.error());
  // The decoded blob names its own type, and both names must agree.
  if (key->Type() != type) return Fail("ssh: key type " + key->Type() + " does not match the line's " + std::string(type));
  AuthorizedKey out;
  out.key = std::move(*key);
  // Everything after the key data, blanks inside it included.
  out.comment = comment;
  return out;
}

// Reads the options field: up to the first blank outside quotes, split at
// commas outside quotes. `rest` is what follows it.
Result<std::vector<std::string>> ParseOptions(std::string_view s, std::string_view& rest) {
  std::vector<std::string> options;
  bool quoted = false;
  size_t start = 0, i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // A quote right after a backslash does not open or close a value. The test for i == 0 keeps
    // s[i - 1] in range.
    if (c == '"' && (i == 0 || s[i - 1] != '\\')) {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == ',' || Blank(c)) {
      // Catches "a,,b", and also "no-pty, ssh-rsa": the blank at 7 is where the next option would
      // start.
      if (i == start) return Fail("ssh: empty option");
      options.emplace_back(s.substr(start, i - start));
      start = i + 1;
      if (Blank(c)) break;
    }
  }
  // Checked before the end of the text, because an open quote swallows the blanks and would
  // otherwise be reported as a missing key.
  if (quoted) return Fail("ssh: unterminated quoted option");
  // The loop breaks only at a blank, so reaching the end means that nothing follows the options.
  if (i == s.size()) return Fail("ssh: missing key after the options");
  rest = Trim(s.substr(i));
  return options;
}

}  // namespace

bool IsBlankOrComment(std::string_view line) {
  line = Trim(line);
  return line.empty() || line.front() == '#';
}

Result<AuthorizedKey> ParseAuthorizedKeyLine(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == '#') return Fail("ssh: no key found");
  std::string_view unused;
  // Tried first, since ParseOptions would accept a key type as an option.
  if (KnownType(FirstWord(line, unused))) return ParseKeyFields(line);
  std::string_view rest;
  auto options = ParseOptions(line, rest);
  if (!options) return std::unexpected(options.error());
  auto key = ParseKeyFields(rest);
  if (!key) return std::unexpected(key.error());
  key->options = std::move(*options);
  return key;
}

Result<NextKey> NextAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Advanced before the line is parsed, so that text is already the part after it when the key
    // is returned.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (IsBlankOrComment(line)) continue;
    // The reason a line failed is dropped here and the loop goes on.
    if (auto key = ParseAuthorizedKeyLine(line)) return NextKey{std::move(*key), text};
  }
  return Fail("ssh: no key found");
}

Result<std::vector<AuthorizedKey>> ParseAuthorizedKeys(std::string_view text) {
  std::vector<AuthorizedKey> keys;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (IsBlankOrComment(line)) continue;
    auto key = ParseAuthorizedKeyLine(line);
    if (!key) return Fail("line " + std::to_string(number) + ": " + key.error().text());
    keys.push_back(std::move(*key));
  }
  if (keys.empty()) return Fail("ssh: no key found");
  return keys;
}

}  // namespace orvane::sshkey
