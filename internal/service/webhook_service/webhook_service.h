// The webhook service: the webhook and delivery-record stores' operations
// passed straight through, the delivery notificator it owns, and the daily
// pruning of old delivery records.
//
//   auto svc = NewWebhookService(webhookRepo, recordRepo, {.allowedHosts = conf.webhook.allowedHosts});
//   ...
//   svc->Shutdown();   // before the databases close
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "internal/domain/webhook.h"
#include "internal/service/webhook_service/webhook_notificator.h"

namespace orvane::service::webhook_service {

class WebhookService : public domain::IWebhookService {
 public:
  // Takes the running notificator and starts the prune task, which prunes
  // every `pruneEvery`, the first time one period after construction.
  WebhookService(std::shared_ptr<domain::IWebhookRepository> webhookRepo,
                 std::shared_ptr<domain::IWebhookRecordRepository> webhookRecordRepo,
                 std::unique_ptr<WebhookNotificator> notificator,
                 std::chrono::milliseconds pruneEvery = std::chrono::hours(24));
  ~WebhookService() override;

  Result<void> CreateWebhook(const Context& ctx, domain::Webhook& webhook) override;
  Result<void> CreateWebhookRecord(const Context& ctx, domain::WebhookRecord& record) override;
  Result<void> DeleteWebhook(const Context& ctx, int64_t id) override;
  Result<void> DeleteWebhookByClientId(const Context& ctx, const std::string& clientId) override;
  Result<domain::Webhook> GetWebhook(const Context& ctx, const domain::Webhook& pattern) override;
  Result<domain::WebhookRecord> GetWebhookRecord(const Context& ctx, const domain::WebhookRecord& pattern) override;
  Result<domain::WebhookRecordPage> ListWebhookRecordsByClientId(const Context& ctx, const std::string& clientId,
                                                                 const std::string& search,
                                                                 domain::WebhookStatus status, int64_t page,
                                                                 int64_t pageSize) override;
  Result<std::vector<domain::Webhook>> ListWebhooksByActionAndType(
      const Context& ctx, const domain::WebhookAction& action, const domain::WebhookResourceType& resourceType) override;
  Result<domain::WebhookPage> ListWebhooksByClientId(const Context& ctx, const std::string& clientId,
                                                     const std::string& search, int64_t page,
                                                     int64_t pageSize) override;
  Result<void> PruneWebhookRecords() override;
  // Drains and stops the notificator, then stops the prune task.
  void Shutdown() override;
  Result<void> UpdateWebhook(const Context& ctx, const domain::Webhook& webhook) override;

 private:
  void RunPrune(std::stop_token stop, std::chrono::milliseconds every);

  std::shared_ptr<domain::IWebhookRepository> WebhookRepo;
  std::shared_ptr<domain::IWebhookRecordRepository> WebhookRecordRepo;
  std::unique_ptr<WebhookNotificator> notificator_;
  std::jthread prune_;
};

// The service over the process-wide EventExchange().
std::shared_ptr<WebhookService> NewWebhookService(std::shared_ptr<domain::IWebhookRepository> webhookRepo,
                                                  std::shared_ptr<domain::IWebhookRecordRepository> webhookRecordRepo,
                                                  NotificatorOptions options = {});

}  // namespace orvane::service::webhook_service
