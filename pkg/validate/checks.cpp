/*
 * Decides whether text is a well-formed mail address, hostname, UUID or IP address. CheckEmail
 * chains the pieces: ParseMailAddress runs an AddrParser over the text and yields "local@domain",
 * length limits apply to that result, and its domain goes on to CheckHostname. AddrParser keeps
 * one piece of state, the view s_ of the text not yet read, which its methods shorten from the
 * front and put back when a reading fails. The UUID and IP checks stand alone.
 */
#include "pkg/validate/checks.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "pkg/base/gofmt.h"

namespace orvane::validate {
namespace {

bool IsAtext(unsigned char c, bool dot) {
  if (c >= 0x80) return true;  // UTF-8 is accepted in atoms
  if (std::isalnum(c)) return true;
  if (dot && c == '.') return true;
  // strchr also matches the terminating NUL of its set, so without the test for 0 a NUL byte would
  // count as an atom character.
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
}

// A small RFC 5322 address parser: enough of the grammar for the addresses
// people type (dot-atoms, quoted local parts, domain literals, display names
// as atoms or quoted strings, comments are not supported).
class AddrParser {
 public:
  // Keeps a view, so the text must outlive the parser.
  explicit AddrParser(std::string_view s) : s_(s) {}

  std::optional<std::string> ParseSingle(std::string& address) {
    if (auto err = ParseAddress(address)) return err;
    SkipSpace();
    if (!s_.empty()) return gofmt::Sprintf("mail: expected single address, got %q", s_);
    return std::nullopt;
  }

 private:
  std::optional<std::string> ParseAddress(std::string& address) {
    SkipSpace();
    if (s_.empty()) return "mail: no address";
    std::string_view saved = s_;
    std::string spec;
    // A bare address is tried first. "Name <a@b>" fails here at the missing '@', and the text is
    // then read again as a display name and angle-addr.
    if (!ConsumeAddrSpec(spec)) {
      address = spec;
      return std::nullopt;
    }
    s_ = saved;
    std::string display;
    if (Peek() != '<') {
      if (auto err = ConsumePhrase(display)) return err;
    }
    SkipSpace();
    if (!Consume('<')) {
      bool atext = true;
      // Only the wording depends on this: "plain" is all atom characters and gets "missing '@'",
      // while the space in "Full Name" gives "no angle-addr".
      for (unsigned char c : display) atext = atext && IsAtext(c, true);
      return atext ? "mail: missing '@' or angle-addr" : "mail: no angle-addr";
    }
    if (auto err = ConsumeAddrSpec(spec)) return err;
    if (!Consume('>')) return "mail: unclosed angle-addr";
    address = spec;
    return std::nullopt;
  }

  std::optional<std::string> ConsumeAddrSpec(std::string& spec) {
    std::string_view orig = s_;
    auto fail = [&](std::string text) -> std::optional<std::string> {
      // Rewinds before reporting, so a failed attempt consumes nothing, not even the spaces
      // skipped below.
      s_ = orig;
      return text;
    };
    SkipSpace();
    if (s_.empty()) return fail("mail: no addr-spec");
    std::string local;
    if (Peek() == '"') {
      if (auto err = ConsumeQuoted(local)) return fail(*err);
    } else {
      if (auto err = ConsumeAtom(true, false, local)) return fail(*err);
    }
    if (!Consume('@')) return fail("mail: missing @ in addr-spec");
    SkipSpace();
    if (s_.empty()) return fail("mail: no domain in addr-spec");
    std::string domain;
    if (Peek() == '[') {
      size_t close = s_.find(']');
      if (close == std::string_view::npos) return fail("mail: unclosed domain-literal");
      // The literal keeps its brackets and its content is not looked at here; CheckHostname later
      // refuses the '[', so CheckEmail rejects such a domain.
      domain = std::string(s_.substr(0, close + 1));
      s_.remove_prefix(close + 1);
    } else if (auto err = ConsumeAtom(true, false, domain)) {
      return fail(*err);
    }
    spec = local + "@" + domain;
    return std::nullopt;
  }

  // phrase = 1*word. Words are read more permissively than addresses (dots
  // anywhere, as obsolete phrases allow). Every turn consumes at least one
  // character or ends the loop: a word that cannot be read ends the phrase,
  // and only a phrase without any word is an error.
  std::optional<std::string> ConsumePhrase(std::string& phrase) {
    bool any = false;
    std::optional<std::string> err;
    while (true) {
      SkipSpace();
      if (s_.empty()) break;
      std::string word;
      err = Peek() == '"' ? ConsumeQuoted(word) : ConsumeAtom(true, true, word);
      if (err) break;
      if (any) phrase += ' ';
      phrase += word;
      any = true;
    }
    if (!any) return gofmt::Sprintf("mail: missing word in phrase: %s", err.value_or(""));
    return std::nullopt;
  }

  // Reads a quoted string; consumes nothing when it fails.
  std::optional<std::string> ConsumeQuoted(std::string& out) {
    // The caller has already seen the opening quote; on empty text substr(1) would throw.
    std::string_view rest = s_.substr(1);
    while (!rest.empty()) {
      char c = rest.front();
      rest.remove_prefix(1);
      if (c == '"') {
        s_ = rest;
        return std::nullopt;
      }
      // A backslash takes the next character literally, so \" does not close the string, and a
      // backslash at the very end leaves it unclosed.
      if (c == '\\') {
        if (rest.empty()) break;
        c = rest.front();
        rest.remove_prefix(1);
      }
      out += c;
    }
    out.clear();
    return "mail: unclosed quoted-string";
  }

  // Reads an atom (a dot-atom when `dot`); consumes nothing when it fails.
  // A permissive read takes dots anywhere in it.
  std::optional<std::string> ConsumeAtom(bool dot, bool permissive, std::string& out) {
    size_t i = 0;
    while (i < s_.size() && IsAtext(static_cast<unsigned char>(s_[i]), dot)) ++i;
    if (i == 0) return "mail: invalid string";
    // From here the atom has at least one character, so front() and back() below are defined.
    std::string_view atom = s_.substr(0, i);
    if (dot && !permissive) {
      if (atom.front() == '.') return "mail: leading dot in atom";
      if (atom.back() == '.') return "mail: trailing dot in atom";
      if (atom.find("..") != std::string_view::npos) return "mail: double dot in atom";
    }
    out = std::string(atom);
    s_.remove_prefix(i);
    return std::nullopt;
  }

  void SkipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t' || s_.front() == '\r' || s_.front() == '\n')) {
      s_.remove_prefix(1);
    }
  }
  char Peek() const { return s_.empty() ? '\0' : s_.front(); }
  bool Consume(char c) {
    if (Peek() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  std::string_view s_;
};

}  // namespace

std::optional<std::string> ParseMailAddress(std::string_view text, std::string& address) {
  return AddrParser(text).ParseSingle(address);
}

std::optional<std::string> CheckHostname(std::string_view host) {
  if (host.size() > 253) return "hostname cannot exceed 253 characters";
  std::string s(host);
  // Only one trailing dot is dropped, after the length test, so it counts towards the 253. "a.."
  // still fails through its empty last part.
  if (!s.empty() && s.back() == '.') s.pop_back();
  // tolower needs an unsigned value, because a negative char is outside its domain.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = std::string_view(s).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty host reaches this line with one empty part and fails; the test also makes front()
    // and back() below defined.
    if (part.empty() || part.size() > 63) return "hostname part must be non-empty and cannot exceed 63 characters";
    if (part.front() == '-') return "hostname parts cannot begin with hyphens";
    if (part.back() == '-') return "hostname parts cannot end with hyphens";
    for (size_t i = 0; i < part.size();) {
      auto c = static_cast<unsigned char>(part[i]);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
        ++i;
        continue;
      }
      // The offending character, whole when it is a UTF-8 sequence.
      size_t n = 1;
      if (c >= 0xC0) {
        while (i + n < part.size() && (static_cast<unsigned char>(part[i + n]) & 0xC0) == 0x80 && n < 4) ++n;
      }
      return gofmt::Sprintf("hostname parts can only contain alphanumeric characters or hyphens, got %q",
                            std::string(part.substr(i, n)));
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return std::nullopt;
}

std::optional<std::string> CheckEmail(std::string_view text) {
  std::string address;
  if (auto err = ParseMailAddress(text, address)) return err;
  if (address.size() > 254) return "email addresses cannot exceed 254 characters";
  size_t at = address.find('@');
  // The index of the first '@' is also the number of bytes before it: 65 letters put it at index
  // 65 and fail, 64 pass.
  if (at > 64) return "email address local phrase cannot exceed 64 characters";
  return CheckHostname(std::string_view(address).substr(at + 1));
}

std::optional<std::string> CheckUuid(std::string_view s) {
  // Each group after the first needs a hyphen before it, so 32 digits and four hyphens make 36
  // characters. Either letter case passes.
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (pos >= s.size() || s[pos] != '-') return "invalid uuid format";
      ++pos;
    }
    for (int i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[pos]))) return "invalid uuid format";
    }
  }
  // Without this a valid UUID followed by more text would pass.
  if (pos != s.size()) return "invalid uuid format";
  return std::nullopt;
}

// inet_pton reads a C string: a text with NUL in it is no address.
bool IsIPv4(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  // A view need not end in NUL, so inet_pton gets a terminated copy. It returns 1 only for a valid
  // address.
  std::string s(text);
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace orvane::validate
