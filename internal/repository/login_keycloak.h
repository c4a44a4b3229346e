// The token-endpoint call of the login and password-check flows, made by this
// store's own HTTP client against the product realm. The product client's
// secret is looked up once and kept; an empty one is looked up again on the
// next call, and so is one the token endpoint refuses with 401 (the call is
// then repeated once with the secret read anew).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/domain/login_repository.h"
#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak_interface.h"
#include "pkg/http/client.h"

namespace orvane::repository {

class LoginKeycloakRepository : public domain::ILoginRepository {
 public:
  // `trust` extends the system roots for the identity server's certificate.
  LoginKeycloakRepository(std::shared_ptr<keycloak::KeycloakInterface> keycloak, config::KeycloakConfig config,
                          const keycloak::kelvoro::TrustSettings& trust = {});

  Result<domain::LoginTokens> OpenidConnectToken(const Context& ctx, const domain::LoginGrant& grant) override;
  // The product client's logout with the refresh token; when that fails,
  // the admin API's delete of the session the answer named.
  Result<void> EndSession(const Context& ctx, const domain::LoginTokens& tokens) override;

 private:
  Result<std::string> clientSecretOnce();
  // The product realm's OIDC endpoint `leaf` (token, logout).
  Result<std::string> endpoint(const std::string& leaf) const;
  // Drops the kept secret when it is still `stale`.
  void forgetClientSecret(const std::string& stale);

  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  config::KeycloakConfig config_;
  std::shared_ptr<http::Client> httpClient_;
  std::mutex mu_;            // guards clientSecret_
  std::string clientSecret_;  // the product client's secret once looked up
};

}  // namespace orvane::repository
