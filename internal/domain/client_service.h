// The client-application service: OIDC clients of other web applications in
// the product realm, and the webhooks filed under their client ids.
#pragma once

#include <string>
#include <vector>

#include "internal/domain/client_repository.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IClientService {
 public:
  virtual ~IClientService() = default;

  virtual Result<void> CreateClient(const Context& ctx, const std::string& clientId, const std::string& baseURL) = 0;
  // Deletes the client in the identity server, then the webhooks filed
  // under its client id. A built-in client is refused before anything is
  // deleted.
  virtual Result<void> DeleteClient(const Context& ctx, const std::string& id) = 0;
  virtual Result<Client> GetClient(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Client>> ListClients(const Context& ctx, const std::string& clientId) = 0;
  virtual Result<void> UpdateClient(const Context& ctx, const std::string& id, const std::string& clientId,
                                    const std::string& name, const std::string& baseURL) = 0;
};

}  // namespace orvane::domain
