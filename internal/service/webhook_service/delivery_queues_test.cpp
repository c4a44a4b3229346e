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

}  // namespace
}  // namespace delivery_queues_test
}  // namespace orvane::service::webhook_service
