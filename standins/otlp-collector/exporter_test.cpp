/*
 * Sends one span through provider, batch processor and exporter to a collector in the same
 * process, then compares what arrived. A second test checks that creating an exporter fails by its
 * deadline when nobody answers. The collector must be started before its port is read, and the
 * provider shut down before the spans are.
 */
#include <gtest/gtest.h>

#include "pkg/otel/batch_processor.h"
#include "pkg/otel/otlp_exporter.h"
#include "standins/otlp-collector/collector.h"

namespace orvane::exporter_test {
namespace {

TEST(OtlpExport, SpansReachTheCollectorWithResourceAndAttributes) {
  standins::OtlpCollector collector;
  ASSERT_TRUE(collector.Start("127.0.0.1", 0));
  auto exporter = otel::NewOtlpGrpcExporter(Context::Background().WithTimeout(std::chrono::seconds(5)),
                                            "127.0.0.1:" + std::to_string(collector.port()),
                                            otel::Resource{{{"service.name", std::string("svc")}}, ""});
  ASSERT_TRUE(exporter) << exporter.error().text();
  // The provider's resource is empty, so the service.name checked below can only come from the one
  // given to the exporter.
  auto provider = std::make_shared<otel::TracerProvider>(otel::Resource{});
  provider->AddProcessor(std::make_shared<otel::BatchSpanProcessor>(*exporter));
  auto [span, ctx] = provider->StartSpan(Context::Background(), "pkg.Service/Method", otel::SpanKind::kServer,
                                         {{"rpc.system", std::string("grpc")}}, "scope");
  span->SetAttribute("rpc.grpc.status_code", int64_t{5});
  span->AddEvent("message");
  span->SetStatus(otel::StatusCode::kError, "not found");
  span->End();
  // The batch processor may still hold the span. Nothing waits after this line, so the test relies
  // on Shutdown to deliver it.
  ASSERT_TRUE(provider->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5))));

  auto spans = collector.Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "pkg.Service/Method");
  // 2 is the OTLP number for a server span; the status code 2 below is OTLP's error.
  EXPECT_EQ(spans[0].kind, 2);
  EXPECT_EQ(spans[0].Attribute("rpc.system"), "grpc");
  EXPECT_EQ(spans[0].Attribute("rpc.grpc.status_code"), "5");
  EXPECT_EQ(spans[0].ResourceAttribute("service.name"), "svc");
  EXPECT_EQ(spans[0].status_code, 2);
  EXPECT_EQ(spans[0].status_message, "not found");
  EXPECT_EQ(spans[0].events, std::vector<std::string>{"message"});
  EXPECT_EQ(spans[0].trace_id, otel::ToHex(span->context().trace_id));
}

TEST(OtlpExport, DialGivesUpWhenNoCollectorAnswers) {
  // Port 1 on loopback: nothing listens there.
  auto exporter = otel::NewOtlpGrpcExporter(Context::Background().WithTimeout(std::chrono::milliseconds(300)),
                                            "127.0.0.1:1", otel::Resource{});
  ASSERT_FALSE(exporter);
  // The 300 ms deadline must surface from the constructor function itself, not from a later
  // export.
  EXPECT_NE(exporter.error().text().find("context deadline exceeded"), std::string::npos);
}

}  // namespace
}  // namespace orvane::exporter_test
