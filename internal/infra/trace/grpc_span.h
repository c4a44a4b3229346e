// Server spans for gRPC calls, following the OpenTelemetry conventions for
// gRPC servers: named "package.Service/Method", kind server, the caller's
// trace context taken from the incoming metadata, request and response
// recorded as message events, the status code as an attribute.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/metadata.h"
#include "pkg/otel/span.h"

namespace orvane::trace {

struct ServerSpan {
  std::shared_ptr<otel::Span> span;
  Context ctx;  // carries the span, for the handler and its outgoing calls
};

// peer: "ip:port" of the caller, empty when unknown.
ServerSpan StartGrpcServerSpan(const Context& ctx, std::string_view full_method, const Metadata& incoming,
                               std::string_view peer);
// One message event: received (the request) or sent (the response).
void RecordMessage(otel::Span& span, bool received, int64_t id, size_t uncompressed_size);
// Sets rpc.grpc.status_code and, for a failure, the Error status; ends the span.
void EndGrpcServerSpan(otel::Span& span, int grpc_code, std::string_view message);

}  // namespace orvane::trace
