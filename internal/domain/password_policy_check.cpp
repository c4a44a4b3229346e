/*
 * Judges a new password against a list of policy rules in a single pass. CountOf measures the
 * password once, then the rules are compared in list order and the first broken one supplies the
 * refusal. A rule type that the chain does not name is passed over. PolicyNeedsEmail tells a
 * caller beforehand whether the owner's address has to be looked up, since notEmail is skipped
 * while that address is empty.
 */
#include "internal/domain/password_policy_check.h"

#include <charconv>
#include <cstdint>

#include "pkg/base/gofmt.h"

namespace orvane::domain {
namespace {

// What a password holds, counted per code point. Outside ASCII a code point
// counts for every class it might belong to.
struct Counts {
  int64_t utf16 = 0;  // the length as the identity server measures it
  int64_t digits = 0, upper = 0, lower = 0, special = 0;
};

// Walks the UTF-8 bytes one code point at a time. For "A1\xC3\xA9" it yields utf16 3, digits 2,
// upper 2, lower 1 and special 1, because the last code point counts in all four classes.
Counts CountOf(std::string_view s) {
  Counts c;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++c.utf16;
      if (b >= '0' && b <= '9') {
        ++c.digits;
      } else if (b >= 'A' && b <= 'Z') {
        ++c.upper;
      } else if (b >= 'a' && b <= 'z') {
        ++c.lower;
      } else {
        ++c.special;
      }
      ++i;
      continue;
    }
    // A lead byte and its continuation bytes; a stray byte is one unit.
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text counts as a single byte, which also keeps the loop
    // below from reading past the end.
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        // Only the lead byte is consumed here, so the byte that broke the sequence is classified
        // by itself in the next round.
        len = 1;
        break;
      }
    }
    // Four-byte sequences lie above U+FFFF and take a surrogate pair in UTF-16, hence two units.
    c.utf16 += len == 4 ? 2 : 1;
    ++c.digits, ++c.upper, ++c.lower, ++c.special;
    i += len;
  }
  return c;
}

// Changes A to Z only; other bytes stay as they are, so two names differing in the case of an
// accented letter do not compare equal.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// A rule's number; `fallback` when it holds none.
int64_t NumberOf(const std::string& value, int64_t fallback) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole text must be a number: "", "8 " and a value too large for int64_t all give the
  // fallback.
  if (ec != std::errc() || end != value.data() + value.size()) return fallback;
  return n;
}

std::string Refusal(const char* key, const std::string& text) {
  return std::string("400 Bad Request: ") + key + ": " + text;
}

}  // namespace

bool PolicyNeedsEmail(const std::vector<PasswordPolicy>& rules) {
  for (const auto& r : rules) {
    if (r.Type == "notEmail") return true;
  }
  return false;
}

std::optional<std::string> PasswordPolicyRefusal(const std::vector<PasswordPolicy>& rules,
                                                 const PasswordOwner& owner, std::string_view newPassword,
                                                 std::string_view oldPassword) {
  const Counts c = CountOf(newPassword);
  for (const auto& rule : rules) {
    const std::string& t = rule.Type;
    if (t == "length") {
      const int64_t n = NumberOf(rule.Value, 8);
      if (c.utf16 < n) return Refusal("invalidPasswordMinLengthMessage", gofmt::Sprintf("Invalid password: minimum length %d.", n));
    } else if (t == "maxLength") {
      const int64_t n = NumberOf(rule.Value, 64);
      if (c.utf16 > n) return Refusal("invalidPasswordMaxLengthMessage", gofmt::Sprintf("Invalid password: maximum length %d.", n));
    } else if (t == "digits") {
      const int64_t n = NumberOf(rule.Value, 1);
      if (c.digits < n) {
        return Refusal("invalidPasswordMinDigitsMessage",
                       gofmt::Sprintf("Invalid password: must contain at least %d numerical digits.", n));
      }
    } else if (t == "upperCase") {
      const int64_t n = NumberOf(rule.Value, 1);
      if (c.upper < n) {
        return Refusal("invalidPasswordMinUpperCaseCharsMessage",
                       gofmt::Sprintf("Invalid password: must contain at least %d upper case characters.", n));
      }
    } else if (t == "lowerCase") {
      const int64_t n = NumberOf(rule.Value, 1);
      if (c.lower < n) {
        return Refusal("invalidPasswordMinLowerCaseCharsMessage",
                       gofmt::Sprintf("Invalid password: must contain at least %d lower case characters.", n));
      }
    } else if (t == "specialChars") {
      const int64_t n = NumberOf(rule.Value, 1);
      if (c.special < n) {
        return Refusal("invalidPasswordMinSpecialCharsMessage",
                       gofmt::Sprintf("Invalid password: must contain at least %d special characters.", n));
      }
    } else if (t == "notUsername") {
      // Without the check for an empty name, an empty password would count as equal to an unknown
      // username.
      if (!owner.username.empty() && AsciiLower(newPassword) == AsciiLower(owner.username)) {
        return Refusal("invalidPasswordNotUsernameMessage", "Invalid password: must not be equal to the username.");
      }
    } else if (t == "notEmail") {
      if (!owner.email.empty() && AsciiLower(newPassword) == AsciiLower(owner.email)) {
        return Refusal("invalidPasswordNotEmailMessage", "Invalid password: must not be equal to the email.");
      }
    } else if (t == "passwordHistory") {
      // The current password is the newest of the history: the new one may
      // not repeat what the caller says it is.
      const int64_t n = NumberOf(rule.Value, 3);
      // A history of 0 or less turns the rule off, and an empty oldPassword means there is nothing
      // to compare with.
      if (n >= 1 && !oldPassword.empty() && newPassword == oldPassword) {
        return Refusal("invalidPasswordHistoryMessage",
                       gofmt::Sprintf("Invalid password: must not be equal to any of last %d passwords.", n));
      }
    }
  }
  return std::nullopt;
}

}  // namespace orvane::domain
