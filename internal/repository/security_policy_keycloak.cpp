#include "internal/repository/security_policy_keycloak.h"

#include "internal/infra/keycloak/password_policy.h"

namespace orvane::repository {
namespace {

std::string ProductRealmName(const config::KeycloakConfig& config) {
  return config.orvaneRealmRepresentation ? config.orvaneRealmRepresentation->realm : std::string();
}

}  // namespace

Result<std::vector<domain::PasswordPolicy>> SecurityPolicyKeycloak::GetPasswordPolicy(const Context& ctx) {
  auto realm = keycloak_->GetRealm(ctx, ProductRealmName(config_));
  if (!realm) return Fail(realm.error());
  std::vector<domain::PasswordPolicy> out;
  auto text = realm->PasswordPolicy();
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

Result<void> SecurityPolicyKeycloak::SetPasswordPolicy(const Context& ctx,
                                                       const std::vector<domain::PasswordPolicy>& params) {
  auto realm = keycloak_->GetRealm(ctx, ProductRealmName(config_));
  if (!realm) return Fail(realm.error());
  std::vector<keycloak::QPasswordPolicyType> pairs;
  pairs.reserve(params.size());
  for (const auto& p : params) pairs.push_back({p.Type, p.Value});
  auto policy = keycloak::NewQPasswordPolicy(pairs);
  if (!policy) return Fail(policy.error());
  realm->SetPasswordPolicy(policy->ToString());
  return keycloak_->UpdateRealm(ctx, *realm);
}

}  // namespace orvane::repository
