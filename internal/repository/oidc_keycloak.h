// The OIDC facade's pieces that come from the identity server. Token, user
// info and session calls go through the wrapper; the discovery document is
// fetched by this store's own HTTP client from the configured issuer of the
// product realm (certificate verified, bounded by the request's context).
#pragma once

#include <memory>

#include "internal/domain/oidc_repository.h"
#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak_interface.h"
#include "pkg/http/client.h"

namespace orvane::repository {

class OIDCKeycloak : public domain::IOIDCRepository {
 public:
  // `trust` extends the system roots for the issuer's certificate.
  OIDCKeycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak, config::Config config,
               const keycloak::kelvoro::TrustSettings& trust = {});

  Result<void> DeleteUserSession(const Context& ctx, const std::string& sessionState) override;
  Result<std::vector<std::string>> GetClientScopes(const Context& ctx, const std::vector<std::string>& args) override;
  Result<std::string> GetClientSecret(const Context& ctx) override;
  Result<domain::OIDCTokenResponse> GetTokenInfo(const Context& ctx, const domain::OIDCTokenRequest& req) override;
  Result<domain::OIDCUserInfoResponse> GetUserInfo(const Context& ctx, const std::string& token) override;
  Result<domain::WellKnownResponse> GetWellKnownConfig(const Context& ctx) override;

 private:
  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  config::Config config_;
  std::shared_ptr<http::Client> httpClient_;
};

}  // namespace orvane::repository
