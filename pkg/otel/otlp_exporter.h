// Span exporter speaking OTLP over gRPC (plain-text connection) to a collector.
#pragma once

#include <memory>
#include <string>

#include "pkg/otel/span.h"

namespace orvane::otel {

class OtlpGrpcExporter;

// Dials the collector at `endpoint` ("host:port"; a leading http:// is
// accepted) and waits until the connection is up or ctx ends.
Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(const Context& ctx, std::string endpoint,
                                                          Resource resource);

}  // namespace orvane::otel
