// The enterprise-messaging OAuth2 provider in the product realm, through the
// identity-server wrapper: an identity provider whose alias and provider id
// are the provider name, with five settings and a source mapper (attribute
// value "WeChatWork"). Its secret reads back masked; an update that sends the
// mask or an empty secret keeps the stored one, and adds the source mapper
// when it is missing. Updates of this process run one at a time.
#pragma once

#include <memory>
#include <mutex>

#include "internal/domain/oauth2.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

class Oauth2Keycloak : public domain::IOauth2Repository {
 public:
  explicit Oauth2Keycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak) : keycloak_(std::move(keycloak)) {}

  Result<std::string> CreateOauth2Provider(const Context& ctx, const domain::Oauth2& provider) override;
  Result<void> DeleteOauth2Provider(const Context& ctx, const std::string& alias) override;
  // Not found in the identity server: an empty record and no error.
  Result<domain::Oauth2> GetOauth2Provider(const Context& ctx, const std::string& alias) override;
  Result<void> UpdateOauth2Provider(const Context& ctx, const domain::Oauth2& provider) override;

  static keycloak::kv::IdentityProviderRepresentation RecordOf(const domain::Oauth2& provider);
  static keycloak::kv::IdentityProviderMapper SourceMapper(const std::string& alias);

 private:
  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  std::mutex updates_;
};

}  // namespace orvane::repository
