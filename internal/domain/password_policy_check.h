// The password rules of the realm's policy that can be judged without the
// identity server, so that a password change is refused for its new password
// before the old one is tried (trying it opens a session there).
//
// The judgement is never stricter than the identity server's: where it
// cannot tell (a letter outside ASCII may be upper case, a digit or a
// special character), the password gets the benefit of the doubt, and the
// identity server judges it when it is set. Rules it cannot judge at all
// (history beyond the current password, patterns, hashing) are left to the
// identity server. A refusal reads as the identity server's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/security_policy_repository.h"

namespace orvane::domain {

struct PasswordOwner {
  std::string username;
  std::string email;  // empty: unknown or none
};

// The refusal of `newPassword` under `rules`, or nothing. `oldPassword` is
// what the caller says the current one is: a history rule refuses it as the
// new one.
std::optional<std::string> PasswordPolicyRefusal(const std::vector<PasswordPolicy>& rules,
                                                 const PasswordOwner& owner, std::string_view newPassword,
                                                 std::string_view oldPassword);

// Whether any rule needs the owner's e-mail address.
bool PolicyNeedsEmail(const std::vector<PasswordPolicy>& rules);

}  // namespace orvane::domain
