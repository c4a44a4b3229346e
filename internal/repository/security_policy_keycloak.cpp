/*
 * Converts between the realm's single policy text and a list of type/value rules: a read fetches
 * the realm and decodes its text, a write encodes the list and sends it as a realm change.
 */
#include "internal/repository/security_policy_keycloak.h"

#include "internal/infra/keycloak/password_policy.h"
#include "internal/repository/realm_settings_write.h"

namespace orvane::repository {

Result<std::vector<domain::PasswordPolicy>> SecurityPolicyKeycloak::GetPasswordPolicy(const Context& ctx) {
  auto realm = keycloak_->GetRealm(ctx, ProductRealmOf(config_));
  if (!realm) return Fail(realm.error());
  std::vector<domain::PasswordPolicy> out;
  auto text = realm->PasswordPolicy();
  // A realm without a policy text gives an empty list, not an error.
  if (!text) return out;
  keycloak::QPasswordPolicy codec;
  for (const auto& rule : codec.ToQPasswordPolicy(*text).QPasswordPolicyTypes) {
    // The codec answers a piece that is no "type(value)" (and an empty
    // policy text) as a rule without type; there is no such rule.
    if (rule.Type.empty()) continue;
    out.push_back({rule.Type, rule.Value});
  }
  return out;
}

// The text is built from params alone, without reading the current rules, so a rule left out of
// params is dropped.
Result<void> SecurityPolicyKeycloak::SetPasswordPolicy(const Context& ctx,
                                                       const std::vector<domain::PasswordPolicy>& params) {
  std::vector<keycloak::QPasswordPolicyType> pairs;
  pairs.reserve(params.size());
  for (const auto& p : params) pairs.push_back({p.Type, p.Value});
  auto policy = keycloak::NewQPasswordPolicy(pairs);
  // A list the codec refuses ends here, before any update is sent.
  if (!policy) return Fail(policy.error());
  auto change = ProductRealmChange(config_);
  change.SetPasswordPolicy(policy->ToString());
  return keycloak_->UpdateRealm(ctx, change);
}

}  // namespace orvane::repository
