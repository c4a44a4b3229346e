// Two-factor login through the identity server: the requirement of the
// browser flow's "Browser - Conditional OTP" step, and the removal of a
// user's one-time-password credentials. Keeps nothing between calls.
#pragma once

#include <memory>

#include "internal/domain/mfa_repository.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

class MFAKeycloak : public domain::IMFARepository {
 public:
  explicit MFAKeycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak) : keycloak_(std::move(keycloak)) {}

  Result<void> DisableGlobal2FA(const Context& ctx) override;
  Result<void> EnableGlobal2FA(const Context& ctx) override;
  Result<bool> GetGlobal2FAEnabled(const Context& ctx) override;
  Result<void> UserReset2FA(const Context& ctx, const std::string& userId) override;

  static constexpr char kBrowserFlow[] = "browser";
  static constexpr char kConditionalOTP[] = "Browser - Conditional OTP";

 private:
  Result<keycloak::kelvoro::ModifyAuthenticationExecutionRepresentation> conditionalOTP(const Context& ctx);
  Result<void> setRequirement(const Context& ctx, const std::string& requirement);

  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
};

}  // namespace orvane::repository
