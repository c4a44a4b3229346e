// The password policy as a setting of the product realm, translated by the
// policy codec QPasswordPolicy. A write sends only the policy text (see
// realm_settings_write.h), so it leaves every other realm member as it is.
#pragma once

#include <memory>

#include "internal/domain/security_policy_repository.h"
#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

class SecurityPolicyKeycloak : public domain::ISecurityPolicyRepository {
 public:
  SecurityPolicyKeycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak, config::KeycloakConfig config)
      : keycloak_(std::move(keycloak)), config_(std::move(config)) {}

  Result<std::vector<domain::PasswordPolicy>> GetPasswordPolicy(const Context& ctx) override;
  Result<void> SetPasswordPolicy(const Context& ctx, const std::vector<domain::PasswordPolicy>& params) override;

 private:
  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  config::KeycloakConfig config_;
};

}  // namespace orvane::repository
