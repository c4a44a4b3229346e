// The webhook service: the prune task runs on its period, logs failures and
// carries on, and Shutdown stops it along with the notificator.
#include "internal/service/webhook_service/webhook_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/infra/log/capture_stderr.h"
#include "internal/service/webhook_service/event_exchange.h"

namespace orvane::service::webhook_service {
namespace webhook_service_test {
namespace {

using namespace std::chrono_literals;

// Holds no webhooks: writes succeed, lists come back empty and a look-up fails. The fixed id and
// the fixed error let the test see that both pass through the service unchanged.
class NoHooks : public domain::IWebhookRepository {
 public:
  Result<void> CreateWebhook(const Context&, domain::Webhook& w) override {
    w.Id = 1;
    return Ok();
  }
  Result<void> DeleteWebhook(const Context&, int64_t) override { return Ok(); }
  Result<void> DeleteWebhookByClientId(const Context&, const std::string&) override { return Ok(); }
  Result<domain::Webhook> GetWebhook(const Context&, const domain::Webhook&) override {
    return Fail(domain::ErrWebhookRecordNotFound());
  }
  Result<std::vector<domain::Webhook>> ListWebhooksByActionAndType(const Context&, const domain::WebhookAction&,
                                                                   const domain::WebhookResourceType&) override {
    return std::vector<domain::Webhook>{};
  }
  Result<domain::WebhookPage> ListWebhooksByClientId(const Context&, const std::string&, const std::string&, int64_t,
                                                     int64_t) override {
    return domain::WebhookPage{};
  }
  Result<void> UpdateWebhook(const Context&, const domain::Webhook&) override { return Ok(); }
};

// Every other prune fails.
class PruneCounter : public domain::IWebhookRecordRepository {
 public:
  Result<void> CreateWebhookRecord(const Context&, domain::WebhookRecord&) override { return Ok(); }
  Result<domain::WebhookRecord> GetWebhookRecord(const Context&, const domain::WebhookRecord& r) override { return r; }
  Result<domain::WebhookRecordPage> ListWebhookRecordsByClientId(const Context&, const std::string&,
                                                                 const std::string&, domain::WebhookStatus, int64_t,
                                                                 int64_t) override {
    return domain::WebhookRecordPage{};
  }
  Result<void> PruneWebhookRecords() override {
    // The count goes up before the check, so calls 1, 3 and 5 fail while 2 and 4 succeed. Reaching
    // three prunes therefore proves that the loop outlived the failure of the first.
    if (++prunes % 2 == 1) return Fail("database is away");
    return Ok();
  }
  // Atomic because the prune thread writes it while the test thread polls it.
  std::atomic<int> prunes{0};
};

TEST(WebhookServiceTest, PrunesOnItsPeriodUntilShutdown) {
  auto ex = std::make_shared<exchange>();
  auto hooks = std::make_shared<NoHooks>();
  auto records = std::make_shared<PruneCounter>();
  // Capturing starts before the service exists, so the failure logged by the very first prune is
  // in the text.
  log::testing::CaptureStderr capture;
  // With a 10 ms period three prunes take little more than 30 ms; the 10 s limit of the loop below
  // only matters on a slow machine or when pruning has stopped.
  WebhookService svc(hooks, records, std::make_unique<WebhookNotificator>(ex, hooks, records), 10ms);
  // A failed prune is logged and the next tick comes as usual.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (records->prunes < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_GE(records->prunes.load(), 3);
  svc.Shutdown();
  capture.Restore();
  // Shutdown has joined the prune thread, so this count is final. The 50 ms sleep spans five
  // periods, enough for a thread still running to raise it.
  const int after = records->prunes.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(records->prunes.load(), after);
  EXPECT_NE(capture.Text().find("prune webhook record failed"), std::string::npos);
  EXPECT_NE(capture.Text().find("database is away"), std::string::npos);
  // The store operations pass straight through.
  domain::Webhook w;
  // Shutdown ends the background work only; the store operations still answer after it.
  ASSERT_TRUE(svc.CreateWebhook(Context::Background(), w));
  EXPECT_EQ(w.Id, 1);
  EXPECT_TRUE(svc.GetWebhook(Context::Background(), w).error().Is(domain::ErrWebhookRecordNotFound()));
  svc.Shutdown();  // a second call does nothing
}

}  // namespace
}  // namespace webhook_service_test
}  // namespace orvane::service::webhook_service
