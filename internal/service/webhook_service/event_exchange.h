// The event exchange: publishers put webhook events in, subscribers (the
// webhook notificator) take them out. One broadcaster fans each event out to
// every subscription; each subscription has a queue of its own, so a slow
// subscriber never holds up a publisher or another subscriber. The queue is
// bounded: when a subscriber falls that far behind, further events for it
// are dropped, counted (also in the process metric kEventsDroppedMetric) and
// logged at warn level, rather than held without limit. The notificator's
// matchers never wait for receivers, so this happens only when matching
// itself (the webhook look-up in the database) falls that far behind.
//
//   EventExchange()->Publish(event);                 // any request task
//   auto stream = EventExchange()->Subscribe(ctx);   // the notificator
//   while (auto e = stream->Receive()) { ... }
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/domain/webhook_event.h"
#include "pkg/broadcast/broadcast.h"

namespace orvane::service::webhook_service {

class exchange : public domain::WebhookPublisher, public domain::Subscriber {
 public:
  // Events a subscription may hold before it drops.
  static constexpr size_t kDefaultSubscriberQueue = 10000;

  explicit exchange(size_t subscriberQueue = kDefaultSubscriberQueue);
  // Closes the exchange (when still open) and waits for every forwarder.
  ~exchange() override;
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;

  // Hands the event to the broadcaster and returns once its loop has taken
  // it; fails at once with broadcast::ErrClosed() after Close.
  Result<void> Publish(domain::WebhookEvent event) override;

  // A new subscription to every event published from now on. Its stream ends
  // when `ctx` ends (cancelled or past its deadline) or the exchange closes;
  // when the exchange is already closed the stream is returned ended and the
  // refusal is logged ("broadcast error: %s").
  std::shared_ptr<domain::WebhookEventStream> Subscribe(const Context& ctx) override;

  // Closes the broadcaster: every subscription queue delivers what it holds
  // and closes, every stream ends, later publishing fails. A second Close
  // answers broadcast::ErrClosed().
  Result<void> Close();

  // The process metric counting those drops (label "reason").
  static constexpr const char* kEventsDroppedMetric = "orvane_webhook_events_dropped_total";

  // Events dropped so far because a subscription's queue was full.
  uint64_t Dropped() const { return dropped_->load(); }

 private:
  struct Forwarder {
    std::jthread task;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  const size_t subscriberQueue_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  broadcast::Broadcaster<domain::WebhookEvent> broadcaster_;
  std::mutex mu_;
  std::vector<Forwarder> forwarders_;
};

// The process-wide exchange, created when the process starts (a function-
// local static, made on first use and forced at start-up; it is never
// destroyed, as it lives as long as the process). Publishers and the
// notificator take it from here; tests build exchanges of their own.
std::shared_ptr<exchange> EventExchange();

}  // namespace orvane::service::webhook_service
