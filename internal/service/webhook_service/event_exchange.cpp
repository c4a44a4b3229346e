#include "internal/service/webhook_service/event_exchange.h"

#include <exception>

#include "internal/infra/log/log.h"
#include "internal/infra/metric/metric.h"

namespace orvane::service::webhook_service {
namespace {

using domain::WebhookEvent;
using Channel = broadcast::Channel<WebhookEvent>;
using Queue = broadcast::Queue<WebhookEvent>;

// The receive-only side of a subscription's stream.
class ChannelStream : public domain::WebhookEventStream {
 public:
  explicit ChannelStream(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::optional<WebhookEvent> Receive(std::stop_token stop) override { return channel_->Receive(std::move(stop)); }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace

exchange::exchange(size_t subscriberQueue) : subscriberQueue_(subscriberQueue) {}

exchange::~exchange() {
  (void)Close();
  std::lock_guard lock(mu_);
  for (auto& f : forwarders_) f.task.request_stop();
  for (auto& f : forwarders_) f.task.join();
}

Result<void> exchange::Publish(WebhookEvent event) { return broadcaster_.Write(std::move(event)); }

Result<void> exchange::Close() { return broadcaster_.Close(); }

std::shared_ptr<domain::WebhookEventStream> exchange::Subscribe(const Context& ctx) {
  // The stream the caller reads; it has no buffer.
  auto stream = std::make_shared<Channel>();
  auto reader = std::make_shared<ChannelStream>(stream);
  std::shared_ptr<Queue> queue;
  try {
    // The subscription: an unbounded queue, registered with the broadcaster,
    // passing events to `sink`, from which the forwarder moves them on.
    auto sink = std::make_shared<Channel>();
    broadcast::QueueLimit limit;
    limit.capacity = subscriberQueue_;
    limit.on_drop = [dropped = dropped_, capacity = subscriberQueue_](uint64_t n) {
      dropped->fetch_add(1);
      // Such an event was never matched, so no webhook and no delivery
      // record is known for it: it is counted instead.
      metric::DefaultRegistry().CounterAdd(kEventsDroppedMetric, {{"reason", "subscriber_queue_full"}});
      // The first drop and then every thousandth: a stuck subscriber must
      // not flood the log as well.
      if (n == 1 || n % 1000 == 0) {
        log::Warnw("webhook event dropped: the subscriber's queue is full", "dropped", n, "capacity", capacity);
      }
    };
    queue = std::make_shared<Queue>(sink, std::move(limit));
    if (auto added = broadcaster_.Add(queue); !added) {
      log::Errorf("broadcast error: %s", added.error());
      stream->Close();
      return reader;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread task([this, ctx, sink, queue, stream, finished](std::stop_token own) {
      try {
        // Stop on the first of: the context ends, the exchange is destroyed,
        // the subscription's sink is closed (by its queue, once the exchange
        // is closed and the queue has delivered what it held).
        std::stop_source stop;
        std::stop_callback on_cancel(ctx.stop_token(), [&stop] { stop.request_stop(); });
        std::stop_callback on_destroy(own, [&stop] { stop.request_stop(); });
        const auto deadline = ctx.Deadline();
        for (;;) {
          std::optional<WebhookEvent> event = sink->Receive(stop.get_token(), deadline);
          if (!event) break;
          if (!stream->Send(std::move(*event), stop.get_token(), deadline)) break;
        }
      } catch (const std::exception& e) {
        log::Errorf("%s", e.what());
      }
      if (auto r = sink->Close(); !r) log::Errorf("close broadcaster channel error: %s", r.error());
      if (auto r = queue->Close(); !r) log::Errorf("close broadcaster queue error: %s", r.error());
      if (auto r = broadcaster_.Remove(queue); !r) log::Errorf("broadcaster remove error: %s", r.error());
      stream->Close();
      finished->store(true);
    });
    std::lock_guard lock(mu_);
    // Forget the forwarders that have ended (their subscriptions are gone).
    std::erase_if(forwarders_, [](const Forwarder& f) { return f.finished->load(); });
    forwarders_.push_back(Forwarder{std::move(task), std::move(finished)});
  } catch (const std::exception& e) {
    log::Errorf("%s", e.what());
    // Nobody would ever read this subscription: take it away again.
    if (queue) (void)broadcaster_.Remove(queue);
    stream->Close();
  }
  return reader;
}

std::shared_ptr<exchange> EventExchange() {
  // Never destroyed: publishers may still run while the process exits.
  static const auto* const instance = new std::shared_ptr<exchange>(std::make_shared<exchange>());
  return *instance;
}

namespace {
// Created when the process starts, before any command runs.
[[maybe_unused]] const bool kCreatedAtStart = (EventExchange(), true);
}  // namespace

}  // namespace orvane::service::webhook_service
