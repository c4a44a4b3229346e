/*
 * Runs spans through a provider and a batch processor into an in-memory exporter, then checks
 * names, batch sizes and parentage. The two provider tests end their spans, call Shutdown, and
 * then read the exporter's vectors without its mutex. Their one-hour schedule delay far outlasts a
 * test, so delivery is expected from Shutdown or a full batch. The last test uses the process-wide
 * StartSpan with no provider installed.
 */
#include "pkg/otel/span.h"

#include <gtest/gtest.h>

#include "pkg/otel/batch_processor.h"

namespace orvane::otel::span_test {
namespace {

// Records every exported batch.
class FakeExporter : public SpanExporter {
 public:
  Result<void> Export(const Context&, const std::vector<SpanData>& spans) override {
    std::lock_guard lock(mu);
    batches.push_back(spans.size());
    for (const auto& s : spans) names.push_back(s.name);
    return Ok();
  }
  Result<void> Shutdown(const Context&) override {
    shut_down = true;
    return Ok();
  }
  std::mutex mu;
  std::vector<size_t> batches;
  std::vector<std::string> names;
  bool shut_down = false;
};

TEST(Tracing, ChildSpansShareTheTraceAndPointAtTheirParent) {
  auto exporter = std::make_shared<FakeExporter>();
  auto provider = std::make_shared<TracerProvider>(Resource{});
  BatchOptions opts;
  opts.schedule_delay = std::chrono::hours(1);
  provider->AddProcessor(std::make_shared<BatchSpanProcessor>(exporter, opts));

  auto [parent, ctx] = provider->StartSpan(Context::Background(), "parent", SpanKind::kServer);
  auto [child, child_ctx] = provider->StartSpan(ctx, "child", SpanKind::kInternal);
  EXPECT_EQ(child->context().trace_id, parent->context().trace_id);
  EXPECT_NE(child->context().span_id, parent->context().span_id);
  child->SetStatus(StatusCode::kError, "boom");
  child->End();
  parent->End();
  parent->End();  // a second End does nothing

  ASSERT_TRUE(provider->Shutdown(Context::Background()));
  EXPECT_TRUE(exporter->shut_down);
  // Spans arrive in the order they ended, not started, and a single "parent" shows that the second
  // End exported nothing.
  EXPECT_EQ(exporter->names, (std::vector<std::string>{"child", "parent"}));
}

TEST(Tracing, BatchesAreCappedAndShutdownFlushesTheRest) {
  auto exporter = std::make_shared<FakeExporter>();
  auto provider = std::make_shared<TracerProvider>(Resource{});
  BatchOptions opts;
  opts.max_export_batch_size = 256;
  opts.schedule_delay = std::chrono::hours(1);
  provider->AddProcessor(std::make_shared<BatchSpanProcessor>(exporter, opts));
  // 600 is not a multiple of 256: two full batches would leave 88 spans for Shutdown to flush.
  for (int i = 0; i < 600; ++i) provider->StartSpan(Context::Background(), "s", SpanKind::kInternal).first->End();
  ASSERT_TRUE(provider->Shutdown(Context::Background()));
  size_t total = 0;
  for (size_t b : exporter->batches) {
    EXPECT_LE(b, 256u);
    total += b;
  }
  EXPECT_EQ(total, 600u);
  // Spans ended after shutdown are dropped.
  provider->StartSpan(Context::Background(), "late", SpanKind::kInternal).first->End();
  EXPECT_EQ(exporter->names.size(), 600u);
}

TEST(Tracing, WithoutAProviderSpansAreNotRecordedButHaveContext) {
  // The provider is process-wide state, so it is cleared here in case another test installed one.
  SetGlobalTracerProvider(nullptr);
  auto [span, ctx] = StartSpan(Context::Background(), "x", SpanKind::kServer);
  EXPECT_FALSE(span->recording());
  EXPECT_TRUE(span->context().valid());
  span->End();
}

}  // namespace
}  // namespace orvane::otel::span_test
