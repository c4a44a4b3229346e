// Webhook deliveries end to end in process: events published on an
// exchange, matched, sent to a receiver on loopback (allow-listed) and
// recorded. The stores are in memory, so the figures are those of the
// delivery machinery and the HTTP exchange, not of a database.
//
// - BM_DeliveriesPerSecond: events per iteration, one webhook; items/s is
//   deliveries per second with that webhook's share of the 10 senders
//   (sendersPerWebhook, 3 by default).
// - BM_HeapWithSlowReceiver: a receiver that takes 20 ms per request while
//   events keep coming much faster; reports the heap in use (glibc
//   mallinfo2) above the start once the pipeline is saturated, and how many
//   events the exchange dropped instead of holding them (the webhook's own
//   queue refuses first: those deliveries are recorded as dropped).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/service/webhook_service/event_exchange.h"
#include "internal/service/webhook_service/webhook_notificator.h"
#include "pkg/http/server.h"

namespace orvane::service::webhook_service {
namespace {

using namespace std::chrono_literals;

class MemHooks : public domain::IWebhookRepository {
 public:
  explicit MemHooks(std::vector<domain::Webhook> hooks) : hooks_(std::move(hooks)) {}
  Result<void> CreateWebhook(const Context&, domain::Webhook&) override { return Ok(); }
  Result<void> DeleteWebhook(const Context&, int64_t) override { return Ok(); }
  Result<void> DeleteWebhookByClientId(const Context&, const std::string&) override { return Ok(); }
  Result<domain::Webhook> GetWebhook(const Context&, const domain::Webhook&) override { return hooks_.front(); }
  Result<std::vector<domain::Webhook>> ListWebhooksByActionAndType(const Context&, const domain::WebhookAction&,
                                                                   const domain::WebhookResourceType&) override {
    return hooks_;
  }
  Result<domain::WebhookPage> ListWebhooksByClientId(const Context&, const std::string&, const std::string&, int64_t,
                                                     int64_t) override {
    return domain::WebhookPage{hooks_, static_cast<int64_t>(hooks_.size())};
  }
  Result<void> UpdateWebhook(const Context&, const domain::Webhook&) override { return Ok(); }

 private:
  std::vector<domain::Webhook> hooks_;
};

// Counts records and keeps none (a store keeps them in its database).
class CountingRecords : public domain::IWebhookRecordRepository {
 public:
  Result<void> CreateWebhookRecord(const Context&, domain::WebhookRecord& r) override {
    if (r.StatusCode == 200) ok_.fetch_add(1);
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
    return Ok();
  }
  Result<domain::WebhookRecord> GetWebhookRecord(const Context&, const domain::WebhookRecord& r) override { return r; }
  Result<domain::WebhookRecordPage> ListWebhookRecordsByClientId(const Context&, const std::string&,
                                                                 const std::string&, domain::WebhookStatus, int64_t,
                                                                 int64_t) override {
    return domain::WebhookRecordPage{};
  }
  Result<void> PruneWebhookRecords() override { return Ok(); }

  void WaitFor(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }
  uint64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  uint64_t Succeeded() const { return ok_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
  std::atomic<uint64_t> ok_{0};
};

domain::Webhook Hook(const std::string& base) {
  domain::Webhook w;
  w.Id = 1;
  w.Name = "bench";
  w.ClientId = "bench";
  w.ResourceType = "user";
  w.Action = "LOGIN";
  w.Method = "POST";
  w.Url = base + "/hook?id={{$$.ID$$}}&name={{$$.Name$$}}";
  w.RequestParameter = domain::StringJSON(R"({"id":"{{$$.ID$$}}","name":"{{$$.Name$$}}","mail":"{{$$.Email$$}}"})");
  return w;
}

domain::WebhookEvent Event(int i) {
  domain::WebhookEvent e;
  e.Time = types::Time::Now();
  e.ResourceType = "user";
  e.Action = "LOGIN";
  e.Data = {{"ID", "u-" + std::to_string(i)}, {"Name", "user " + std::to_string(i)}, {"Email", "u@example.org"}};
  return e;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_DeliveriesPerSecond(benchmark::State& state) {
  http::Server rx([](const http::Request&, http::ResponseWriter& w) { w.Reply(200, "text/plain", "ok"); });
  if (!rx.Listen("127.0.0.1", 0)) return state.SkipWithError("listen failed");
  rx.Start();
  auto ex = std::make_shared<exchange>();
  auto records = std::make_shared<CountingRecords>();
  NotificatorOptions o;
  o.allowedHosts = {"127.0.0.1"};
  WebhookNotificator n(ex, std::make_shared<MemHooks>(std::vector{Hook("http://127.0.0.1:" + std::to_string(rx.port()))}),
                       records, o);
  const int perIteration = static_cast<int>(state.range(0));
  uint64_t published = 0;
  for (auto _ : state) {
    for (int i = 0; i < perIteration; ++i) (void)ex->Publish(Event(i));
    published += perIteration;
    records->WaitFor(published);
  }
  state.SetItemsProcessed(static_cast<int64_t>(published));
  state.counters["succeeded"] = static_cast<double>(records->Succeeded());
  n.Shutdown();
  rx.Shutdown(500ms);
}
BENCHMARK(BM_DeliveriesPerSecond)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HeapWithSlowReceiver(benchmark::State& state) {
  http::Server rx([](const http::Request&, http::ResponseWriter& w) {
    std::this_thread::sleep_for(20ms);
    w.Reply(200, "text/plain", "ok");
  });
  if (!rx.Listen("127.0.0.1", 0)) return state.SkipWithError("listen failed");
  rx.Start();
  const size_t queue = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto ex = std::make_shared<exchange>(queue);
    auto records = std::make_shared<CountingRecords>();
    NotificatorOptions o;
    o.allowedHosts = {"127.0.0.1"};
    auto n = std::make_unique<WebhookNotificator>(
        ex, std::make_shared<MemHooks>(std::vector{Hook("http://127.0.0.1:" + std::to_string(rx.port()))}), records, o);
    const size_t before = HeapInUse();
    size_t peak = 0;
    // Sustained: 100,000 events as fast as publishing goes, far more than
    // 10 senders at 20 ms can deliver in the meantime.
    constexpr int kEvents = 100'000;
    for (int i = 0; i < kEvents; ++i) {
      (void)ex->Publish(Event(i));
      if (i % 1000 == 0) peak = std::max(peak, HeapInUse());
    }
    peak = std::max(peak, HeapInUse());
    state.counters["events"] = kEvents;
    state.counters["heap_held_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / (1 << 20);
    state.counters["dropped"] = static_cast<double>(ex->Dropped());
    state.counters["delivered_meanwhile"] = static_cast<double>(records->Count());
    // Stop without draining 10,000 queued events at 20 ms each: close the
    // exchange first, so nothing more is matched.
    (void)ex->Close();
    n->Shutdown();
  }
  rx.Shutdown(500ms);
}
BENCHMARK(BM_HeapWithSlowReceiver)->Arg(exchange::kDefaultSubscriberQueue)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::service::webhook_service
