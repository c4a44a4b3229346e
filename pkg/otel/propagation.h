// W3C Trace Context and W3C Baggage over request metadata: the composite
// propagator the servers use to continue a caller's trace.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/metadata.h"
#include "pkg/otel/span.h"

namespace orvane::otel {

// Baggage entries carried by a context.
struct Baggage {
  std::vector<std::pair<std::string, std::string>> entries;
};

// Parses a "traceparent" value; nullopt when it is not valid.
std::optional<SpanContext> ParseTraceParent(std::string_view value);
std::string FormatTraceParent(const SpanContext& sc);

// Returns ctx carrying the remote parent (traceparent/tracestate) and the
// baggage found in md; ctx itself when md has neither.
Context Extract(const Context& ctx, const Metadata& md);
// Writes the span context and baggage of ctx into md.
void Inject(const Context& ctx, Metadata& md);

}  // namespace orvane::otel
