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
//   of one webhook does not delay a short queue of another;
// - a delivery under way for longer than `slowAfter` is slow, and so is its
//   client until one of its deliveries ends sooner. Slow deliveries hold at
//   most `slowSenders` senders together (a slow client starts one only
//   within that share), so however many clients have receivers that hang,
//   the rest of the senders stay with clients whose receivers answer. The
//   share is kept by StopSlowBeyondShare, which a timer calls: when the
//   clients that answer have work waiting, the newest slow deliveries past
//   the share are stopped (and recorded so);
// - a delivery whose next attempt is due later (its receiver refused or did
//   not answer) waits here, not on a sender: Retry holds it until then and
//   puts it back at the front of its webhook's queue, so a receiver that
//   refuses or fails fast holds a sender only while an attempt runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/service/webhook_service/webhook_delivery.h"

namespace orvane::service::webhook_service {

struct DeliveryQueueLimits {
  size_t perWebhook = 500;   // waiting deliveries of one webhook
  size_t total = 10000;      // waiting deliveries of all webhooks together
  int sendersPerWebhook = 3;  // deliveries under way to one webhook
  int sendersPerClient = 5;   // deliveries under way to the webhooks of one client
  std::chrono::milliseconds slowAfter{1000};  // under way this long: slow
  int slowSenders = 5;        // deliveries of slow clients under way together
};

// The record texts of deliveries stopped under way.
inline constexpr char kStoppedSlow[] =
    "not delivered: stopped, the receiver was slow to answer while other clients' deliveries waited for a sender";
inline constexpr char kStoppedShutdown[] = "not delivered: stopped, the server shut down before the receiver answered";

// Why Put refused a delivery.
enum class QueueRefusal { kWebhookQueueFull, kAllQueuesFull, kClosed };

class DeliveryQueues {
 public:
  explicit DeliveryQueues(DeliveryQueueLimits limits);

  // Queues the delivery; never waits. Nothing on success.
  std::optional<QueueRefusal> Put(DeliveryRequest req);

  // The next delivery a sender may start, waiting for one. Nothing once the
  // queues are closed and empty, or (when given) after `deadline`. Every
  // delivery handed out (with its ticket and stop) must be given back with
  // Done.
  std::optional<DeliveryRequest> Take(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void Done(const DeliveryRequest& req);
  // Holds a delivery given back with Done until `due`, when it is taken
  // again before the webhook's other waiting deliveries. Never refused
  // (not even once closed: it was queued before); counts in the bound on
  // all queues together.
  void Retry(DeliveryRequest req, std::chrono::steady_clock::time_point due);

  // Marks deliveries under way for `slowAfter` as slow; when slow ones hold
  // more than their share while a client that is not slow has a delivery
  // that could start, stops the newest slow ones past the share. How many
  // it stopped.
  size_t StopSlowBeyondShare(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Stops every delivery under way and every one taken later.
  void StopAll();

  // Later puts fail; takers drain what is left.
  void Close();
  // Removes and returns every waiting delivery, those held for a later
  // attempt included (they have `attempts` set).
  std::vector<DeliveryRequest> TakeAll();

  // Waiting deliveries, those held for a later attempt included.
  size_t Waiting() const;
  // Deliveries under way counted as slow (for tests and measurements).
  int SlowUnderWayForTest() const;

 private:
  struct WebhookQueue {
    std::list<DeliveryRequest> items;
    int active = 0;
  };
  struct UnderWay {
    std::string client;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<DeliveryStop> stop;
    Context::CancelFunc cancel;
    bool slow = false;     // counted in slowUnderWay_
    bool aged = false;     // found under way for slowAfter
    bool stopped = false;  // counted in stoppedSlow_ too when slow
  };
  bool ClientMayStartLocked(const std::string& client) const;
  // Marks `u` stopped with `why`; its cancel is added to `cancels`.
  void StopLocked(UnderWay& u, const char* why, std::vector<Context::CancelFunc>& cancels);
  // The webhook whose turn it is among those that may start one now; none
  // when every webhook with work is at its limits.
  std::optional<int64_t> NextReadyLocked() const;
  // Moves the held deliveries that are due into their queues.
  void ReleaseDueLocked(std::chrono::steady_clock::time_point now);

  const DeliveryQueueLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, WebhookQueue> queues_;  // by webhook id; kept while it has work
  std::list<int64_t> turn_;                 // webhooks with waiting work, in serving order
  std::map<std::string, int> activePerClient_;
  std::map<uint64_t, UnderWay> underWay_;  // by ticket
  uint64_t nextTicket_ = 1;
  std::set<std::string> slowClients_;
  int slowUnderWay_ = 0;
  int stoppedSlow_ = 0;
  size_t waiting_ = 0;
  // Deliveries held for a later attempt, by when it is due.
  std::multimap<std::chrono::steady_clock::time_point, DeliveryRequest> held_;
  bool closed_ = false;
  bool stopAll_ = false;
};

}  // namespace orvane::service::webhook_service
