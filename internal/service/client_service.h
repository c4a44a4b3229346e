// The client-application service: passes create, read, list and update to
// the identity-server client store, and on delete also removes the webhooks
// filed under the client's client id. Keeps no state; one instance serves
// every request.
#pragma once

#include <memory>

#include "internal/domain/client_repository.h"
#include "internal/domain/client_service.h"
#include "internal/domain/webhook.h"

namespace orvane::service {

class ClientService : public domain::IClientService {
 public:
  ClientService(std::shared_ptr<domain::IClientRepository> clientRepo,
                std::shared_ptr<domain::IWebhookRepository> webhookRepo)
      : ClientRepo(std::move(clientRepo)), WebhookRepo(std::move(webhookRepo)) {}

  Result<void> CreateClient(const Context& ctx, const std::string& clientId, const std::string& baseURL) override;
  // The client goes first and its webhooks after it: a delete that the
  // identity server refuses leaves the webhooks in place, and a failure of
  // the webhook store is reported once the client is gone.
  Result<void> DeleteClient(const Context& ctx, const std::string& id) override;
  Result<domain::Client> GetClient(const Context& ctx, const std::string& id) override;
  Result<std::vector<domain::Client>> ListClients(const Context& ctx, const std::string& clientId) override;
  Result<void> UpdateClient(const Context& ctx, const std::string& id, const std::string& clientId,
                            const std::string& name, const std::string& baseURL) override;

  const std::shared_ptr<domain::IClientRepository> ClientRepo;
  const std::shared_ptr<domain::IWebhookRepository> WebhookRepo;
};

std::shared_ptr<ClientService> NewClientService(std::shared_ptr<domain::IClientRepository> clientRepo,
                                                std::shared_ptr<domain::IWebhookRepository> webhookRepo);

}  // namespace orvane::service
