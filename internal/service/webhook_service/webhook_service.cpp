/*
 * Puts one object in front of the two webhook stores and runs two background activities beside
 * them: the notificator and a thread that prunes delivery records on a period. Store operations
 * run on the caller's thread and hand back the repository's Result unchanged, with no checks or
 * locking here. The prune thread calls the same record repository as the callers do, so a prune
 * can overlap with their operations. Shutdown stops both activities, and the destructor runs it as
 * well.
 */
#include "internal/service/webhook_service/webhook_service.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "internal/infra/log/log.h"
#include "internal/service/webhook_service/event_exchange.h"

namespace orvane::service::webhook_service {

WebhookService::WebhookService(std::shared_ptr<domain::IWebhookRepository> webhookRepo,
                               std::shared_ptr<domain::IWebhookRecordRepository> webhookRecordRepo,
                               std::unique_ptr<WebhookNotificator> notificator, std::chrono::milliseconds pruneEvery)
    : WebhookRepo(std::move(webhookRepo)),
      WebhookRecordRepo(std::move(webhookRecordRepo)),
      notificator_(std::move(notificator)) {
  // Started in the body, once the repositories are set, because RunPrune reads them through the
  // captured this. The jthread passes its own stop token as the lambda's argument, which is how
  // request_stop() in Shutdown reaches the loop.
  prune_ = std::jthread([this, pruneEvery](std::stop_token stop) { RunPrune(stop, pruneEvery); });
}

WebhookService::~WebhookService() { Shutdown(); }

void WebhookService::RunPrune(std::stop_token stop, std::chrono::milliseconds every) {
  // An exception that leaves a thread's function ends the process, so a std::exception is logged
  // instead. The try surrounds the loop, so a throw also ends the pruning, while a failed Result
  // only costs that round.
  try {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so wait_for gives false both when the period runs out and
    // when a stop is requested; stop_requested() tells the two apart. A stop wakes the wait at
    // once, even with 24 hours to go. The mutex guards no data and is there because the wait needs
    // a lock.
    while (!cv.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) {
      log::Info("prune client webhook records");
      if (auto r = WebhookRecordRepo->PruneWebhookRecords(); !r) {
        log::Errorw("prune webhook record failed", "error", r.error());
      }
    }
  } catch (const std::exception& e) {
    log::Errorf("%s", e.what());
  }
}

void WebhookService::Shutdown() {
  if (notificator_) notificator_->Shutdown();
  prune_.request_stop();
  // A prune already under way finishes before join returns. After an earlier Shutdown the thread
  // is no longer joinable, and joining it again would throw.
  if (prune_.joinable()) prune_.join();
}

Result<void> WebhookService::CreateWebhook(const Context& ctx, domain::Webhook& webhook) {
  return WebhookRepo->CreateWebhook(ctx, webhook);
}
Result<void> WebhookService::CreateWebhookRecord(const Context& ctx, domain::WebhookRecord& record) {
  return WebhookRecordRepo->CreateWebhookRecord(ctx, record);
}
Result<void> WebhookService::DeleteWebhook(const Context& ctx, int64_t id) { return WebhookRepo->DeleteWebhook(ctx, id); }
Result<void> WebhookService::DeleteWebhookByClientId(const Context& ctx, const std::string& clientId) {
  return WebhookRepo->DeleteWebhookByClientId(ctx, clientId);
}
Result<domain::Webhook> WebhookService::GetWebhook(const Context& ctx, const domain::Webhook& pattern) {
  return WebhookRepo->GetWebhook(ctx, pattern);
}
Result<domain::WebhookRecord> WebhookService::GetWebhookRecord(const Context& ctx,
                                                               const domain::WebhookRecord& pattern) {
  return WebhookRecordRepo->GetWebhookRecord(ctx, pattern);
}
Result<domain::WebhookRecordPage> WebhookService::ListWebhookRecordsByClientId(const Context& ctx,
                                                                               const std::string& clientId,
                                                                               const std::string& search,
                                                                               domain::WebhookStatus status,
                                                                               int64_t page, int64_t pageSize) {
  return WebhookRecordRepo->ListWebhookRecordsByClientId(ctx, clientId, search, status, page, pageSize);
}
Result<std::vector<domain::Webhook>> WebhookService::ListWebhooksByActionAndType(
    const Context& ctx, const domain::WebhookAction& action, const domain::WebhookResourceType& resourceType) {
  return WebhookRepo->ListWebhooksByActionAndType(ctx, action, resourceType);
}
Result<domain::WebhookPage> WebhookService::ListWebhooksByClientId(const Context& ctx, const std::string& clientId,
                                                                   const std::string& search, int64_t page,
                                                                   int64_t pageSize) {
  return WebhookRepo->ListWebhooksByClientId(ctx, clientId, search, page, pageSize);
}
Result<void> WebhookService::PruneWebhookRecords() { return WebhookRecordRepo->PruneWebhookRecords(); }
Result<void> WebhookService::UpdateWebhook(const Context& ctx, const domain::Webhook& webhook) {
  return WebhookRepo->UpdateWebhook(ctx, webhook);
}

std::shared_ptr<WebhookService> NewWebhookService(std::shared_ptr<domain::IWebhookRepository> webhookRepo,
                                                  std::shared_ptr<domain::IWebhookRecordRepository> webhookRecordRepo,
                                                  NotificatorOptions options) {
  // Built before the return statement because it copies the repository pointers, which are then
  // moved into the service and left null here.
  auto notificator =
      std::make_unique<WebhookNotificator>(EventExchange(), webhookRepo, webhookRecordRepo, std::move(options));
  return std::make_shared<WebhookService>(std::move(webhookRepo), std::move(webhookRecordRepo),
                                          std::move(notificator));
}

}  // namespace orvane::service::webhook_service
