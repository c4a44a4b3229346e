#include "internal/service/webhook_service/delivery_queues.h"

#include <algorithm>

namespace orvane::service::webhook_service {

DeliveryQueues::DeliveryQueues(DeliveryQueueLimits limits) : limits_([&] {
  limits.perWebhook = std::max<size_t>(limits.perWebhook, 1);
  limits.total = std::max<size_t>(limits.total, 1);
  limits.sendersPerWebhook = std::max(limits.sendersPerWebhook, 1);
  limits.sendersPerClient = std::max(limits.sendersPerClient, 1);
  return limits;
}()) {}

std::optional<QueueRefusal> DeliveryQueues::Put(DeliveryRequest req) {
  std::lock_guard lock(mu_);
  if (closed_) return QueueRefusal::kClosed;
  WebhookQueue& q = queues_[req.webhook.Id];
  if (q.items.size() >= limits_.perWebhook) return QueueRefusal::kWebhookQueueFull;
  if (waiting_ >= limits_.total) {
    if (q.items.empty() && q.active == 0) queues_.erase(req.webhook.Id);
    return QueueRefusal::kAllQueuesFull;
  }
  if (q.items.empty()) turn_.push_back(req.webhook.Id);
  q.items.push_back(std::move(req));
  ++waiting_;
  cv_.notify_one();
  return std::nullopt;
}

std::optional<int64_t> DeliveryQueues::NextReadyLocked() const {
  for (int64_t id : turn_) {
    const WebhookQueue& q = queues_.at(id);
    if (q.active >= limits_.sendersPerWebhook) continue;
    const auto client = activePerClient_.find(q.items.front().webhook.ClientId);
    if (client != activePerClient_.end() && client->second >= limits_.sendersPerClient) continue;
    return id;
  }
  return std::nullopt;
}

std::optional<DeliveryRequest> DeliveryQueues::Take(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  std::optional<int64_t> id;
  const auto ready = [&] {
    id = NextReadyLocked();
    return id.has_value() || (closed_ && waiting_ == 0);
  };
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
  if (!id) return std::nullopt;

  WebhookQueue& q = queues_.at(*id);
  DeliveryRequest req = std::move(q.items.front());
  q.items.pop_front();
  --waiting_;
  ++q.active;
  ++activePerClient_[req.webhook.ClientId];
  // Round robin: the webhook goes to the back of the line, or leaves it.
  turn_.remove(*id);
  if (!q.items.empty()) turn_.push_back(*id);
  return req;
}

void DeliveryQueues::Done(const DeliveryRequest& req) {
  std::lock_guard lock(mu_);
  if (auto q = queues_.find(req.webhook.Id); q != queues_.end()) {
    --q->second.active;
    if (q->second.active <= 0 && q->second.items.empty()) queues_.erase(q);
  }
  if (auto c = activePerClient_.find(req.webhook.ClientId); c != activePerClient_.end() && --c->second <= 0) {
    activePerClient_.erase(c);
  }
  // A slot became free: any waiting taker may now find work.
  cv_.notify_all();
}

void DeliveryQueues::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::vector<DeliveryRequest> DeliveryQueues::TakeAll() {
  std::lock_guard lock(mu_);
  std::vector<DeliveryRequest> out;
  out.reserve(waiting_);
  for (int64_t id : turn_) {
    WebhookQueue& q = queues_.at(id);
    for (auto& r : q.items) out.push_back(std::move(r));
    q.items.clear();
    if (q.active == 0) queues_.erase(id);
  }
  turn_.clear();
  waiting_ = 0;
  cv_.notify_all();
  return out;
}

size_t DeliveryQueues::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace orvane::service::webhook_service
