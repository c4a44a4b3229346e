// The webhook notificator: takes the events of one subscription to the
// event exchange, finds the webhooks subscribed to each (matcher tasks), and
// delivers each match (sender tasks) through queues kept per webhook:
//
//   exchange -> stream -> 10 matchers -> per-webhook queues -> 10 senders
//
// A matcher never waits for a receiver: a delivery that finds its webhook's
// queue (or all queues together) full is not sent, and its delivery record
// says why; the refusal is counted in the metric
// orvane_webhook_deliveries_dropped_total. A slow or hanging receiver thus
// holds only its own share of the senders (see DeliveryQueues) and the other
// webhooks keep being served; receivers that hang, however many clients
// have them, hold only the slow share, and a delivery stopped to keep it is
// recorded as such. Publishers never wait for deliveries. An event
// with a client id goes only to that client's webhooks, one without to every
// client's (see WebhookEvent).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/domain/webhook.h"
#include "internal/domain/webhook_event.h"
#include "internal/service/webhook_service/delivery_queues.h"
#include "internal/infra/netguard/target_guard.h"
#include "internal/service/webhook_service/webhook_delivery.h"
#include "pkg/base/context.h"
#include "pkg/metrics/registry.h"

namespace orvane::service::webhook_service {

struct NotificatorOptions {
  int matchers = 10;
  int senders = 10;
  // Queue bounds, each webhook's and client's share of the senders and the
  // share of slow deliveries (the settings webhook.queuePerWebhook,
  // webhook.sendersPerWebhook, webhook.sendersPerClient, webhook.slowAfterMs
  // and webhook.slowSenders); the slow share stays below `senders`.
  DeliveryQueueLimits queues;
  // How long Shutdown goes on delivering what is queued; whatever is still
  // waiting then is recorded as not delivered.
  std::chrono::milliseconds shutdownDrain{10000};
  // Where the refusals are counted; the process registry when null.
  metrics::Registry* registry = nullptr;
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

  // Closes the queues and delivers what they still hold (in this task,
  // alongside the senders) for at most `shutdownDrain`; what is left then is
  // recorded as not delivered, and deliveries still under way are stopped
  // (recorded so). Then ends the subscription and waits for every task, so
  // all records are stored when it returns. Events not yet matched are dropped. Later calls do
  // nothing.
  void Shutdown();

  // Deliveries waiting in the queues (for tests and measurements).
  size_t QueuedForTest() const { return queues_.Waiting(); }

  // The name of the refusal counter; its label "reason" is one of
  // "webhook_queue_full", "all_queues_full" and "shutdown".
  static constexpr const char* kDroppedMetric = "orvane_webhook_deliveries_dropped_total";

 private:
  void RunMatcher(std::stop_token stop);
  void RunSender();
  // One step of the delivery; gives it back to the queues, held there when
  // another attempt is due.
  void DeliverLogged(DeliveryRequest& req);
  // Records a delivery that was never sent, and counts it.
  void RecordDropped(const DeliveryRequest& req, QueueRefusal why);

  std::shared_ptr<domain::IWebhookRepository> webhookRepo_;
  std::shared_ptr<domain::IWebhookRecordRepository> webhookRecordRepo_;
  std::shared_ptr<WebhookDeliverer> deliverer_;
  DeliveryQueues queues_;
  std::chrono::milliseconds shutdownDrain_;
  metrics::Registry* registry_;
  Context::CancelFunc cancelSubscription_;
  std::shared_ptr<domain::WebhookEventStream> eventCh_;
  std::atomic<bool> shutdown_{false};
  std::vector<std::jthread> matchers_;
  std::vector<std::jthread> senders_;
  std::jthread keeper_;  // keeps the slow share (StopSlowBeyondShare)
};

}  // namespace orvane::service::webhook_service
