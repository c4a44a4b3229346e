#include "pkg/controller/endpoints.h"

#include <gtest/gtest.h>

#include "pkg/controller/metrics.h"
#include "pkg/http/client.h"

namespace orvane::controller::endpoints_test {
namespace {

TEST(BindAddressTest, Forms) {
  auto all = ParseBindAddress(":8080");
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((*all)->first, "0.0.0.0");
  EXPECT_EQ((*all)->second, 8080);
  auto local = ParseBindAddress("127.0.0.1:0");
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->first, "127.0.0.1");
  EXPECT_EQ((*local)->second, 0);
  auto off = ParseBindAddress("0");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
  for (const char* bad : {"8080", "host:", "h:99999", "h:x"}) EXPECT_FALSE(ParseBindAddress(bad)) << bad;
}

TEST(ProbeEndpointTest, NamedChecksAndMetrics) {
  ProbeHandler probes;
  bool ready = false;
  probes.AddHealthz("healthz", [] { return Ok(); });
  probes.AddReadyz("readyz", [&]() -> Result<void> {
    if (ready) return Ok();
    return Fail("not yet");
  });
  MetricsRegistry metrics;
  DescribeControllerMetrics(metrics);
  metrics.CounterAdd("controller_runtime_reconcile_total", {{"controller", "w"}, {"result", "success"}}, 2);
  auto probe_ep = Endpoint::Start("127.0.0.1", 0, [&](const http::Request& r, http::ResponseWriter& w) { probes.Serve(r, w); });
  auto metrics_ep = Endpoint::Start("127.0.0.1", 0, [&](const http::Request& r, http::ResponseWriter& w) {
    ServeMetrics(metrics, r, w);
  });
  ASSERT_TRUE(probe_ep && metrics_ep);
  http::Client client;
  auto get = [&](uint16_t port, const std::string& path) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto r = client.Do(Context::Background().WithTimeout(std::chrono::seconds(5)), req);
    EXPECT_TRUE(r);
    return r ? *r : http::ClientResponse{};
  };
  uint16_t p = (*probe_ep)->port();
  EXPECT_EQ(get(p, "/healthz").status, 200);
  EXPECT_EQ(get(p, "/healthz").body, "ok");
  auto not_ready = get(p, "/readyz");
  EXPECT_EQ(not_ready.status, 500);
  EXPECT_NE(not_ready.body.find("[-]readyz failed"), std::string::npos);
  EXPECT_EQ(not_ready.body.find("not yet"), std::string::npos);  // reasons stay in the process
  ready = true;
  EXPECT_EQ(get(p, "/readyz").status, 200);
  EXPECT_EQ(get(p, "/readyz/readyz").status, 200);
  EXPECT_EQ(get(p, "/readyz/other").status, 404);
  EXPECT_NE(get(p, "/healthz?verbose").body.find("[+]healthz ok"), std::string::npos);

  auto m = get((*metrics_ep)->port(), "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("# TYPE controller_runtime_reconcile_total counter"), std::string::npos);
  EXPECT_NE(m.body.find("controller_runtime_reconcile_total{controller=\"w\",result=\"success\"} 2"),
            std::string::npos);
}

TEST(MetricsTest, HistogramBuckets) {
  MetricsRegistry m;
  m.HistogramObserve("controller_runtime_reconcile_time_seconds", {{"controller", "w"}}, 0.02);
  m.HistogramObserve("controller_runtime_reconcile_time_seconds", {{"controller", "w"}}, 3);
  auto text = m.Expose();
  EXPECT_NE(text.find("controller_runtime_reconcile_time_seconds_bucket{controller=\"w\",le=\"0.025\"} 1"),
            std::string::npos);
  EXPECT_NE(text.find("controller_runtime_reconcile_time_seconds_bucket{controller=\"w\",le=\"+Inf\"} 2"),
            std::string::npos);
  EXPECT_NE(text.find("controller_runtime_reconcile_time_seconds_count{controller=\"w\"} 2"), std::string::npos);
}

}  // namespace
}  // namespace orvane::controller::endpoints_test
