// OIDC clients of other applications in the product realm, through the
// wrapper. The realm's built-in clients (domain::InternalClient() and the
// product client) are never shown, changed or deleted here, and listings
// never carry a real secret.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/domain/client_repository.h"
#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

class ClientKeycloakRepository : public domain::IClientRepository {
 public:
  // `redirectURIs` are the redirect URIs of a created client. The default
  // "*" lets the client send its users anywhere after login; a deployment
  // should narrow it where it can.
  ClientKeycloakRepository(std::shared_ptr<keycloak::KeycloakInterface> keycloak, config::OrvaneClient config,
                           std::vector<std::string> redirectURIs = {"*"})
      : keycloak_(std::move(keycloak)), config_(std::move(config)), redirectURIs_(std::move(redirectURIs)) {}

  Result<void> CreateClient(const Context& ctx, const std::string& clientId, const std::string& baseURL) override;
  Result<void> DeleteClient(const Context& ctx, const std::string& id) override;
  Result<domain::Client> GetClient(const Context& ctx, const std::string& id) override;
  Result<std::vector<domain::Client>> ListClients(const Context& ctx, const std::string& clientID) override;
  Result<void> UpdateClient(const Context& ctx, const std::string& id, const std::string& clientId,
                            const std::string& name, const std::string& baseURL) override;

  static constexpr char kSecretMask[] = "**********";

 private:
  bool builtIn(const keycloak::kelvoro::Client& client) const;

  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  config::OrvaneClient config_;
  std::vector<std::string> redirectURIs_;
};

}  // namespace orvane::repository
