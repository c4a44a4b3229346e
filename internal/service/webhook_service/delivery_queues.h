// The deliveries waiting to be sent, kept per webhook so that one receiver
// cannot hold up the others. A receiver that hangs keeps every delivery to it
// busy for the whole time limit of its attempts; with one shared queue it
// would soon occupy every sender. Here:
//
// - each webhook has a queue of its own, bounded; a full queue (or the bound
//   on all queues together) refuses at once, and the caller records the
//   refusal, so matching never waits on one slow receiver;
// - a webhook has at most `sendersPerWebhook` deliveries under way, and the
//   webhooks of one client at most `sendersPerClient` together, so a slow
//   receiver (or a client with many) holds only its own share of senders;
// - senders serve the webhooks that have work round robin, so a long queue
//   of one webhook does not delay a short queue of another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/service/webhook_service/webhook_delivery.h"

namespace orvane::service::webhook_service {

struct DeliveryQueueLimits {
  size_t perWebhook = 500;   // waiting deliveries of one webhook
  size_t total = 10000;      // waiting deliveries of all webhooks together
  int sendersPerWebhook = 3;  // deliveries under way to one webhook
  int sendersPerClient = 5;   // deliveries under way to the webhooks of one client
};

// Why Put refused a delivery.
enum class QueueRefusal { kWebhookQueueFull, kAllQueuesFull, kClosed };

class DeliveryQueues {
 public:
  explicit DeliveryQueues(DeliveryQueueLimits limits);

  // Queues the delivery; never waits. Nothing on success.
  std::optional<QueueRefusal> Put(DeliveryRequest req);

  // The next delivery a sender may start, waiting for one. Nothing once the
  // queues are closed and empty, or (when given) after `deadline`. Every
  // delivery handed out must be given back with Done.
  std::optional<DeliveryRequest> Take(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void Done(const DeliveryRequest& req);

  // Later puts fail; takers drain what is left.
  void Close();
  // Removes and returns every waiting delivery.
  std::vector<DeliveryRequest> TakeAll();

  size_t Waiting() const;

 private:
  struct WebhookQueue {
    std::list<DeliveryRequest> items;
    int active = 0;
  };
  // The webhook whose turn it is among those that may start one now; none
  // when every webhook with work is at its limits.
  std::optional<int64_t> NextReadyLocked() const;

  const DeliveryQueueLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, WebhookQueue> queues_;  // by webhook id; kept while it has work
  std::list<int64_t> turn_;                 // webhooks with waiting work, in serving order
  std::map<std::string, int> activePerClient_;
  size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace orvane::service::webhook_service
