/*
 * Table-driven tests of both directions of the policy codec. The first builds a policy from pairs
 * and compares either its text or the exact refusal; the second parses text and compares the
 * resulting rule list, including pieces that have no rule form.
 */
#include "internal/infra/keycloak/password_policy.h"

#include <gtest/gtest.h>

namespace orvane::keycloak {
namespace password_policy_test {
namespace {

using Rules = std::vector<QPasswordPolicyType>;

// The length cases sit on and just outside the limits: 8 passes, 7 and 33 are refused. A later
// length 12 replaces the earlier 10 in its first place, and the unknown type is skipped without
// failing the rule after it.
TEST(QPasswordPolicy, ConstructionChecksEachRule) {
  struct Case {
    Rules in;
    std::string text;   // ToString when it succeeds
    std::string error;  // else the refusal
  } cases[] = {
      {{{"length", "8"}}, "length(8)", ""},
      {{{"length", "7"}}, "", "password length must be in the range of 8 to 32"},
      {{{"length", "33"}}, "", "password length must be in the range of 8 to 32"},
      {{{"length", "x"}}, "", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {{{"digits", "0"}}, "digits(0)", ""},
      {{{"digits", "-1"}}, "", "contains at least 0 digits or more"},
      {{{"passwordHistory", "0"}}, "", "recently unused password must be greater than 0"},
      {{{"forceExpiredPasswordChange", "0"}}, "", "password validity length must be greater than 0"},
      {{{"notEmail", "whatever"}}, "notEmail(undefined)", ""},
      {{{"bogus", "1"}, {"upperCase", "2"}}, "upperCase(2)", ""},
      {{{"length", "10"}, {"digits", "1"}, {"notUsername", "x"}}, "length(10) and digits(1) and notUsername(undefined)",
       ""},
      {{{"length", "10"}, {"digits", "1"}, {"length", "12"}}, "length(12) and digits(1)", ""},
      {{}, "", ""},
  };
  // A non-empty error marks a case that must fail, so the empty input can expect empty text and
  // still succeed.
  for (const auto& c : cases) {
    auto p = NewQPasswordPolicy(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.error;
      EXPECT_EQ(p.error().text(), c.error);
    } else {
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ(p->ToString(), c.text);
    }
  }
}

// Pieces without "type(value)" are kept as empty rules rather than dropped, so the rule count
// equals the piece count.
TEST(QPasswordPolicy, ParsingPolicyText) {
  struct Case {
    std::string text;
    Rules want;
  } cases[] = {
      {"length(8) and notUsername(undefined)", {{"length", "8"}, {"notUsername", "undefined"}}},
      {"length(8)and digits(2)", {{"length", "8"}, {"digits", "2"}}},
      {"length(8) and nothing", {{"length", "8"}, {"", ""}}},
      {"", {{"", ""}}},
      {"hashAlgorithm(pbkdf2-sha256) and length( 9 )", {{"hashAlgorithm", "pbkdf2-sha256"}, {"length", "9"}}},
  };
  for (const auto& c : cases) {
    QPasswordPolicy p;
    // The seeded rule must be gone afterwards, which shows that parsing replaces the list and does
    // not append to it.
    p.QPasswordPolicyTypes = {{"old", "1"}};
    EXPECT_EQ(p.ToQPasswordPolicy(c.text).QPasswordPolicyTypes, c.want) << c.text;
  }
}

}  // namespace
}  // namespace password_policy_test
}  // namespace orvane::keycloak
