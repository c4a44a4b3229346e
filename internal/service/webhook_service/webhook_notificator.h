// The webhook notificator: takes the events of one subscription to the
// event exchange, finds the webhooks subscribed to each (matcher tasks), and
// delivers each match (sender tasks) through a bounded send queue:
//
//   exchange -> stream -> 10 matchers -> send queue (50) -> 10 senders
//
// A matcher waits while the send queue is full, so a slow receiver pushes
// back on the matchers and then on the exchange's subscription queue (which
// is bounded and drops, with a warning, rather than grow); publishers never
// wait for deliveries. An event with a client id goes only to that client's
// webhooks, one without to every client's (see WebhookEvent).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/domain/webhook.h"
#include "internal/domain/webhook_event.h"
#include "internal/service/webhook_service/send_queue.h"
#include "internal/service/webhook_service/target_guard.h"
#include "internal/service/webhook_service/webhook_delivery.h"
#include "pkg/base/context.h"

namespace orvane::service::webhook_service {

struct NotificatorOptions {
  int matchers = 10;
  int senders = 10;
  size_t sendQueue = 50;
  // Host names and addresses or CIDR blocks that may be reached although
  // they are not public (the setting webhook.allowedHosts).
  std::vector<std::string> allowedHosts;
  // The resolver of the target check; the system's when empty.
  TargetGuard::Resolver resolver;
  DeliveryOptions delivery;
};

class WebhookNotificator {
 public:
  // Subscribes and starts the tasks; the notificator is running on return.
  WebhookNotificator(std::shared_ptr<domain::Subscriber> subscriber,
                     std::shared_ptr<domain::IWebhookRepository> webhookRepo,
                     std::shared_ptr<domain::IWebhookRecordRepository> webhookRecordRepo,
                     NotificatorOptions options = {});
  // Shuts down when that has not happened yet.
  ~WebhookNotificator();
  WebhookNotificator(const WebhookNotificator&) = delete;
  WebhookNotificator& operator=(const WebhookNotificator&) = delete;

  // Closes the send queue and delivers what it still holds (in this task,
  // alongside the senders), then ends the subscription and waits for every
  // task, deliveries under way included, so all records are stored when it
  // returns. Events not yet matched are dropped. Later calls do nothing.
  void Shutdown();

  // Deliveries waiting in the send queue (for tests and measurements).
  size_t Queued() const { return sendCh_.Size(); }

 private:
  void RunMatcher(std::stop_token stop);
  void RunSender();
  void DeliverLogged(const DeliveryRequest& req);

  std::shared_ptr<domain::IWebhookRepository> webhookRepo_;
  std::shared_ptr<domain::IWebhookRecordRepository> webhookRecordRepo_;
  std::shared_ptr<WebhookDeliverer> deliverer_;
  SendQueue<DeliveryRequest> sendCh_;
  Context::CancelFunc cancelSubscription_;
  std::shared_ptr<domain::WebhookEventStream> eventCh_;
  std::atomic<bool> shutdown_{false};
  std::vector<std::jthread> matchers_;
  std::vector<std::jthread> senders_;
};

}  // namespace orvane::service::webhook_service
