/*
 * Turns one incoming gRPC call into one trace span. StartGrpcServerSpan takes the caller's trace
 * from the metadata and returns the span with the context that carries it; RecordMessage and
 * EndGrpcServerSpan then work on that span. When it isn't recording, they skip events and
 * attributes, but the span is still ended.
 */
#include "internal/infra/trace/grpc_span.h"

#include "pkg/otel/propagation.h"

namespace orvane::trace {

ServerSpan StartGrpcServerSpan(const Context& ctx, std::string_view full_method, const Metadata& incoming,
                               std::string_view peer) {
  Context parent = otel::Extract(ctx, incoming);
  if (!otel::Tracing()) {
    // Nothing records it: the span only carries the trace (the caller's, or
    // a new one) to what the call sends on, so it needs no name or attributes.
    auto [span, span_ctx] = otel::StartSpan(parent, std::string(), otel::SpanKind::kServer);
    return {span, span_ctx};
  }
  std::string_view name = full_method;
  if (name.starts_with('/')) name.remove_prefix(1);
  otel::Attributes attrs{{"rpc.system", std::string("grpc")}};
  // "/orvane.user.v1alpha1.User/GetUser" has lost its leading slash here and splits into service
  // "orvane.user.v1alpha1.User" and method "GetUser". Without a slash neither attribute is set.
  if (auto slash = name.find('/'); slash != std::string_view::npos) {
    attrs.push_back({"rpc.service", std::string(name.substr(0, slash))});
    attrs.push_back({"rpc.method", std::string(name.substr(slash + 1))});
  }
  if (!peer.empty()) {
    // "[::1]:443" is cut at its last colon, since the address has colons too, and then loses its
    // brackets to give "::1".
    auto colon = peer.rfind(':');
    std::string host(peer.substr(0, colon));
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    attrs.push_back({"net.sock.peer.addr", host});
    if (colon != std::string_view::npos) {
      // std::stoll throws on a port that is empty, not numeric or out of range; the span then
      // keeps the address and goes without a port.
      try {
        attrs.push_back({"net.sock.peer.port", int64_t{std::stoll(std::string(peer.substr(colon + 1)))}});
      } catch (...) {
      }
    }
  }
  auto [span, span_ctx] = otel::StartSpan(parent, std::string(name), otel::SpanKind::kServer, std::move(attrs),
                                          "otelgrpc");
  return {span, span_ctx};
}

void RecordMessage(otel::Span& span, bool received, int64_t id, size_t uncompressed_size) {
  if (!span.recording()) return;
  span.AddEvent("message", {{"message.type", std::string(received ? "RECEIVED" : "SENT")},
                            {"message.id", id},
                            {"message.uncompressed_size", static_cast<int64_t>(uncompressed_size)}});
}

void EndGrpcServerSpan(otel::Span& span, int grpc_code, std::string_view message) {
  if (!span.recording()) return span.End();
  span.SetAttribute("rpc.grpc.status_code", int64_t{grpc_code});
  if (grpc_code != 0) span.SetStatus(otel::StatusCode::kError, std::string(message));
  span.End();
}

}  // namespace orvane::trace
