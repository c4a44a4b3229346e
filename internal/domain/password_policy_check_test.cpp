// A new password judged by the realm's rules before the old one is tried:
// refused in the identity server's own words where the rule is certain,
// given the benefit of the doubt where only the identity server can tell.
#include "internal/domain/password_policy_check.h"

#include <gtest/gtest.h>

namespace orvane::domain {
namespace {

using PolicyRuleList = std::vector<PasswordPolicy>;

// Runs each row of the table through PasswordPolicyRefusal with the same owner and compares the
// full refusal text, so a changed word or message key fails the test. The owner's values matter
// only to the notUsername and notEmail rows, whose passwords differ from them in letter case
// alone.
TEST(PasswordPolicyRefusal, RefusesOnlyWhatTheIdentityServerWouldRefuse) {
  const PasswordOwner ann{"ann", "ann@example.com"};
  struct Case {
    const char* name;
    // Each rule is a type and a value, in the order in which the policy is judged. In the row on
    // the policy's order, "abc" breaks both digits and length 8, and digits answers because it
    // stands first.
    PolicyRuleList rules;
    // The password is given as raw UTF-8 bytes. The row outside the BMP holds two four-byte
    // sequences, which make 2 + 2 = 4 units and just meet length 4; the four two-byte letters make
    // 4 units and exceed maxLength 3.
    std::string password, old;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"no rules", {}, "x", "", ""},
      {"too short", {{"length", "8"}}, "Ab1!", "", "400 Bad Request: invalidPasswordMinLengthMessage: Invalid password: minimum length 8."},
      {"long enough", {{"length", "8"}}, "Abcdef1!", "", ""},
      // The identity server measures in UTF-16 units: four of them here.
      {"outside the BMP counts twice", {{"length", "4"}}, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "", ""},
      {"too long", {{"maxLength", "10"}}, std::string(11, 'a'), "",
       "400 Bad Request: invalidPasswordMaxLengthMessage: Invalid password: maximum length 10."},
      {"too long in letters outside ASCII", {{"maxLength", "3"}}, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "",
       "400 Bad Request: invalidPasswordMaxLengthMessage: Invalid password: maximum length 3."},
      {"no digit", {{"digits", "1"}}, "abcdefgh", "",
       "400 Bad Request: invalidPasswordMinDigitsMessage: Invalid password: must contain at least 1 numerical digits."},
      {"no upper case", {{"upperCase", "2"}}, "aB1", "",
       "400 Bad Request: invalidPasswordMinUpperCaseCharsMessage: Invalid password: must contain at least 2 upper "
       "case characters."},
      // An upper-case letter outside ASCII: only the identity server knows.
      {"a letter outside ASCII may be upper case", {{"upperCase", "1"}}, "\xC3\x89t\xC3\xA9", "", ""},
      {"no lower case", {{"lowerCase", "1"}}, "ABC", "",
       "400 Bad Request: invalidPasswordMinLowerCaseCharsMessage: Invalid password: must contain at least 1 lower "
       "case characters."},
      {"no special character", {{"specialChars", "1"}}, "Abc123", "",
       "400 Bad Request: invalidPasswordMinSpecialCharsMessage: Invalid password: must contain at least 1 special "
       "characters."},
      {"a blank is special", {{"specialChars", "1"}}, "Abc 123", "", ""},
      {"the user name", {{"notUsername", ""}}, "ANN", "",
       "400 Bad Request: invalidPasswordNotUsernameMessage: Invalid password: must not be equal to the username."},
      {"the e-mail", {{"notEmail", ""}}, "Ann@Example.com", "",
       "400 Bad Request: invalidPasswordNotEmailMessage: Invalid password: must not be equal to the email."},
      {"the old password again", {{"passwordHistory", "3"}}, "Same-Passw0rd!", "Same-Passw0rd!",
       "400 Bad Request: invalidPasswordHistoryMessage: Invalid password: must not be equal to any of last 3 "
       "passwords."},
      {"the old password without a history rule", {{"length", "8"}}, "Same-Passw0rd!", "Same-Passw0rd!", ""},
      {"a rule judged only there", {{"regexPattern", "^x$"}, {"hashIterations", "27500"}}, "abc", "", ""},
      // The first broken rule in the policy's order answers.
      {"the policy's order", {{"digits", "1"}, {"length", "8"}}, "abc", "",
       "400 Bad Request: invalidPasswordMinDigitsMessage: Invalid password: must contain at least 1 numerical digits."},
      {"a stray byte is one unit", {{"length", "2"}}, "\xFF", "",
       "400 Bad Request: invalidPasswordMinLengthMessage: Invalid password: minimum length 2."},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since every row fails at the same line of code.
    SCOPED_TRACE(c.name);
    auto refused = PasswordPolicyRefusal(c.rules, ann, c.password, c.old);
    // An accepted password gives no value, which value_or turns into the empty text the table uses
    // for acceptance. A real refusal cannot be mistaken for it, as it begins with "400 Bad
    // Request: ".
    EXPECT_EQ(refused.value_or(""), c.refusal);
  }
}

TEST(PasswordPolicyRefusal, AnUnknownAddressRefusesNothing) {
  // Address and password are both empty on purpose: they would compare equal if the rule did not
  // skip an empty address first.
  EXPECT_FALSE(PasswordPolicyRefusal({{"notEmail", ""}}, {"ann", ""}, "", ""));
  // The notEmail rule stands second, so the search has to go past the first rule to find it.
  EXPECT_TRUE(PolicyNeedsEmail({{"length", "8"}, {"notEmail", ""}}));
  EXPECT_FALSE(PolicyNeedsEmail({{"length", "8"}}));
}

}  // namespace
}  // namespace orvane::domain
