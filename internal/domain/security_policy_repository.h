// The password policy: a setting of the product realm in the identity
// server, kept there as policy text and seen here as a list of rules.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// One password rule, such as {"length", "8"} or {"digits", "1"}.
struct PasswordPolicy {
  std::string Type;
  std::string Value;
  bool operator==(const PasswordPolicy&) const = default;
};

class ISecurityPolicyRepository {
 public:
  virtual ~ISecurityPolicyRepository() = default;

  // The realm's rules in their order; none when the realm has no policy.
  virtual Result<std::vector<PasswordPolicy>> GetPasswordPolicy(const Context& ctx) = 0;
  // Replaces the realm's rules. Rules the policy codec refuses leave the
  // realm unchanged and fail with the codec's message.
  virtual Result<void> SetPasswordPolicy(const Context& ctx, const std::vector<PasswordPolicy>& params) = 0;
};

}  // namespace orvane::domain
