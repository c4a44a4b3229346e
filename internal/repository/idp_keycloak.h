// External OIDC identity providers in the product realm, through the
// identity-server wrapper. Create and update write the provider record whole
// (alias, internalId, providerId, displayName, enabled, first-login flow and
// eight settings) and then make sure of its source mapper (attribute value
// "OIDC"). Secrets read back masked; an update that sends the mask keeps the
// stored secret. Updates of this process run one at a time, so an update
// that keeps the stored secret cannot write back a secret that another
// update has just replaced.
#pragma once

#include <memory>
#include <mutex>

#include "internal/domain/idp.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

class IDPKeycloak : public domain::IIDPRepository {
 public:
  explicit IDPKeycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak) : keycloak_(std::move(keycloak)) {}

  Result<std::string> CreateIdentityProvider(const Context& ctx, const domain::IDP& idp) override;
  Result<void> DeleteIdentityProvider(const Context& ctx, const std::string& alias) override;
  Result<domain::IDP> GetIdentityProvider(const Context& ctx, const std::string& alias) override;
  Result<std::map<std::string, std::string>> ImportIdentityProviderConfig(const Context& ctx,
                                                                          const std::string& url) override;
  Result<std::vector<domain::IDP>> ListIdentityProvider(const Context& ctx) override;
  Result<void> UpdateIdentityProvider(const Context& ctx, const domain::IDP& idp) override;

  // The first-login flows: the automatic account-linking flow that the realm
  // set-up creates, and the identity server's standard one.
  static constexpr char kAutoLinkFlow[] = "auto_link_flow";
  static constexpr char kFirstBrokerLoginFlow[] = "first broker login";

  // The identity-provider record that create and update send.
  static keycloak::kv::IdentityProviderRepresentation RecordOf(const domain::IDP& idp);
  // A stored record as the API answers it, the secret masked.
  static domain::IDP IDPOf(const keycloak::kv::IdentityProviderRepresentation& rep);
  // The source mapper of an external OIDC provider.
  static keycloak::kv::IdentityProviderMapper SourceMapper(const std::string& alias);

 private:
  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  std::mutex updates_;
};

}  // namespace orvane::repository
