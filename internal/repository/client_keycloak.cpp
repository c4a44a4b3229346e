#include "internal/repository/client_keycloak.h"

#include "internal/domain/lookup_tables.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
namespace {

domain::Client ToDomain(const kv::Client& c) {
  return domain::Client{c.ID().value_or(""), c.ClientID().value_or(""), c.Name().value_or(""),
                        c.Secret().value_or(""), c.BaseURL().value_or("")};
}

}  // namespace

bool ClientKeycloakRepository::builtIn(const kv::Client& client) const {
  // The product client counts even before start-up has added it to the set.
  const std::string id = client.ClientID().value_or("");
  return domain::InternalClient().contains(id) || (!config_.clientId.empty() && id == config_.clientId);
}

Result<void> ClientKeycloakRepository::CreateClient(const Context& ctx, const std::string& clientId,
                                                    const std::string& baseURL) {
  kv::Client client;
  client.SetClientID(clientId);
  client.SetName(clientId);
  client.SetEnabled(true);
  client.SetRedirectURIs(redirectURIs_);
  auto id = keycloak_->CreateClient(ctx, client);
  if (!id) return Fail(id.error());
  auto created = GetClient(ctx, *id);
  if (!created) return Fail(created.error());
  return UpdateClient(ctx, *id, created->ClientId, created->Name, baseURL);
}

Result<void> ClientKeycloakRepository::DeleteClient(const Context& ctx, const std::string& id) {
  auto client = keycloak_->GetClientByID(ctx, id);
  if (!client) return Fail(client.error());
  if (builtIn(*client)) return Fail("cannot delete internal client");
  return keycloak_->DeleteClient(ctx, id);
}

Result<domain::Client> ClientKeycloakRepository::GetClient(const Context& ctx, const std::string& id) {
  auto client = keycloak_->GetClientByID(ctx, id);
  if (!client) return Fail(client.error());
  if (builtIn(*client)) return Fail("cannot get internal client");
  return ToDomain(*client);
}

Result<std::vector<domain::Client>> ClientKeycloakRepository::ListClients(const Context& ctx,
                                                                          const std::string& clientID) {
  auto clients = keycloak_->GetClients(ctx, clientID, 0, -1);
  if (!clients) return Fail(clients.error());
  std::vector<domain::Client> out;
  for (const auto& c : *clients) {
    if (builtIn(c)) continue;
    domain::Client d = ToDomain(c);
    d.Secret = kSecretMask;
    out.push_back(std::move(d));
  }
  return out;
}

Result<void> ClientKeycloakRepository::UpdateClient(const Context& ctx, const std::string& id,
                                                    const std::string& clientId, const std::string& name,
                                                    const std::string& baseURL) {
  auto client = keycloak_->GetClientByID(ctx, id);
  if (!client) return Fail(client.error());
  if (builtIn(*client)) return Fail("cannot update internal client");
  client->SetClientID(clientId);
  client->SetName(name);
  client->SetBaseURL(baseURL);
  return keycloak_->UpdateClient(ctx, *client);
}

}  // namespace orvane::repository
