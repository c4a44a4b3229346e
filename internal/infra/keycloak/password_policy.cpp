/*
 * Converts password rules to policy text and back. NewQPasswordPolicy sends each numeric rule it
 * knows to the setter for its type; the setter parses the number, tests its range and stores the
 * rule through Put, and ToString joins the stored rules with Operator. In the other direction
 * ToQPasswordPolicy splits text at Operator and hands each piece to toPolicy, with no range check.
 * Both directions work on the same rule list, whose order is the order of the text.
 */
#include "internal/infra/keycloak/password_policy.h"

#include <re2/re2.h>

#include <charconv>

#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::keycloak {

namespace {

// The integer parser's refusal for a value that is not a decimal integer.
Result<int64_t> ParseInt(std::string_view value) {
  int64_t n = 0;
  // from_chars skips no leading space and takes no plus sign, so " 8" and "+8" are refused as
  // invalid syntax.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return Fail(gofmt::Sprintf("strconv.Atoi: parsing %q: value out of range", value));
  }
  // The end check refuses trailing text: "8x" yields 8 but stops before the x.
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
    return Fail(gofmt::Sprintf("strconv.Atoi: parsing %q: invalid syntax", value));
  }
  return n;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // Blank or empty input makes both searches return npos, so b is tested before the length is
  // computed from e.
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

}  // namespace

// A repeated type keeps its first position: length 10, digits 1, length 12 ends as length(12) and
// digits(1).
void QPasswordPolicy::Put(std::string type, std::string value) {
  for (auto& rule : QPasswordPolicyTypes) {
    if (rule.Type == type) {
      rule.Value = std::move(value);
      return;
    }
  }
  QPasswordPolicyTypes.push_back({std::move(type), std::move(value)});
}

// The test expression reads n, the parsed number, from the expanded body. Put receives the
// original text rather than n, so "08" passes the length test and is stored as "08". A refused
// value returns before Put and leaves the rules unchanged.
#define ORVANE_POLICY_SETTER(Name, type, test, message)  \
  Result<void> QPasswordPolicy::Name(std::string_view value) { \
    auto n = ParseInt(value);                             \
    if (!n) return Fail(n.error());                       \
    if (!(test)) return Fail(message);                    \
    Put(type, std::string(value));                        \
    return Ok();                                          \
  }

ORVANE_POLICY_SETTER(MinimumLength, "length", *n >= 8 && *n <= 32,
                     gofmt::Sprintf("password length must be in the range of %d to %d", 8, 32))
ORVANE_POLICY_SETTER(NotRecentlyUsed, "passwordHistory", *n >= 1, "recently unused password must be greater than 0")
ORVANE_POLICY_SETTER(Digits, "digits", *n >= 0, "contains at least 0 digits or more")
ORVANE_POLICY_SETTER(UppercaseCharacters, "upperCase", *n >= 0, "contains at least 0 uppercase characters or more")
ORVANE_POLICY_SETTER(LowercaseCharacters, "lowerCase", *n >= 0, "contains at least 0 lowercase characters or more")
ORVANE_POLICY_SETTER(SpecialCharacters, "specialChars", *n >= 0, "contains at least 0 special characters or more")
ORVANE_POLICY_SETTER(ExpirePassword, "forceExpiredPasswordChange", *n >= 1,
                     "password validity length must be greater than 0")
#undef ORVANE_POLICY_SETTER

std::string QPasswordPolicy::ToString() const {
  std::string out;
  for (size_t i = 0; i < QPasswordPolicyTypes.size(); ++i) {
    if (i) out += gofmt::Sprintf(" %v ", Operator);
    out += gofmt::Sprintf("%v(%v)", QPasswordPolicyTypes[i].Type, QPasswordPolicyTypes[i].Value);
  }
  return out;
}

QPasswordPolicyType toPolicy(std::string_view piece) {
  // The type as long as possible (no double quotes), then "(value)".
  static const re2::RE2 kRule(R"re((?P<type>[^"]+)\((?P<value>[^)]+)\))re");
  std::string type, value;
  if (re2::RE2::PartialMatch(piece, kRule, &type, &value)) return {Trim(type), Trim(value)};
  return {};
}

// Operator is searched for without surrounding spaces, which toPolicy trims off, so "length(8)and
// digits(2)" splits too. Empty text still yields one rule, with empty type and value.
QPasswordPolicy& QPasswordPolicy::ToQPasswordPolicy(std::string_view text) {
  std::vector<QPasswordPolicyType> rules;
  size_t i = 0;
  while (true) {
    // An empty Operator would match at i each time without moving i forward, so the loop would not
    // end; the whole text is taken as one piece instead.
    size_t j = Operator.empty() ? std::string_view::npos : text.find(Operator, i);
    rules.push_back(toPolicy(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
    if (j == std::string_view::npos) break;
    i = j + Operator.size();
  }
  QPasswordPolicyTypes = std::move(rules);
  return *this;
}

// Pairs are applied in order, and the first refused value ends the construction with its error.
// Unknown types are logged and left out of the result.
Result<QPasswordPolicy> NewQPasswordPolicy(const std::vector<QPasswordPolicyType>& pairs) {
  QPasswordPolicy p;
  for (const auto& [type, value] : pairs) {
    Result<void> r = Ok();
    if (type == "length") {
      r = p.MinimumLength(value);
    } else if (type == "digits") {
      r = p.Digits(value);
    } else if (type == "lowerCase") {
      r = p.LowercaseCharacters(value);
    } else if (type == "upperCase") {
      r = p.UppercaseCharacters(value);
    } else if (type == "specialChars") {
      r = p.SpecialCharacters(value);
    } else if (type == "passwordHistory") {
      r = p.NotRecentlyUsed(value);
    } else if (type == "forceExpiredPasswordChange") {
      r = p.ExpirePassword(value);
    } else if (type == "notUsername" || type == "notEmail") {
      bool found = false;
      for (auto& rule : p.QPasswordPolicyTypes) {
        if (rule.Type == type) {
          // The given value is dropped; the fixed word keeps the parentheses non-empty, which
          // toPolicy needs to read the rule back.
          rule.Value = "undefined";
          found = true;
          break;
        }
      }
      if (!found) p.QPasswordPolicyTypes.push_back({type, "undefined"});
    } else {
      log::Infof("unknown password policy: %v(%v)", type, value);
    }
    if (!r) return Fail(r.error());
  }
  return p;
}

}  // namespace orvane::keycloak
