#include "internal/repository/account_lockout_policy_keycloak.h"

#include <functional>

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
namespace {

std::string ProductRealmName(const config::KeycloakConfig& config) {
  return config.orvaneRealmRepresentation ? config.orvaneRealmRepresentation->realm : std::string();
}

// Reads the product realm, applies `change` and writes the whole realm back.
// A failed read or change writes nothing.
Result<void> ModifyProductRealm(keycloak::KeycloakInterface& kc, const Context& ctx,
                                const config::KeycloakConfig& config,
                                const std::function<void(kv::RealmRepresentation&)>& change) {
  auto realm = kc.GetRealm(ctx, ProductRealmName(config));
  if (!realm) return Fail(realm.error());
  change(*realm);
  return kc.UpdateRealm(ctx, *realm);
}

}  // namespace

Result<domain::AccountLockoutPolicy> AccountLockoutPolicyKeycloak::GetAccountLockoutPolicy(const Context& ctx) {
  auto realm = keycloak_->GetRealm(ctx, ProductRealmName(config_));
  if (!realm) return Fail(realm.error());
  domain::AccountLockoutPolicy policy;
  if (!realm->Bool("bruteForceProtected").value_or(false)) return policy;
  policy.Enabled = true;
  policy.MaxLoginFailures = realm->Int("failureFactor").value_or(0);
  policy.MaxFailureWaitSeconds = realm->Int("maxFailureWaitSeconds").value_or(0);
  policy.FailureResetSeconds = realm->Int("maxDeltaTimeSeconds").value_or(0);
  return policy;
}

Result<int64_t> AccountLockoutPolicyKeycloak::GetSessionTimeoutPolicy(const Context& ctx) {
  auto realm = keycloak_->GetRealm(ctx, ProductRealmName(config_));
  if (!realm) return Fail(realm.error());
  return realm->SsoSessionIdleTimeout().value_or(0);
}

Result<void> AccountLockoutPolicyKeycloak::SetAccountLockoutPolicy(const Context& ctx,
                                                                   const domain::AccountLockoutPolicy& policy) {
  return ModifyProductRealm(*keycloak_, ctx, config_, [&](kv::RealmRepresentation& realm) {
    if (policy.Enabled) {
      realm.Set("failureFactor", policy.MaxLoginFailures);
      realm.Set("maxFailureWaitSeconds", policy.MaxFailureWaitSeconds);
      realm.Set("maxDeltaTimeSeconds", policy.FailureResetSeconds);
      realm.Set("waitIncrementSeconds", policy.MaxFailureWaitSeconds);
    }
    realm.Set("bruteForceProtected", policy.Enabled);
  });
}

Result<void> AccountLockoutPolicyKeycloak::SetSessionTimeoutPolicy(const Context& ctx, int64_t timeoutSeconds) {
  return ModifyProductRealm(*keycloak_, ctx, config_, [&](kv::RealmRepresentation& realm) {
    realm.SetSsoSessionIdleTimeout(timeoutSeconds);
    realm.SetAccessTokenLifespan(timeoutSeconds);
  });
}

}  // namespace orvane::repository
