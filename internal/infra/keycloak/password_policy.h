// QPasswordPolicy: the codec between the platform's list of password rules
// and the identity server's password-policy text ("length(8) and digits(1)").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::keycloak {

struct QPasswordPolicyType {
  std::string Type;
  std::string Value;
  bool operator==(const QPasswordPolicyType&) const = default;
};

class QPasswordPolicy {
 public:
  std::vector<QPasswordPolicyType> QPasswordPolicyTypes;
  std::string Operator = "and";

  // Each setter checks its value, then replaces the value of the first rule
  // of its type or appends the rule.
  Result<void> MinimumLength(std::string_view value);        // "length", 8 to 32
  Result<void> NotRecentlyUsed(std::string_view value);      // "passwordHistory", at least 1
  Result<void> Digits(std::string_view value);               // "digits", at least 0
  Result<void> UppercaseCharacters(std::string_view value);  // "upperCase", at least 0
  Result<void> LowercaseCharacters(std::string_view value);  // "lowerCase", at least 0
  Result<void> SpecialCharacters(std::string_view value);    // "specialChars", at least 0
  Result<void> ExpirePassword(std::string_view value);       // "forceExpiredPasswordChange", at least 1

  // Rules as "type(value)" joined with " and "; no rules give "".
  std::string ToString() const;
  // Replaces the rules with those parsed from `text`; never fails.
  QPasswordPolicy& ToQPasswordPolicy(std::string_view text);

 private:
  void Put(std::string type, std::string value);
};

Result<QPasswordPolicy> NewQPasswordPolicy(const std::vector<QPasswordPolicyType>& pairs);

// One piece of policy text ("length(8)") as its type and value, both trimmed;
// empty ones when the piece has no "type(value)" form.
QPasswordPolicyType toPolicy(std::string_view piece);

}  // namespace orvane::keycloak
