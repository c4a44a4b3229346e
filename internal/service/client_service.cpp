#include "internal/service/client_service.h"

#include <chrono>

namespace orvane::service {

Result<void> ClientService::CreateClient(const Context& ctx, const std::string& clientId,
                                         const std::string& baseURL) {
  return ClientRepo->CreateClient(ctx, clientId, baseURL);
}

Result<void> ClientService::DeleteClient(const Context& ctx, const std::string& id) {
  // The read refuses a built-in client before anything is deleted, and gives
  // the client id the webhooks are filed under.
  auto client = ClientRepo->GetClient(ctx, id);
  if (!client) return Fail(client.error());
  if (auto r = ClientRepo->DeleteClient(ctx, id); !r) return r;
  // Once the client is gone its webhooks go too, also when the caller has
  // left or its time ran out meanwhile: the step gets a time of its own.
  const Context detached = Context::Background().WithTimeout(std::chrono::seconds(10));
  return WebhookRepo->DeleteWebhookByClientId(detached, client->ClientId);
}

Result<domain::Client> ClientService::GetClient(const Context& ctx, const std::string& id) {
  return ClientRepo->GetClient(ctx, id);
}

Result<std::vector<domain::Client>> ClientService::ListClients(const Context& ctx, const std::string& clientId) {
  return ClientRepo->ListClients(ctx, clientId);
}

Result<void> ClientService::UpdateClient(const Context& ctx, const std::string& id, const std::string& clientId,
                                         const std::string& name, const std::string& baseURL) {
  return ClientRepo->UpdateClient(ctx, id, clientId, name, baseURL);
}

std::shared_ptr<ClientService> NewClientService(std::shared_ptr<domain::IClientRepository> clientRepo,
                                                std::shared_ptr<domain::IWebhookRepository> webhookRepo) {
  return std::make_shared<ClientService>(std::move(clientRepo), std::move(webhookRepo));
}

}  // namespace orvane::service
