#include "internal/service/webhook_service/event_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "internal/infra/log/capture_stderr.h"

namespace orvane::service::webhook_service {
namespace event_exchange_test {
namespace {

using namespace std::chrono_literals;
using domain::WebhookEvent;

WebhookEvent Event(int n) {
  WebhookEvent e;
  e.Time = types::Time::NewTimeMS(1700000000000 + n);
  e.ResourceType = domain::WebhookResourceTypeUser;
  e.Action = domain::WebhookActionCreate;
  e.Data = {{"ID", "u" + std::to_string(n)}};
  return e;
}

int Number(const WebhookEvent& e) { return static_cast<int>(e.Time.UnixMS() - 1700000000000); }

// Receives until the stream ends.
std::vector<int> Drain(domain::WebhookEventStream& s) {
  std::vector<int> out;
  while (auto e = s.Receive()) out.push_back(Number(*e));
  return out;
}

// Receives one event, giving up after a while (a test that hangs helps nobody).
std::optional<WebhookEvent> ReceiveSoon(domain::WebhookEventStream& s, std::chrono::milliseconds limit = 5s) {
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&] { return s.Receive(stop.get_token()); });
  if (got.wait_for(limit) != std::future_status::ready) stop.request_stop();
  return got.get();
}

TEST(ExchangeTest, EventsReachEverySubscriptionWholeAndInOrder) {
  exchange ex;
  EXPECT_TRUE(ex.Publish(Event(0)));  // nobody subscribed yet: no error, reaches no one
  auto a = ex.Subscribe(Context::Background());
  auto b = ex.Subscribe(Context::Background());
  constexpr int kEvents = 200;
  // Nobody reads while publishing: publishing never waits for subscribers.
  for (int i = 1; i <= kEvents; ++i) ASSERT_TRUE(ex.Publish(Event(i)));
  auto first = ReceiveSoon(*a);
  ASSERT_TRUE(first);
  EXPECT_EQ(Number(*first), 1);
  EXPECT_EQ(first->ResourceType, "user");
  EXPECT_EQ(first->Action, "CREATE");
  EXPECT_EQ(first->Data, nlohmann::json({{"ID", "u1"}}));
  ASSERT_TRUE(ex.Close());
  // Close lets each subscription deliver what it holds, then ends the stream.
  std::vector<int> want;
  for (int i = 2; i <= kEvents; ++i) want.push_back(i);
  EXPECT_EQ(Drain(*a), want);
  want.insert(want.begin(), 1);
  EXPECT_EQ(Drain(*b), want);
}

TEST(ExchangeTest, ConcurrentReadersOfOneStreamShareItsEvents) {
  exchange ex;
  auto stream = ex.Subscribe(Context::Background());
  std::vector<std::future<std::vector<int>>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(std::async(std::launch::async, [&] { return Drain(*stream); }));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(ex.Publish(Event(i)));
  ASSERT_TRUE(ex.Close());
  std::multiset<int> got;
  for (auto& r : readers) {
    for (int n : r.get()) got.insert(n);
  }
  ASSERT_EQ(got.size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(got.count(i), 1u) << i;
}

TEST(ExchangeTest, TheSubscriptionEndsWithItsContextAndOthersCarryOn) {
  exchange ex;
  auto [cancelled, cancel] = Context::Background().WithCancel();
  struct {
    const char* name;
    Context ctx;
    std::function<void()> end;
  } cases[] = {
      {"cancelled", cancelled, cancel},
      {"deadline", Context::Background().WithTimeout(500ms), [] {}},
  };
  auto other = ex.Subscribe(Context::Background());
  for (auto& c : cases) {
    auto stream = ex.Subscribe(c.ctx);
    ASSERT_TRUE(ex.Publish(Event(1)));
    auto got = ReceiveSoon(*stream);
    ASSERT_TRUE(got) << c.name;
    c.end();
    // Ended: the stream yields nothing more, whatever is published.
    auto ended = std::async(std::launch::async, [&] { return Drain(*stream); });
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << c.name;
    ASSERT_TRUE(ex.Publish(Event(2)));
    EXPECT_TRUE(ended.get().empty()) << c.name;
  }
  ASSERT_TRUE(ex.Close());
  EXPECT_EQ(Drain(*other), (std::vector<int>{1, 2, 1, 2}));
}

// A subscriber that stops reading holds at most its queue's worth of events
// (plus the one its queue offers and the one its forwarder offers); the rest
// are dropped, counted and logged, while publishing never waits and a
// subscriber that keeps reading gets everything.
TEST(ExchangeTest, AStalledSubscriberHoldsABoundedQueue) {
  exchange ex(8);
  // Subscribed first, so the broadcaster writes to it before the reader.
  auto stalled = ex.Subscribe(Context::Background());
  auto reader = ex.Subscribe(Context::Background());
  log::testing::CaptureStderr capture;
  constexpr int kEvents = 100;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(ex.Publish(Event(i)));
    auto got = ReceiveSoon(*reader);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(Number(*got), i);
  }
  capture.Restore();
  const uint64_t dropped = ex.Dropped();
  ASSERT_TRUE(ex.Close());
  const auto kept = Drain(*stalled);
  EXPECT_GE(kept.size(), 8u);
  EXPECT_LE(kept.size(), 10u);
  EXPECT_EQ(dropped, kEvents - kept.size());
  // What was kept comes in publishing order and begins with the first event.
  // It need not be one unbroken run: while the forwarder thread is still
  // starting, the queue drops, and each event the forwarder then takes frees
  // a slot for a later one.
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front(), 0);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()) &&
              std::adjacent_find(kept.begin(), kept.end()) == kept.end())
      << ::testing::PrintToString(kept);
  EXPECT_NE(capture.Text().find("subscriber's queue is full"), std::string::npos) << capture.Text();
}

TEST(ExchangeTest, AfterCloseNothingIsPublishedOrSubscribed) {
  exchange ex;
  ASSERT_TRUE(ex.Close());
  auto published = ex.Publish(Event(1));
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().Is(broadcast::ErrClosed()));
  log::testing::CaptureStderr capture;
  auto stream = ex.Subscribe(Context::Background());
  capture.Restore();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReceiveSoon(*stream), std::nullopt);  // ended, not waiting forever
  EXPECT_NE(capture.Text().find("broadcast error: " + broadcast::ErrClosed().text()), std::string::npos)
      << capture.Text();
  EXPECT_FALSE(ex.Close());
}

TEST(ExchangeTest, DestroyingTheExchangeWithAnUnreadSubscriptionReturns) {
  auto stream = [] {
    exchange ex;
    auto s = ex.Subscribe(Context::Background());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(ex.Publish(Event(i)));
    return s;
  }();
  EXPECT_EQ(ReceiveSoon(*stream), std::nullopt);
}

TEST(ExchangeTest, TheProcessHasOneExchange) {
  auto a = EventExchange();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, EventExchange());
  EXPECT_TRUE(a->Publish(Event(1)));
}

TEST(UserEventData, EveryFieldUnderItsNameWithItsKind) {
  domain::User u;
  u.ID = "u1";
  u.Name = "alice";
  u.Email = "a@example.com";
  u.Enabled = true;
  u.Workspace = 7;
  u.Groups = {"g1", "g2"};
  u.IsRegistration = true;
  u.CreatedAt = types::Time::NewTimeMS(1589965560800);
  nlohmann::json want = {{"ID", "u1"},          {"Name", "alice"},     {"Email", "a@example.com"},
                         {"Description", ""},   {"Locale", ""},        {"FirstName", ""},
                         {"LastName", ""},      {"Enabled", true},     {"Source", ""},
                         {"Workspace", 7},      {"Groups", {"g1", "g2"}}, {"LastLoginAt", ""},
                         {"PhoneNumber", ""},   {"Company", ""},       {"IsRegistration", true},
                         {"CreatedAt", 1589965560800}, {"UpdatedAt", 0}};
  EXPECT_EQ(domain::UserEventData(u), want);
  // A record holding only the id: every other field at its zero value.
  auto only_id = domain::UserEventData(domain::User{.ID = "gone"});
  EXPECT_EQ(only_id.size(), 17u);
  EXPECT_EQ(only_id["Groups"], nlohmann::json::array());
  EXPECT_EQ(only_id["CreatedAt"], 0);
  EXPECT_EQ(only_id["Enabled"], false);
}

}  // namespace
}  // namespace event_exchange_test
}  // namespace orvane::service::webhook_service
