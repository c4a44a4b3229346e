/*
 * Converts finished spans into an OTLP request and sends it with a blocking gRPC call.
 * NewOtlpGrpcExporter waits until the channel is connected and only then creates the Exporter,
 * which keeps the channel, the stub and the resource for later batches. Context deadlines are
 * expressed in Context::Clock while gRPC is given system clock times, so both functions convert by
 * adding the time left to the current system time.
 */
#include "pkg/otel/otlp_exporter.h"

#include <grpcpp/grpcpp.h>

#include <map>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "pkg/base/gofmt.h"

namespace orvane::otel {
namespace {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;
namespace pb_collector = opentelemetry::proto::collector::trace::v1;

// Counts from the Unix epoch; an earlier time would be negative and wrap to a huge value in the
// cast.
uint64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Chooses the setter by the exact type the variant holds. The final branch treats whatever type is
// left as a list of strings, so a new alternative needs its own branch unless it is one. An empty
// list adds no elements and leaves the value unset.
void SetValue(pb_common::AnyValue* out, const AttributeValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) out->set_string_value(x);
        else if constexpr (std::is_same_v<T, bool>) out->set_bool_value(x);
        else if constexpr (std::is_same_v<T, int64_t>) out->set_int_value(x);
        else if constexpr (std::is_same_v<T, double>) out->set_double_value(x);
        else
          for (const auto& s : x) out->mutable_array_value()->add_values()->set_string_value(s);
      },
      v);
}

// Appends in order without merging equal keys.
void AddAttributes(google::protobuf::RepeatedPtrField<pb_common::KeyValue>* out, const Attributes& attrs) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    SetValue(kv->mutable_value(), a.value);
  }
}

// Export keeps no state between calls: each request is built from scratch and carries the resource
// again.
class Exporter final : public SpanExporter {
 public:
  Exporter(std::shared_ptr<grpc::Channel> channel, Resource resource)
      : channel_(std::move(channel)), stub_(pb_collector::TraceService::NewStub(channel_)),
        resource_(std::move(resource)) {}

  Result<void> Export(const Context& ctx, const std::vector<SpanData>& spans) override {
    // An empty batch succeeds without a network call.
    if (spans.empty()) return Ok();
    pb_collector::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    AddAttributes(rs->mutable_resource()->mutable_attributes(), resource_.attributes);
    rs->set_schema_url(resource_.schema_url);
    // Groups spans by scope name: spans from scopes a, b, a become two groups, the first holding
    // two spans. The pointers refer to messages owned by the request, and they stay valid as
    // groups are added because the repeated field stores pointers to its elements.
    std::map<std::string, pb_trace::ScopeSpans*> scopes;
    for (const auto& s : spans) {
      auto& scope = scopes[s.scope_name];
      // The map lookup creates a null pointer for a new name, which marks the group as still to be
      // added.
      if (!scope) {
        scope = rs->add_scope_spans();
        scope->mutable_scope()->set_name(s.scope_name);
      }
      auto* out = scope->add_spans();
      // Ids are sent as raw bytes, 16 for the trace and 8 for the span, not as hex text.
      out->set_trace_id(s.context.trace_id.data(), 16);
      out->set_span_id(s.context.span_id.data(), 8);
      out->set_trace_state(s.context.trace_state);
      // A root span has an all-zero parent id; the field is then left unset rather than filled
      // with zeros.
      if (!IsZero(s.parent_span_id.data(), 8)) out->set_parent_span_id(s.parent_span_id.data(), 8);
      out->set_flags(s.context.flags);
      out->set_name(s.name);
      // The number is passed through unchanged, so the values of SpanKind must agree with the
      // protocol's enum. The status code below relies on the same match.
      out->set_kind(static_cast<pb_trace::Span::SpanKind>(s.kind));
      out->set_start_time_unix_nano(UnixNanos(s.start));
      out->set_end_time_unix_nano(UnixNanos(s.end));
      AddAttributes(out->mutable_attributes(), s.attributes);
      for (const auto& e : s.events) {
        auto* ev = out->add_events();
        ev->set_name(e.name);
        ev->set_time_unix_nano(UnixNanos(e.time));
        AddAttributes(ev->mutable_attributes(), e.attributes);
      }
      out->mutable_status()->set_code(static_cast<pb_trace::Status::StatusCode>(s.status));
      out->mutable_status()->set_message(s.status_message);
    }
    grpc::ClientContext call;
    // A deadline 3 seconds ahead becomes the system time plus 3 seconds. Without one, the call
    // gets no time limit of its own.
    if (auto deadline = ctx.Deadline()) {
      call.set_deadline(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline -
                                                                                         Context::Clock::now()));
    }
    pb_collector::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&call, req, &resp);
    // The error carries only gRPC's message; nothing is retried at this point.
    if (!st.ok()) return Fail(gofmt::Sprintf("traces export: %s", st.error_message()));
    return Ok();
  }

  // Export returns only after its call has finished, so there is nothing buffered to send.
  Result<void> Shutdown(const Context&) override { return Ok(); }

 private:
  // Must be declared before stub_: members are initialised in declaration order, and the stub is
  // built from this channel.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb_collector::TraceService::Stub> stub_;
  Resource resource_;
};

}  // namespace

Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(const Context& ctx, std::string endpoint,
                                                          Resource resource) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (endpoint.starts_with(scheme)) endpoint = endpoint.substr(scheme.size());
  }
  if (endpoint.empty()) return Fail("traces export: empty collector endpoint");
  auto channel = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
  // Ten seconds is the limit when ctx brings none.
  auto deadline = ctx.Deadline().value_or(Context::Clock::now() + std::chrono::seconds(10));
  auto system_deadline = std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - Context::Clock::now());
  // Creating a channel does not connect it; this call starts the connection and blocks, so an
  // unreachable collector is reported here and not at the first export.
  if (!channel->WaitForConnected(system_deadline)) {
    return Fail(gofmt::Sprintf("failed to dial %s: context deadline exceeded", endpoint));
  }
  return std::shared_ptr<SpanExporter>(std::make_shared<Exporter>(std::move(channel), std::move(resource)));
}

}  // namespace orvane::otel
