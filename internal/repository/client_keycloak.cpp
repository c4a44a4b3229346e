/*
 * Translates between stored identity server clients and the domain's client records, and keeps the
 * built-in clients out of reach. Reading, updating and deleting take an internal id, so each
 * fetches the client first: the guard works on the client id, which only the stored client shows.
 * Creating takes two writes, the second by way of UpdateClient, and undoes the first when the
 * second fails.
 */
#include "internal/repository/client_keycloak.h"

#include <boost/url/parse.hpp>

#include <chrono>

#include "internal/domain/lookup_tables.h"
#include "internal/infra/log/log.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
namespace {

// A field the server left out becomes an empty string. The real secret is copied too, so a caller
// that must not show it has to overwrite it.
domain::Client ClientRecordOf(const kv::Client& c) {
  return domain::Client{c.ID().value_or(""), c.ClientID().value_or(""), c.Name().value_or(""),
                        c.Secret().value_or(""), c.BaseURL().value_or("")};
}

}  // namespace

std::vector<std::string> ClientKeycloakRepository::RedirectURIsFor(const std::string& baseURL) {
  if (baseURL.empty()) return {};
  auto url = boost::urls::parse_uri_reference(baseURL);
  if (!url || !url->has_scheme() || url->encoded_host().empty()) return {};
  std::string path(url->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return {std::string(url->scheme()) + "://" + std::string(url->encoded_host_and_port()) + path + "/*"};
}

// An empty configured client id must match nothing: callers pass "" for a client without a client
// id, which would otherwise count as the product client.
bool ClientKeycloakRepository::builtIn(const std::string& clientId) const {
  // The product client counts even before start-up has added it to the set.
  return domain::InternalClient().contains(clientId) || (!config_.clientId.empty() && clientId == config_.clientId);
}

Result<void> ClientKeycloakRepository::CreateClient(const Context& ctx, const std::string& clientId,
                                                    const std::string& baseURL) {
  if (builtIn(clientId)) return Fail("cannot get internal client");
  kv::Client client;
  client.SetClientID(clientId);
  client.SetName(clientId);
  client.SetEnabled(true);
  client.SetRedirectURIs(RedirectURIsFor(baseURL));
  auto id = keycloak_->CreateClient(ctx, client);
  if (!id) return Fail(id.error());
  // The base URL and the flow settings are a second write (which reads the
  // new client back first); a client that did not get them is not left
  // behind half made.
  auto finished = UpdateClient(ctx, *id, clientId, clientId, baseURL);
  if (finished) return finished;
  // Also when the caller has gone away or its time ran out: the removal
  // gets a time of its own.
  const Context cleanup = Context::Background().WithTimeout(std::chrono::seconds(10));
  // A failed removal is only logged, with the internal id needed to find the leftover; the caller
  // still gets the error of the update.
  if (auto removed = keycloak_->DeleteClient(cleanup, *id); !removed) {
    log::Errorw("remove half-made client failed", "clientId", clientId, "id", *id, "error", removed.error());
  }
  return finished;
}

Result<void> ClientKeycloakRepository::DeleteClient(const Context& ctx, const std::string& id) {
  auto client = keycloak_->GetClientByID(ctx, id);
  if (!client) return Fail(client.error());
  if (builtIn(client->ClientID().value_or(""))) return Fail("cannot delete internal client");
  return keycloak_->DeleteClient(ctx, id);
}

Result<domain::Client> ClientKeycloakRepository::GetClient(const Context& ctx, const std::string& id) {
  auto client = keycloak_->GetClientByID(ctx, id);
  if (!client) return Fail(client.error());
  if (builtIn(client->ClientID().value_or(""))) return Fail("cannot get internal client");
  return ClientRecordOf(*client);
}

Result<std::vector<domain::Client>> ClientKeycloakRepository::ListClients(const Context& ctx,
                                                                          const std::string& clientID) {
  auto clients = keycloak_->GetClients(ctx, clientID, 0, -1);
  if (!clients) return Fail(clients.error());
  std::vector<domain::Client> out;
  for (const auto& c : *clients) {
    if (builtIn(c.ClientID().value_or(""))) continue;
    domain::Client d = ClientRecordOf(c);
    // Set on every entry, so a client with an empty secret looks the same as one that has a
    // secret.
    d.Secret = kSecretMask;
    out.push_back(std::move(d));
  }
  return out;
}

Result<void> ClientKeycloakRepository::UpdateClient(const Context& ctx, const std::string& id,
                                                    const std::string& clientId, const std::string& name,
                                                    const std::string& baseURL) {
  // The stored client is changed and written back whole, so fields not set here, such as the
  // description or web origins, keep their values.
  auto client = keycloak_->GetClientByID(ctx, id);
  if (!client) return Fail(client.error());
  if (builtIn(client->ClientID().value_or(""))) return Fail("cannot update internal client");
  client->SetClientID(clientId);
  client->SetName(name);
  client->SetBaseURL(baseURL);
  client->SetRedirectURIs(RedirectURIsFor(baseURL));
  client->SetImplicitFlowEnabled(false);
  return keycloak_->UpdateClient(ctx, *client);
}

}  // namespace orvane::repository
