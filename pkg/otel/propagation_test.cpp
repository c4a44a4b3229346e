/*
 * Tests trace propagation at two levels: a table of traceparent values that must be accepted or
 * refused, and a round trip from incoming metadata through a started span to outgoing metadata.
 * The round trip installs no tracer provider itself and checks only ids and headers, not exported
 * spans.
 */
#include "pkg/otel/propagation.h"

#include <gtest/gtest.h>

namespace orvane::otel::propagation_test {
namespace {

TEST(Propagation, TraceParentParsing) {
  struct Case {
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {" 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00 ", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", true},  // later versions may add fields
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},  // zero trace id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},  // zero span id
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},  // upper case
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},  // forbidden version
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false},
      {"garbage", false},
      {"", false},
  };
  // Only acceptance is compared here; the parsed ids are checked by the round trip below.
  for (const auto& c : cases) EXPECT_EQ(ParseTraceParent(c.value).has_value(), c.ok) << c.value;
}

TEST(Propagation, ExtractThenInjectKeepsTraceAndBaggage) {
  Metadata in;
  in.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  in.Set("tracestate", "vendor=x");
  // Three members, two of which survive: the spaces and the ";prop=1" property are removed, and
  // "broken" is skipped for lack of '='. The value is decoded on the way in and escaped again on
  // the way out.
  in.Set("baggage", "user=alice, note=a%20b;prop=1, broken");
  Context ctx = Extract(Context::Background(), in);

  // The new span joins the caller's trace but has a span id of its own.
  auto [span, span_ctx] = StartSpan(ctx, "server", SpanKind::kServer);
  EXPECT_EQ(ToHex(span->context().trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
  Metadata out;
  Inject(span_ctx, out);
  auto sc = ParseTraceParent(out.First("traceparent"));
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->trace_id, span->context().trace_id);
  // The outgoing header must name the server span, not the caller's span id from the incoming one.
  EXPECT_EQ(sc->span_id, span->context().span_id);
  EXPECT_EQ(out.First("tracestate"), "vendor=x");
  EXPECT_EQ(out.First("baggage"), "user=alice,note=a%20b");
}

}  // namespace
}  // namespace orvane::otel::propagation_test
