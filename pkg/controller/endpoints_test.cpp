/*
 * Checks address parsing, the probe and metrics endpoints and the exposition text by their visible
 * results. The endpoint tests run real servers on loopback with port 0 and query them through an
 * HTTP client, so routing, status codes and bodies are covered together. The check lambdas capture
 * local flags by reference; a test flips a flag between requests to see the next answer change.
 * The histogram test needs no server and reads the registry's text directly.
 */
#include "pkg/controller/endpoints.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/controller/metrics.h"
#include "pkg/http/client.h"

namespace orvane::controller::endpoints_test {
namespace {

TEST(BindAddressTest, Forms) {
  // The result has two layers: the outer one tells whether the text parsed, the inner one whether
  // there is an address to listen on. An empty host, as in ":8080", stands for 0.0.0.0.
  auto all = ParseBindAddress(":8080");
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((*all)->first, "0.0.0.0");
  EXPECT_EQ((*all)->second, 8080);
  auto local = ParseBindAddress("127.0.0.1:0");
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->first, "127.0.0.1");
  EXPECT_EQ((*local)->second, 0);
  // A bare "0" is valid input that switches an endpoint off: the parse succeeds with an empty
  // inner value, and Manager::Start then opens no server.
  auto off = ParseBindAddress("0");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
  // Four ways to fail: no colon, nothing after the colon, a port above 65535, and a port that is
  // not a number.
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
  // When the request fails, the EXPECT records it and a default response is returned, so the
  // caller's checks still run instead of dereferencing an empty result.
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
  // The part after /readyz/ selects one check by name, hence the repeated word; a name that was
  // not registered gives 404, not 500.
  EXPECT_EQ(get(p, "/readyz/readyz").status, 200);
  EXPECT_EQ(get(p, "/readyz/other").status, 404);
  EXPECT_NE(get(p, "/healthz?verbose").body.find("[+]healthz ok"), std::string::npos);

  auto m = get((*metrics_ep)->port(), "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("# TYPE controller_runtime_reconcile_total counter"), std::string::npos);
  EXPECT_NE(m.body.find("controller_runtime_reconcile_total{controller=\"w\",result=\"success\"} 2"),
            std::string::npos);
}

// A check whose failure is a state (a standby) answers with its own status
// and its reason; a fault elsewhere still makes the summary a 500 and keeps
// its reason in the process.
TEST(ProbeEndpointTest, AStandbyIsToldApartFromAFault) {
  ProbeHandler probes;
  bool leading = false, initialised = false;
  probes.AddReadyz("readyz", [&]() -> Result<void> {
    if (initialised) return Ok();
    return Fail("controller x waits for its initialization");
  });
  // For this check 503 replaces the usual 500, and true lets its reason into the response body.
  probes.AddReadyz(
      "leader",
      [&]() -> Result<void> {
        if (leading) return Ok();
        return Fail("standby: another replica holds the leader lease");
      },
      CheckFailure{503, true});
  auto ep = Endpoint::Start("127.0.0.1", 0, [&](const http::Request& r, http::ResponseWriter& w) { probes.Serve(r, w); });
  ASSERT_TRUE(ep);
  http::Client client;
  auto get = [&](const std::string& path) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string((*ep)->port()) + path;
    auto r = client.Do(Context::Background().WithTimeout(std::chrono::seconds(5)), req);
    EXPECT_TRUE(r);
    return r ? *r : http::ClientResponse{};
  };
  // The three numbers are the statuses expected from /readyz, /readyz/leader and /readyz/readyz,
  // in that order.
  struct Case {
    bool leading, initialised;
    int summary, leader, controllers;
    bool saysStandby;
  };
  // The rows cover all four flag combinations. In the third both checks fail, with 503 and 500,
  // and the summary takes the 500, so a standby cannot hide a fault.
  const std::vector<Case> cases = {
      {true, true, 200, 200, 200, false},
      {false, true, 503, 503, 200, true},   // a healthy standby
      {false, false, 500, 503, 500, true},  // a standby that is not initialised: a fault
      {true, false, 500, 200, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "leading " << c.leading << ", initialised " << c.initialised);
    leading = c.leading;
    initialised = c.initialised;
    auto summary = get("/readyz");
    EXPECT_EQ(summary.status, c.summary) << summary.body;
    EXPECT_EQ(summary.body.find("standby") != std::string::npos, c.saysStandby) << summary.body;
    EXPECT_EQ(summary.body.find("waits for its initialization"), std::string::npos) << summary.body;
    auto leader = get("/readyz/leader");
    EXPECT_EQ(leader.status, c.leader);
    if (!c.leading) EXPECT_EQ(leader.body, "standby: another replica holds the leader lease\n");
    EXPECT_EQ(get("/readyz/readyz").status, c.controllers);
  }
}

TEST(MetricsTest, HistogramBuckets) {
  MetricsRegistry m;
  // Buckets are cumulative: 0.02 falls under le="0.025" and 3 does not, so that bucket shows 1,
  // while +Inf and the count include both and show 2.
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
