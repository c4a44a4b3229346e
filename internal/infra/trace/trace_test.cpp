/*
 * Checks tracing from set-up to export, first with an endpoint where nothing listens and then with
 * a collector started inside the test. The second test sends one call's span through the exporter
 * and compares what arrived. Both prepare the environment before the set-up, which reads it.
 */
#include "internal/infra/trace/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/infra/trace/grpc_span.h"
#include "pkg/otel/span.h"
#include "standins/otlp-collector/collector.h"

namespace orvane::trace {
namespace {

// These tests change process-wide state (environment, the global provider),
// so the binary runs as one test and they run in order.

TEST(Tracing, ShutdownBeforeTheSetUpFinishedDoesNothing) {
  ::unsetenv("OTEL_SERVICE_NAME");
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "127.0.0.1:1", 1);  // nothing listens there
  auto shutdown = RetryInitTracer();
  shutdown();
  shutdown();
  // The unset variable got its default written into the environment.
  for (int i = 0; i < 100 && !std::getenv("OTEL_SERVICE_NAME"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The background task writes the default, so the loop above allows it up to 100 waits of 10 ms,
  // about a second.
  ASSERT_NE(std::getenv("OTEL_SERVICE_NAME"), nullptr);
  EXPECT_STREQ(std::getenv("OTEL_SERVICE_NAME"), "orvane-apiserver");
}

TEST(Tracing, ServerSpansReachTheCollectorAndShutdownFlushesThem) {
  standins::OtlpCollector collector;
  ASSERT_TRUE(collector.Start("127.0.0.1", 0));
  ::unsetenv("OTEL_SERVICE_NAME");
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", ("127.0.0.1:" + std::to_string(collector.port())).c_str(), 1);
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,service.name=ignored", 1);
  // Called directly rather than through RetryInitTracer, so the provider is in place before the
  // span starts.
  auto shutdown = initTracer();
  ASSERT_TRUE(shutdown.has_value());

  Metadata md;
  // The fields are version, trace id, parent span id and flags; the checks below expect both ids
  // back.
  md.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  auto call = StartGrpcServerSpan(Context::Background(), "/orvane.user.v1alpha1.User/GetUser", md, "127.0.0.1:5555");
  RecordMessage(*call.span, true, 1, 10);
  RecordMessage(*call.span, false, 1, 20);
  EndGrpcServerSpan(*call.span, 5, "user not found");
  (*shutdown)();

  // Read only after the shutdown, which flushes the span out of the batch.
  auto spans = collector.Spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.name, "orvane.user.v1alpha1.User/GetUser");
  EXPECT_EQ(s.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(s.parent_span_id, "00f067aa0ba902b7");
  EXPECT_EQ(s.Attribute("rpc.system"), "grpc");
  EXPECT_EQ(s.Attribute("rpc.service"), "orvane.user.v1alpha1.User");
  EXPECT_EQ(s.Attribute("rpc.method"), "GetUser");
  EXPECT_EQ(s.Attribute("rpc.grpc.status_code"), "5");
  EXPECT_EQ(s.Attribute("net.sock.peer.addr"), "127.0.0.1");
  EXPECT_EQ(s.events, (std::vector<std::string>{"message", "message"}));
  // 2 is the Error status in OTLP, set because the gRPC code 5 isn't 0.
  EXPECT_EQ(s.status_code, 2);
  EXPECT_EQ(s.status_message, "user not found");
  // The value "ignored" from OTEL_RESOURCE_ATTRIBUTES was dropped in favour of the default service
  // name.
  EXPECT_EQ(s.ResourceAttribute("service.name"), "orvane-apiserver");
  EXPECT_EQ(s.ResourceAttribute("deployment.environment"), "test");
  otel::SetGlobalTracerProvider(nullptr);
}

}  // namespace
}  // namespace orvane::trace
