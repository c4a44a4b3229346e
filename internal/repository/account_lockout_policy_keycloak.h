// The account lockout and session timeout policies as settings of the product
// realm: every read is one realm read; every write sends only the members of
// its policy (see realm_settings_write.h), so it leaves every other realm
// member as it is, also while other settings are written at the same time.
#pragma once

#include <memory>

#include "internal/domain/account_lockout_policy_repository.h"
#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

class AccountLockoutPolicyKeycloak : public domain::IAccountLockoutPolicyRepository {
 public:
  AccountLockoutPolicyKeycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak, config::KeycloakConfig config)
      : keycloak_(std::move(keycloak)), config_(std::move(config)) {}

  Result<domain::AccountLockoutPolicy> GetAccountLockoutPolicy(const Context& ctx) override;
  Result<int64_t> GetSessionTimeoutPolicy(const Context& ctx) override;
  Result<void> SetAccountLockoutPolicy(const Context& ctx, const domain::AccountLockoutPolicy& policy) override;
  Result<void> SetSessionTimeoutPolicy(const Context& ctx, int64_t timeoutSeconds) override;

 private:
  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  config::KeycloakConfig config_;
};

}  // namespace orvane::repository
