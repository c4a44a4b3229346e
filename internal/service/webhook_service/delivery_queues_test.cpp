#include "internal/service/webhook_service/delivery_queues.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvane::service::webhook_service {
namespace delivery_queues_test {
namespace {

using namespace std::chrono_literals;

DeliveryRequest For(int64_t webhook, const std::string& client, int n = 0) {
  DeliveryRequest r;
  r.webhook.Id = webhook;
  r.webhook.ClientId = client;
  r.time = types::Time::NewTimeMS(n);
  return r;
}

std::optional<DeliveryRequest> TakeNow(DeliveryQueues& q) { return q.Take(std::chrono::steady_clock::now()); }

TEST(DeliveryQueuesTest, FullQueuesRefuseAtOnce) {
  DeliveryQueues q({.perWebhook = 2, .total = 3, .sendersPerWebhook = 1, .sendersPerClient = 1});
  EXPECT_FALSE(q.Put(For(1, "a")));
  EXPECT_FALSE(q.Put(For(1, "a")));
  EXPECT_EQ(q.Put(For(1, "a")), QueueRefusal::kWebhookQueueFull);
  EXPECT_FALSE(q.Put(For(2, "b")));
  EXPECT_EQ(q.Put(For(3, "c")), QueueRefusal::kAllQueuesFull);
  EXPECT_EQ(q.Waiting(), 3u);
  q.Close();
  EXPECT_EQ(q.Put(For(3, "c")), QueueRefusal::kClosed);
  EXPECT_EQ(q.TakeAll().size(), 3u);
  EXPECT_FALSE(q.Take());  // closed and empty: no wait
}

// A delivery given back for a later attempt holds no sender and is not
// taken before it is due; once due it comes before its webhook's other
// waiting deliveries, and a closed queue still serves it (or hands it out
// with the rest).
TEST(DeliveryQueuesTest, RetriesWaitOffTheSendersAndComeFirstOnceDue) {
  DeliveryQueues q({.perWebhook = 10, .total = 2, .sendersPerWebhook = 1, .sendersPerClient = 1});
  ASSERT_FALSE(q.Put(For(1, "a", 1)));
  auto first = TakeNow(q);
  ASSERT_TRUE(first);
  q.Done(*first);
  const auto later = std::chrono::steady_clock::now() + 1h;
  q.Retry(*first, later);
  // Held: the webhook's sender is free for its next delivery meanwhile.
  ASSERT_FALSE(q.Put(For(1, "a", 2)));
  auto second = TakeNow(q);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->time.UnixMS(), 2);
  EXPECT_FALSE(TakeNow(q));
  q.Done(*second);
  // Held deliveries count toward the bound on all queues.
  ASSERT_FALSE(q.Put(For(1, "a", 3)));
  EXPECT_EQ(q.Put(For(2, "b", 4)), QueueRefusal::kAllQueuesFull);
  EXPECT_EQ(q.Waiting(), 2u);

  // Due now: before the delivery queued earlier.
  q.Retry(*second, std::chrono::steady_clock::now());
  auto due = TakeNow(q);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->time.UnixMS(), 2);
  EXPECT_NE(due->ticket, second->ticket);
  ASSERT_TRUE(due->stop);
  q.Done(*due);
  q.Close();
  q.Retry(*due, std::chrono::steady_clock::now());
  auto served = TakeNow(q);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->time.UnixMS(), 2);
  q.Done(*served);
  // What is left, held or waiting, is handed out whole.
  auto left = q.TakeAll();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_FALSE(q.Take());
}

// A webhook at its limit of deliveries under way (or whose client is) is
// passed over; the others are served round robin.
TEST(DeliveryQueuesTest, BusyWebhooksAndClientsArePassedOver) {
  DeliveryQueues q({.perWebhook = 10, .total = 100, .sendersPerWebhook = 2, .sendersPerClient = 3});
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(q.Put(For(1, "slow", i)));
    ASSERT_FALSE(q.Put(For(2, "slow", i)));
    ASSERT_FALSE(q.Put(For(3, "other", i)));
  }
  std::vector<int64_t> order;
  std::vector<DeliveryRequest> held;
  while (auto r = TakeNow(q)) {
    order.push_back(r->webhook.Id);
    held.push_back(*r);
  }
  // Client "slow" stops at 3 under way (webhook 1 twice, webhook 2 once),
  // webhook 3 at its own 2.
  EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 3, 1, 3}));
  // Finishing one of webhook 3 frees exactly one of its turns.
  q.Done(held[2]);
  auto next = TakeNow(q);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->webhook.Id, 3);
  EXPECT_FALSE(TakeNow(q));
  // A waiting taker wakes when a slot is given back; the client's freed slot
  // goes to whichever of its webhooks is next in turn.
  std::jthread giver([&] {
    std::this_thread::sleep_for(20ms);
    q.Done(held[0]);
  });
  auto woken = q.Take();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->webhook.Id, 2);
}

// Two clients whose receivers hang take every sender before anyone knows;
// once their deliveries are slow, the newest past the slow share are
// stopped (while an answering client waits), a slow client starts no more
// than the share allows, and the answering client gets the senders freed.
TEST(DeliveryQueuesTest, SlowDeliveriesKeepToTheirShareWhileOthersWait) {
  DeliveryQueues q({.perWebhook = 10,
                    .total = 100,
                    .sendersPerWebhook = 3,
                    .sendersPerClient = 5,
                    .slowAfter = 1000ms,
                    .slowSenders = 4});
  for (int i = 0; i < 6; ++i) {
    for (int64_t hook : {1, 2, 3, 4}) ASSERT_FALSE(q.Put(For(hook, hook <= 2 ? "hang-a" : "hang-b", i)));
  }
  // Ten senders: the hanging clients hold all ten.
  std::vector<DeliveryRequest> held;
  for (int i = 0; i < 10; ++i) {
    auto r = TakeNow(q);
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(r->stop);
    held.push_back(*r);
  }
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(q.Put(For(9, "answers", i)));
  const auto now = std::chrono::steady_clock::now();

  EXPECT_EQ(q.StopSlowBeyondShare(now), 0u) << "not slow yet";
  const auto later = now + 1500ms;
  EXPECT_EQ(q.StopSlowBeyondShare(later), 6u);
  EXPECT_EQ(q.SlowUnderWayForTest(), 10);
  size_t stopped = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    const bool done = held[i].stop->ctx.Done();
    // The newest six (tickets in order of taking).
    EXPECT_EQ(done, i >= 4) << i;
    if (done) {
      EXPECT_STREQ(held[i].stop->why.load(), kStoppedSlow);
      ++stopped;
    }
  }
  EXPECT_EQ(q.StopSlowBeyondShare(later), 0u) << "each is stopped once";
  // The stopped ones end; their senders go to the answering client only.
  for (size_t i = 4; i < held.size(); ++i) q.Done(held[i]);
  EXPECT_EQ(q.SlowUnderWayForTest(), 4);
  std::vector<std::string> next;
  while (auto r = TakeNow(q)) next.push_back(r->webhook.ClientId);
  EXPECT_EQ(next, (std::vector<std::string>(3, "answers"))) << "its webhook's three senders";

  // A slow share with room admits a slow client again; its delivery counts
  // in the share from its start.
  q.Done(held[0]);
  auto again = TakeNow(q);
  ASSERT_TRUE(again);
  EXPECT_NE(again->webhook.ClientId, "answers");
  EXPECT_EQ(q.SlowUnderWayForTest(), 4);
  EXPECT_FALSE(TakeNow(q)) << "the share is full and the answering webhook at its limit";

  // Nobody else waiting: slow deliveries past the share may go on.
  DeliveryQueues alone({.perWebhook = 10, .total = 100, .sendersPerWebhook = 5, .sendersPerClient = 5,
                        .slowAfter = 1000ms, .slowSenders = 1});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(alone.Put(For(1, "hang", i)));
  std::vector<DeliveryRequest> mine;
  while (auto r = TakeNow(alone)) mine.push_back(*r);
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(alone.StopSlowBeyondShare(std::chrono::steady_clock::now() + 2s), 0u);

  // StopAll ends what is under way and whatever is taken after it.
  ASSERT_FALSE(alone.Put(For(2, "other")));
  alone.StopAll();
  for (const auto& r : mine) {
    EXPECT_TRUE(r.stop->ctx.Done());
    EXPECT_STREQ(r.stop->why.load(), kStoppedShutdown);
  }
  for (const auto& r : mine) alone.Done(r);
  auto late = TakeNow(alone);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->stop->ctx.Done());
  EXPECT_STREQ(late->stop->why.load(), kStoppedShutdown);
}

}  // namespace
}  // namespace delivery_queues_test
}  // namespace orvane::service::webhook_service
