#include "internal/service/webhook_service/webhook_notificator.h"

#include <exception>

#include "internal/infra/log/log.h"

namespace orvane::service::webhook_service {

WebhookNotificator::WebhookNotificator(std::shared_ptr<domain::Subscriber> subscriber,
                                       std::shared_ptr<domain::IWebhookRepository> webhookRepo,
                                       std::shared_ptr<domain::IWebhookRecordRepository> webhookRecordRepo,
                                       NotificatorOptions options)
    : webhookRepo_(std::move(webhookRepo)),
      webhookRecordRepo_(std::move(webhookRecordRepo)),
      sendCh_(options.sendQueue) {
  auto guard = std::make_shared<const TargetGuard>(options.allowedHosts, options.resolver);
  deliverer_ = std::make_shared<WebhookDeliverer>(webhookRecordRepo_, guard, options.delivery);
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancelSubscription_ = cancel;
  eventCh_ = subscriber->Subscribe(ctx);
  log::Info("webhook notificator running");
  for (int i = 0; i < options.senders; ++i) senders_.emplace_back([this] { RunSender(); });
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
        if (!sendCh_.Put(DeliveryRequest{event->Time, std::move(hook), data})) {
          log::Errorw("webhook send queue is closed: the rest of the event is dropped", "action", event->Action);
          return;
        }
      }
    }
  } catch (const std::exception& e) {
    log::Errorf("%s", e.what());
  }
}

void WebhookNotificator::DeliverLogged(const DeliveryRequest& req) {
  if (auto r = deliverer_->Deliver(req); !r) {
    log::Errorw("webhook delivery failed", "webhookId", req.webhook.Id, "error", r.error());
  }
}

void WebhookNotificator::RunSender() {
  try {
    while (auto req = sendCh_.Take()) DeliverLogged(*req);
  } catch (const std::exception& e) {
    log::Errorf("%s", e.what());
  }
}

void WebhookNotificator::Shutdown() {
  if (shutdown_.exchange(true)) return;
  log::Info("webhook notificator is shutdowning");
  sendCh_.Close();
  while (auto req = sendCh_.TryTake()) DeliverLogged(*req);
  log::Info("webhook notificator is shutdown");
  // Nothing more is taken from the exchange: end the subscription (its
  // queue leaves the broadcaster) and the matchers.
  if (cancelSubscription_) cancelSubscription_();
  for (auto& m : matchers_) m.request_stop();
  for (auto& m : matchers_) m.join();
  log::Info("webhook matcher is down");
  for (auto& s : senders_) s.join();
  log::Info("webhook notificator is down");
}

}  // namespace orvane::service::webhook_service
