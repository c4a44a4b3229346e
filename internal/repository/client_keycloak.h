// OIDC clients of other applications in the product realm, through the
// wrapper. The realm's built-in clients (domain::InternalClient() and the
// product client) are never shown, created, changed or deleted here, and
// listings never carry a real secret.
//
// A client written here sends its users back only below its base URL: its
// redirect URIs are "<base URL>/*" (none while the base URL is empty), kept
// in step with every base URL written, and its implicit flow is off.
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
  ClientKeycloakRepository(std::shared_ptr<keycloak::KeycloakInterface> keycloak, config::OrvaneClient config)
      : keycloak_(std::move(keycloak)), config_(std::move(config)) {}

  // A client id of a built-in client is refused ("cannot get internal
  // client") before anything is written. The identity server's refusal of
  // a taken client id comes back unchanged ("409 Conflict: Client x already
  // exists"). When a step after the create fails, the new client is
  // deleted again and that step's failure is returned.
  Result<void> CreateClient(const Context& ctx, const std::string& clientId, const std::string& baseURL) override;
  Result<void> DeleteClient(const Context& ctx, const std::string& id) override;
  Result<domain::Client> GetClient(const Context& ctx, const std::string& id) override;
  Result<std::vector<domain::Client>> ListClients(const Context& ctx, const std::string& clientID) override;
  Result<void> UpdateClient(const Context& ctx, const std::string& id, const std::string& clientId,
                            const std::string& name, const std::string& baseURL) override;

  static constexpr char kSecretMask[] = "**********";

  // The redirect URIs of a client with this base URL: "<scheme>://<host and
  // port><path without trailing '/'>/*", without the base URL's user
  // information, query and fragment; none for an empty base URL or one
  // without a scheme and a host.
  static std::vector<std::string> RedirectURIsFor(const std::string& baseURL);

 private:
  bool builtIn(const std::string& clientId) const;

  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  config::OrvaneClient config_;
};

}  // namespace orvane::repository
