/*
 * Translates the two policies to realm members and back. The getters fetch the realm on each call
 * and read an absent number as zero; the setters start from ProductRealmChange, add their members
 * and hand the result to UpdateRealm, whose outcome goes back to the caller untouched.
 */
#include "internal/repository/account_lockout_policy_keycloak.h"

#include "internal/repository/realm_settings_write.h"

namespace orvane::repository {

Result<domain::AccountLockoutPolicy> AccountLockoutPolicyKeycloak::GetAccountLockoutPolicy(const Context& ctx) {
  auto realm = keycloak_->GetRealm(ctx, ProductRealmOf(config_));
  if (!realm) return Fail(realm.error());
  domain::AccountLockoutPolicy policy;
  // An absent switch counts as off. Returning here hides numbers the realm may still hold from an
  // earlier enabled policy, so a disabled policy reads as all zeros.
  if (!realm->Bool("bruteForceProtected").value_or(false)) return policy;
  policy.Enabled = true;
  policy.MaxLoginFailures = realm->Int("failureFactor").value_or(0);
  policy.MaxFailureWaitSeconds = realm->Int("maxFailureWaitSeconds").value_or(0);
  policy.FailureResetSeconds = realm->Int("maxDeltaTimeSeconds").value_or(0);
  return policy;
}

Result<int64_t> AccountLockoutPolicyKeycloak::GetSessionTimeoutPolicy(const Context& ctx) {
  auto realm = keycloak_->GetRealm(ctx, ProductRealmOf(config_));
  if (!realm) return Fail(realm.error());
  return realm->SsoSessionIdleTimeout().value_or(0);
}

Result<void> AccountLockoutPolicyKeycloak::SetAccountLockoutPolicy(const Context& ctx,
                                                                   const domain::AccountLockoutPolicy& policy) {
  auto change = ProductRealmChange(config_);
  if (policy.Enabled) {
    change.Set("failureFactor", policy.MaxLoginFailures);
    change.Set("maxFailureWaitSeconds", policy.MaxFailureWaitSeconds);
    change.Set("maxDeltaTimeSeconds", policy.FailureResetSeconds);
    // Keycloak lengthens the wait by this step up to the maximum. With both at 60, the first
    // lockout already lasts the full 60 seconds.
    change.Set("waitIncrementSeconds", policy.MaxFailureWaitSeconds);
  }
  change.Set("bruteForceProtected", policy.Enabled);
  return keycloak_->UpdateRealm(ctx, change);
}

Result<void> AccountLockoutPolicyKeycloak::SetSessionTimeoutPolicy(const Context& ctx, int64_t timeoutSeconds) {
  auto change = ProductRealmChange(config_);
  change.SetSsoSessionIdleTimeout(timeoutSeconds);
  // Both members get the same number, but GetSessionTimeoutPolicy reads back only the idle
  // timeout.
  change.SetAccessTokenLifespan(timeoutSeconds);
  return keycloak_->UpdateRealm(ctx, change);
}

}  // namespace orvane::repository
