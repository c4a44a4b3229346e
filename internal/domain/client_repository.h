// OIDC clients of other applications in the product realm. The realm's
// built-in clients (InternalClient, lookup_tables.h) are neither shown nor
// changed through this contract.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

struct Client {
  std::string Id;  // the identity server's internal id
  std::string ClientId;
  std::string Name;
  std::string Secret;
  std::string BaseURL;
  bool operator==(const Client&) const = default;
};

class IClientRepository {
 public:
  virtual ~IClientRepository() = default;

  // Creates an enabled confidential client and then sets its base URL; a
  // failure after the create leaves the client without its base URL.
  virtual Result<void> CreateClient(const Context& ctx, const std::string& clientId, const std::string& baseURL) = 0;
  // Fails with "cannot delete internal client" for a built-in client.
  virtual Result<void> DeleteClient(const Context& ctx, const std::string& id) = 0;
  // The client with its secret; "cannot get internal client" for a built-in one.
  virtual Result<Client> GetClient(const Context& ctx, const std::string& id) = 0;
  // Clients whose client id contains `clientID`, built-in ones left out, each
  // secret masked.
  virtual Result<std::vector<Client>> ListClients(const Context& ctx, const std::string& clientID) = 0;
  // Fails with "cannot update internal client" for a built-in client.
  virtual Result<void> UpdateClient(const Context& ctx, const std::string& id, const std::string& clientId,
                                    const std::string& name, const std::string& baseURL) = 0;
};

}  // namespace orvane::domain
