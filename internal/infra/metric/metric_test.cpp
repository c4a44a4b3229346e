/*
 * Checks the metrics page end to end over loopback, and that a taken port ends the process.
 */
#include "internal/infra/metric/metric.h"

#include <gtest/gtest.h>

#include "pkg/http/client.h"
#include "pkg/http/server.h"

namespace orvane::metric {
namespace metric_test {
namespace {

TEST(Metrics, PageServesProcessSeriesAtItsPath) {
  // Find a free loopback port.
  int port;
  {
    // Port 0 lets the system choose; the probe is gone at the end of the block, which frees the
    // port for the real server.
    http::Server probe([](const http::Request&, http::ResponseWriter&) {});
    ASSERT_TRUE(probe.Listen("127.0.0.1", 0));
    port = probe.port();
  }
  auto& registry = InitMeterOn("127.0.0.1", "/metrics", port);
  registry.Describe("demo_latency", "histogram", "Demo.", HistogramBoundaries());
  registry.HistogramObserve("demo_latency", {}, 3);

  http::Client client;
  auto base = "http://127.0.0.1:" + std::to_string(port);
  auto page = client.Do(Context::Background(), {"GET", base + "/metrics"});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("process_resident_memory_bytes"), std::string::npos);
  // The observed 3 lies between the boundaries 2 and 5, so this is the first bucket that counts
  // it.
  EXPECT_NE(page->body.find("demo_latency_bucket{le=\"5\"} 1"), std::string::npos);
  auto other = client.Do(Context::Background(), {"GET", base + "/other"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(MetricsDeathTest, PortInUseEndsTheProcess) {
  http::Server holder([](const http::Request&, http::ResponseWriter&) {});
  ASSERT_TRUE(holder.Listen("127.0.0.1", 0));
  int port = holder.port();
  // gtest runs suites whose names end in DeathTest first, so no server exists yet; with one,
  // InitMeterOn would return without binding.
  EXPECT_EXIT(InitMeterOn("127.0.0.1", "/metrics", port), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace metric_test
}  // namespace orvane::metric
