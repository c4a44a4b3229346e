/*
 * Checks the registry through the text it produces. One test compares a complete page character
 * for character, so a change in order, spacing or number format shows up there; the other only
 * looks for sample lines written by the process collector, whose values vary.
 */
#include "pkg/metrics/registry.h"

#include <gtest/gtest.h>

namespace orvane::metrics::registry_test {
namespace {

TEST(Registry, ExposesCountersGaugesAndCumulativeHistograms) {
  Registry r;
  r.Describe("requests_total", "counter", "Requests.");
  r.Describe("latency", "histogram", "Latency.", {1, 2, 5});
  r.CounterAdd("requests_total", {{"code", "200"}});
  r.CounterAdd("requests_total", {{"code", "200"}}, 2);
  // This gauge is not described, so its TYPE line comes from GaugeSet and it has no HELP line.
  r.GaugeSet("queue_depth", {}, 3);
  // Against bounds 1, 2 and 5 the values fill the buckets 1, 2 and 0, and 9.0 lies above them all;
  // the page therefore shows 1, 3, 3 and 4. The quote in the route exercises label escaping.
  for (double v : {0.5, 1.5, 1.7, 9.0}) r.HistogramObserve("latency", {{"route", "a\"b"}}, v);
  EXPECT_EQ(r.CounterValueForTest("requests_total", {{"code", "200"}}), 3);
  EXPECT_EQ(r.Expose(),
            "# HELP latency Latency.\n"
            "# TYPE latency histogram\n"
            "latency_bucket{route=\"a\\\"b\",le=\"1\"} 1\n"
            "latency_bucket{route=\"a\\\"b\",le=\"2\"} 3\n"
            "latency_bucket{route=\"a\\\"b\",le=\"5\"} 3\n"
            "latency_bucket{route=\"a\\\"b\",le=\"+Inf\"} 4\n"
            "latency_sum{route=\"a\\\"b\"} 12.7\n"
            "latency_count{route=\"a\\\"b\"} 4\n"
            "# TYPE queue_depth gauge\n"
            "queue_depth 3\n"
            "# HELP requests_total Requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\"} 3\n");
}

TEST(Registry, ProcessCollectorAddsTheStandardSeries) {
  Registry r;
  AddProcessCollector(r);
  auto page = r.Expose();
  for (const char* series : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                             "process_max_fds ", "process_start_time_seconds ", "process_virtual_memory_bytes "}) {
    // The newline before and the space after the name match a sample line only, since HELP and
    // TYPE lines start with '#'.
    EXPECT_NE(page.find(std::string("\n") + series), std::string::npos) << series;
  }
}

}  // namespace
}  // namespace orvane::metrics::registry_test
