/*
 * Schedules deliveries under one mutex. Put appends to a webhook's queue, Take hands out the next
 * startable one and counts it as under way, and Done reverses those counts, after which the caller
 * may pass the delivery to Retry. A webhook id is in turn_ exactly while its queue has items,
 * which is why the code may call front() on the queue of an id found there. Methods ending in
 * Locked expect mu_ to be held. One condition variable serves every taker, so each change that
 * could make work startable, or end the wait, notifies it.
 */
#include "internal/service/webhook_service/delivery_queues.h"

#include <algorithm>

namespace orvane::service::webhook_service {

// Raises the count limits to at least 1. With a sender limit of 0 nothing would ever be ready and
// Take would wait on queued work forever. The lambda adjusts the parameter before limits_, which
// is const, is initialised from it.
DeliveryQueues::DeliveryQueues(DeliveryQueueLimits limits) : limits_([&] {
  limits.perWebhook = std::max<size_t>(limits.perWebhook, 1);
  limits.total = std::max<size_t>(limits.total, 1);
  limits.sendersPerWebhook = std::max(limits.sendersPerWebhook, 1);
  limits.sendersPerClient = std::max(limits.sendersPerClient, 1);
  limits.slowSenders = std::max(limits.slowSenders, 1);
  return limits;
}()) {}

std::optional<QueueRefusal> DeliveryQueues::Put(DeliveryRequest req) {
  std::lock_guard lock(mu_);
  if (closed_) return QueueRefusal::kClosed;
  // This creates the entry if the webhook has none, so the refusal for the total bound has to
  // erase it again when it is idle. The per-webhook refusal needs no such step: that limit is at
  // least 1, so a full queue is never a new one.
  WebhookQueue& q = queues_[req.webhook.Id];
  if (q.items.size() >= limits_.perWebhook) return QueueRefusal::kWebhookQueueFull;
  if (waiting_ + held_.size() >= limits_.total) {
    if (q.items.empty() && q.active == 0) queues_.erase(req.webhook.Id);
    return QueueRefusal::kAllQueuesFull;
  }
  if (q.items.empty()) turn_.push_back(req.webhook.Id);
  q.items.push_back(std::move(req));
  ++waiting_;
  cv_.notify_one();
  return std::nullopt;
}

bool DeliveryQueues::ClientMayStartLocked(const std::string& client) const {
  const auto active = activePerClient_.find(client);
  if (active != activePerClient_.end() && active->second >= limits_.sendersPerClient) return false;
  // Stopped deliveries stay in slowUnderWay_ until Done. With a share of 4 and 10 slow under way,
  // stopping 6 admits no slow client; six Done calls leave 4, still not below 4, and one more
  // opens a place.
  return !slowClients_.contains(client) || slowUnderWay_ < limits_.slowSenders;
}

// Takes the first startable webhook in turn_. Those passed over keep their place, so they come
// first again when a slot frees.
std::optional<int64_t> DeliveryQueues::NextReadyLocked() const {
  for (int64_t id : turn_) {
    const WebhookQueue& q = queues_.at(id);
    if (q.active >= limits_.sendersPerWebhook) continue;
    if (!ClientMayStartLocked(q.items.front().webhook.ClientId)) continue;
    return id;
  }
  return std::nullopt;
}

void DeliveryQueues::ReleaseDueLocked(std::chrono::steady_clock::time_point now) {
  while (!held_.empty() && held_.begin()->first <= now) {
    DeliveryRequest req = std::move(held_.begin()->second);
    held_.erase(held_.begin());
    WebhookQueue& q = queues_[req.webhook.Id];
    if (q.items.empty()) turn_.push_back(req.webhook.Id);
    // Goes in without a check of perWebhook, so a queue can exceed that limit here. The sum of
    // waiting_ and held_ is unchanged by the move.
    q.items.push_front(std::move(req));
    ++waiting_;
  }
}

void DeliveryQueues::Retry(DeliveryRequest req, std::chrono::steady_clock::time_point due) {
  std::lock_guard lock(mu_);
  // The ticket and stop belong to the finished attempt; Take issues new ones.
  req.ticket = 0;
  req.stop.reset();
  held_.emplace(due, std::move(req));
  // A taker waits until the earliest due time: this one may be earlier.
  cv_.notify_all();
}

std::optional<DeliveryRequest> DeliveryQueues::Take(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  std::optional<int64_t> id;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Due deliveries must be released before the search, or they could not be chosen in this pass.
    // Readiness is tested before closing and the deadline, so a deadline already past still yields
    // a delivery that can start now.
    ReleaseDueLocked(now);
    id = NextReadyLocked();
    if (id) break;
    if (closed_ && waiting_ == 0 && held_.empty()) return std::nullopt;
    if (deadline && now >= *deadline) return std::nullopt;
    std::optional<std::chrono::steady_clock::time_point> until = deadline;
    // Sleeps until the earlier of the deadline and the first due time. The loop rechecks
    // everything after waking, so a spurious wake does no harm.
    if (!held_.empty() && (!until || held_.begin()->first < *until)) until = held_.begin()->first;
    if (until) cv_.wait_until(lock, *until);
    else cv_.wait(lock);
  }

  WebhookQueue& q = queues_.at(*id);
  DeliveryRequest req = std::move(q.items.front());
  q.items.pop_front();
  --waiting_;
  ++q.active;
  ++activePerClient_[req.webhook.ClientId];
  // Round robin: the webhook goes to the back of the line, or leaves it.
  turn_.remove(*id);
  if (!q.items.empty()) turn_.push_back(*id);

  auto [ctx, cancel] = Context::Background().WithCancel();
  req.ticket = nextTicket_++;
  req.stop = std::make_shared<DeliveryStop>(ctx);
  UnderWay& u = underWay_[req.ticket];
  u.client = req.webhook.ClientId;
  u.started = std::chrono::steady_clock::now();
  u.stop = req.stop;
  u.cancel = cancel;
  // A slow client's delivery counts in the slow share from its start.
  if (slowClients_.contains(u.client)) {
    u.slow = true;
    ++slowUnderWay_;
  }
  // The delivery is still handed out, already cancelled, so the caller owes Done for it as usual.
  if (stopAll_) {
    std::vector<Context::CancelFunc> cancels;
    StopLocked(u, kStoppedShutdown, cancels);
    for (auto& c : cancels) c();
  }
  return req;
}

void DeliveryQueues::StopLocked(UnderWay& u, const char* why, std::vector<Context::CancelFunc>& cancels) {
  if (u.stopped) return;
  u.stopped = true;
  if (u.slow) ++stoppedSlow_;
  // The reason is stored before any cancel runs, so a sender that sees its context end can read
  // why.
  u.stop->why.store(why);
  cancels.push_back(u.cancel);
}

size_t DeliveryQueues::StopSlowBeyondShare(std::chrono::steady_clock::time_point now) {
  std::vector<Context::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [ticket, u] : underWay_) {
      if (now - u.started < limits_.slowAfter) continue;
      u.aged = true;
      slowClients_.insert(u.client);
      if (u.slow) continue;
      u.slow = true;
      ++slowUnderWay_;
      // stoppedSlow_ counts entries that are both slow and stopped. One stopped before it was
      // found slow joins that count here.
      if (u.stopped) ++stoppedSlow_;
    }
    // Those already stopped are about to leave and are not counted again: 10 slow, 0 stopped and a
    // share of 4 give 6 to stop; the next call gets 10 - 6 - 4 = 0.
    int over = slowUnderWay_ - stoppedSlow_ - limits_.slowSenders;
    if (over <= 0) return 0;
    // Only for clients whose receivers answer: if none of them waits, the
    // slow ones may use the senders nobody else wants.
    const bool othersWait = std::any_of(turn_.begin(), turn_.end(), [&](int64_t id) {
      const WebhookQueue& q = queues_.at(id);
      const std::string& client = q.items.front().webhook.ClientId;
      return q.active < limits_.sendersPerWebhook && !slowClients_.contains(client) && ClientMayStartLocked(client);
    });
    if (!othersWait) return 0;
    // The newest first: the oldest are nearest their own time limit.
    for (auto it = underWay_.rbegin(); it != underWay_.rend() && over > 0; ++it) {
      UnderWay& u = it->second;
      if (!u.slow || u.stopped) continue;
      StopLocked(u, kStoppedSlow, cancels);
      --over;
    }
  }
  // Runs after mu_ is released, because a cancel that led back into this class would deadlock on
  // it.
  for (auto& c : cancels) c();
  return cancels.size();
}

void DeliveryQueues::StopAll() {
  std::vector<Context::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    stopAll_ = true;
    for (auto& [ticket, u] : underWay_) StopLocked(u, kStoppedShutdown, cancels);
  }
  for (auto& c : cancels) c();
}

int DeliveryQueues::SlowUnderWayForTest() const {
  std::lock_guard lock(mu_);
  return slowUnderWay_;
}

// Call once for each delivery taken, with the ticket Take gave it: the webhook and client counts
// drop without a look at the ticket.
void DeliveryQueues::Done(const DeliveryRequest& req) {
  std::lock_guard lock(mu_);
  if (auto q = queues_.find(req.webhook.Id); q != queues_.end()) {
    --q->second.active;
    if (q->second.active <= 0 && q->second.items.empty()) queues_.erase(q);
  }
  if (auto c = activePerClient_.find(req.webhook.ClientId); c != activePerClient_.end() && --c->second <= 0) {
    activePerClient_.erase(c);
  }
  if (auto u = underWay_.find(req.ticket); u != underWay_.end()) {
    if (u->second.slow) {
      --slowUnderWay_;
      if (u->second.stopped) --stoppedSlow_;
    }
    // Ended sooner than slowAfter, by itself: the client answers again.
    if (!u->second.stopped && !u->second.aged &&
        std::chrono::steady_clock::now() - u->second.started < limits_.slowAfter) {
      slowClients_.erase(u->second.client);
    }
    underWay_.erase(u);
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
    // An entry with deliveries under way stays, so that Done can still find its count.
    if (q.active == 0) queues_.erase(id);
  }
  turn_.clear();
  waiting_ = 0;
  for (auto& [due, r] : held_) out.push_back(std::move(r));
  held_.clear();
  cv_.notify_all();
  return out;
}

size_t DeliveryQueues::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_ + held_.size();
}

}  // namespace orvane::service::webhook_service
