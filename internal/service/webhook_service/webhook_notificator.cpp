#include "internal/service/webhook_service/webhook_notificator.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "internal/infra/log/log.h"
#include "internal/infra/metric/metric.h"

namespace orvane::service::webhook_service {
namespace {

// The record's error message and the metric's reason of a refusal.
std::pair<const char*, const char*> DescribeRefusal(QueueRefusal why) {
  switch (why) {
    case QueueRefusal::kWebhookQueueFull:
      return {"not delivered: dropped, the webhook's delivery queue is full", "webhook_queue_full"};
    case QueueRefusal::kAllQueuesFull:
      return {"not delivered: dropped, the delivery queues are full", "all_queues_full"};
    case QueueRefusal::kClosed:
      break;
  }
  return {"not delivered: dropped, the server shut down before it was sent", "shutdown"};
}

// The queue limits with the slow share below the senders: at least one
// always stays with the clients whose receivers answer.
DeliveryQueueLimits QueueLimits(const NotificatorOptions& o) {
  DeliveryQueueLimits limits = o.queues;
  if (o.senders > 1) limits.slowSenders = std::min(limits.slowSenders, o.senders - 1);
  return limits;
}

// Waits `d` or until `stop`; false when stopped.
bool WaitOrStop(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

WebhookNotificator::WebhookNotificator(std::shared_ptr<domain::Subscriber> subscriber,
                                       std::shared_ptr<domain::IWebhookRepository> webhookRepo,
                                       std::shared_ptr<domain::IWebhookRecordRepository> webhookRecordRepo,
                                       NotificatorOptions options)
    : webhookRepo_(std::move(webhookRepo)),
      webhookRecordRepo_(std::move(webhookRecordRepo)),
      queues_(QueueLimits(options)),
      shutdownDrain_(options.shutdownDrain),
      registry_(options.registry ? options.registry : &metric::DefaultRegistry()) {
  registry_->Describe(kDroppedMetric, "counter", "Webhook deliveries not sent, by reason.");
  auto guard = std::make_shared<const TargetGuard>(options.allowedHosts, options.resolver);
  deliverer_ = std::make_shared<WebhookDeliverer>(webhookRecordRepo_, guard, options.delivery);
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancelSubscription_ = cancel;
  eventCh_ = subscriber->Subscribe(ctx);
  log::Info("webhook notificator running");
  for (int i = 0; i < options.senders; ++i) senders_.emplace_back([this] { RunSender(); });
  // The slow share is kept a few times within slowAfter.
  const auto tick = std::clamp<std::chrono::steady_clock::duration>(options.queues.slowAfter / 4,
                                                                    std::chrono::milliseconds(10),
                                                                    std::chrono::milliseconds(250));
  keeper_ = std::jthread([this, tick](std::stop_token stop) {
    while (WaitOrStop(stop, tick)) {
      if (const size_t n = queues_.StopSlowBeyondShare()) {
        log::Infow("webhook deliveries to slow receivers stopped to keep senders for others", "count", n);
      }
    }
  });
  for (int i = 0; i < options.matchers; ++i) {
    matchers_.emplace_back([this](std::stop_token stop) { RunMatcher(stop); });
  }
}

WebhookNotificator::~WebhookNotificator() { Shutdown(); }

void WebhookNotificator::RunMatcher(std::stop_token stop) {
  try {
    while (auto event = eventCh_->Receive(stop)) {
      auto hooks = webhookRepo_->ListWebhooksByActionAndType(Context::Background(), event->Action, event->ResourceType);
      if (!hooks) {
        log::Errorw("list webhooks of an event failed", "action", event->Action, "error", hooks.error());
        continue;
      }
      auto data = std::make_shared<const nlohmann::json>(std::move(event->Data));
      for (auto& hook : *hooks) {
        // An event about one client reaches only that client's webhooks.
        if (!event->ClientId.empty() && hook.ClientId != event->ClientId) continue;
        DeliveryRequest req{event->Time, std::move(hook), data};
        if (auto refused = queues_.Put(req)) RecordDropped(req, *refused);
      }
    }
  } catch (const std::exception& e) {
    log::Errorf("%s", e.what());
  }
}

void WebhookNotificator::RecordDropped(const DeliveryRequest& req, QueueRefusal why) {
  const auto [message, reason] = DescribeRefusal(why);
  registry_->CounterAdd(kDroppedMetric, {{"reason", reason}});
  deliverer_->RecordNotSent(req, message);
}

void WebhookNotificator::DeliverLogged(DeliveryRequest& req) {
  Result<void> outcome;
  const auto wait = deliverer_->Step(req, &outcome);
  queues_.Done(req);
  // The next attempt waits in the queues, not on this sender.
  if (wait) return queues_.Retry(std::move(req), std::chrono::steady_clock::now() + *wait);
  if (!outcome) log::Errorw("webhook delivery failed", "webhookId", req.webhook.Id, "error", outcome.error());
}

void WebhookNotificator::RunSender() {
  try {
    while (auto req = queues_.Take()) DeliverLogged(*req);
  } catch (const std::exception& e) {
    log::Errorf("%s", e.what());
  }
}

void WebhookNotificator::Shutdown() {
  if (shutdown_.exchange(true)) return;
  log::Info("webhook notificator is shutdowning");
  queues_.Close();
  const auto deadline = std::chrono::steady_clock::now() + shutdownDrain_;
  // At the end of the drain, deliveries still under way (to a receiver that
  // hangs, say) end too, recorded so: the shutdown takes the drain time.
  std::jthread drainEnd([this, deadline](std::stop_token stop) {
    if (WaitOrStop(stop, deadline - std::chrono::steady_clock::now())) queues_.StopAll();
  });
  while (auto req = queues_.Take(deadline)) DeliverLogged(*req);
  // A receiver that is too slow for the drain time keeps the rest of its
  // queue: those deliveries are recorded as never sent.
  const auto left = queues_.TakeAll();
  if (!left.empty()) log::Warnw("webhook deliveries not sent before shutdown", "count", left.size());
  for (const auto& req : left) {
    // A delivery that was attempted keeps the outcome of its last attempt.
    if (req.attempts) deliverer_->RecordLastAttempt(req);
    else RecordDropped(req, QueueRefusal::kClosed);
  }
  log::Info("webhook notificator is shutdown");
  // Nothing more is taken from the exchange: end the subscription (its
  // queue leaves the broadcaster) and the matchers.
  if (cancelSubscription_) cancelSubscription_();
  for (auto& m : matchers_) m.request_stop();
  for (auto& m : matchers_) m.join();
  log::Info("webhook matcher is down");
  for (auto& s : senders_) s.join();
  drainEnd.request_stop();
  drainEnd.join();
  keeper_.request_stop();
  keeper_.join();
  log::Info("webhook notificator is down");
}

}  // namespace orvane::service::webhook_service
