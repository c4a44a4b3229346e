/*
 * Receives OTLP trace exports over gRPC and flattens each span into text fields, kept in memory
 * and, if a file was given, appended to it. Start() opens the file before the server, so Export()
 * finds it ready. The mutex covers both the span list and the file while calls come in. Stop()
 * ends the server but keeps the spans, which can still be read afterwards.
 */
#include "standins/otlp-collector/collector.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "pkg/base/gofmt.h"

namespace orvane::standins {
namespace {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_collector = opentelemetry::proto::collector::trace::v1;

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index. Byte 0x4f gives
  // "4f", and an empty id, as for a root span's parent, stays empty.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string ValueText(const pb_common::AnyValue& v) {
  switch (v.value_case()) {
    case pb_common::AnyValue::kStringValue: return v.string_value();
    case pb_common::AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
    case pb_common::AnyValue::kIntValue: return std::to_string(v.int_value());
    case pb_common::AnyValue::kDoubleValue: return gofmt::Sprint(v.double_value());
    // Elements go through this function again, so the integer 1 and a true become "[1 true]", and
    // nested arrays nest their brackets.
    case pb_common::AnyValue::kArrayValue: {
      std::string out = "[";
      for (int i = 0; i < v.array_value().values_size(); ++i) {
        if (i) out += ' ';
        out += ValueText(v.array_value().values(i));
      }
      return out + "]";
    }
    // Unset values, byte strings and key-value lists all end up as empty text.
    default: return "";
  }
}

// The first match wins. A missing key and an empty value look the same to the caller.
std::string Find(const std::vector<std::pair<std::string, std::string>>& kv, const std::string& key) {
  for (const auto& [k, v] : kv)
    if (k == key) return v;
  return "";
}

}  // namespace

std::string ReceivedSpan::Attribute(const std::string& key) const { return Find(attributes, key); }
std::string ReceivedSpan::ResourceAttribute(const std::string& key) const { return Find(resource_attributes, key); }

std::string ReceivedSpan::ToJson() const {
  nlohmann::json j{{"traceId", trace_id}, {"spanId", span_id},   {"parentSpanId", parent_span_id},
                   {"name", name},        {"kind", kind},        {"statusCode", status_code},
                   {"statusMessage", status_message}, {"scope", scope}, {"events", events}};
  // For a repeated key the last value stays in the JSON, while Attribute() returns the first. With
  // no attributes the "attributes" member is absent.
  for (const auto& [k, v] : attributes) j["attributes"][k] = v;
  for (const auto& [k, v] : resource_attributes) j["resource"][k] = v;
  return j.dump();
}

// This object is itself the gRPC service registered with the server, so it must outlive the
// server; the destructor calls Stop() before impl_ goes.
struct OtlpCollector::Impl final : pb_collector::TraceService::Service {
  mutable std::mutex mu;
  std::vector<ReceivedSpan> spans;
  std::ofstream out;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  grpc::Status Export(grpc::ServerContext*, const pb_collector::ExportTraceServiceRequest* req,
                      pb_collector::ExportTraceServiceResponse*) override {
    // Held for the whole request, so Spans() sees all of its spans or none, and JSON lines from
    // parallel calls do not mix.
    std::lock_guard lock(mu);
    for (const auto& rs : req->resource_spans()) {
      std::vector<std::pair<std::string, std::string>> resource;
      for (const auto& kv : rs.resource().attributes()) resource.emplace_back(kv.key(), ValueText(kv.value()));
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) {
          ReceivedSpan r;
          r.trace_id = Hex(s.trace_id());
          r.span_id = Hex(s.span_id());
          r.parent_span_id = Hex(s.parent_span_id());
          r.name = s.name();
          r.kind = s.kind();
          r.status_code = s.status().code();
          r.status_message = s.status().message();
          r.scope = ss.scope().name();
          for (const auto& kv : s.attributes()) r.attributes.emplace_back(kv.key(), ValueText(kv.value()));
          for (const auto& e : s.events()) r.events.push_back(e.name());
          r.resource_attributes = resource;
          // Written before the span is moved away, and flushed per line so that the file can be
          // followed while the collector runs.
          if (out.is_open()) out << r.ToJson() << '\n' << std::flush;
          spans.push_back(std::move(r));
        }
      }
    }
    return grpc::Status::OK;
  }
};

OtlpCollector::OtlpCollector() : impl_(std::make_unique<Impl>()) {}
OtlpCollector::~OtlpCollector() { Stop(); }

Result<void> OtlpCollector::Start(const std::string& host, int port, const std::string& output_file) {
  if (!output_file.empty()) {
    impl_->out.open(output_file, std::ios::app);
    if (!impl_->out) return Fail(gofmt::Sprintf("cannot open %s", output_file));
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort(host + ":" + std::to_string(port), grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  // gRPC fills in the bound port during BuildAndStart(), so a requested 0 becomes the real number;
  // one that is still 0 means the bind failed.
  if (!impl_->server || impl_->port == 0) return Fail(gofmt::Sprintf("cannot listen on %s:%d", host, port));
  return Ok();
}

int OtlpCollector::port() const { return impl_->port; }

std::vector<ReceivedSpan> OtlpCollector::Spans() const {
  std::lock_guard lock(impl_->mu);
  return impl_->spans;
}

void OtlpCollector::Stop() {
  if (impl_->server) {
    // Running calls get one second before they are cancelled. The reset makes a second Stop() do
    // nothing.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->server.reset();
  }
}

}  // namespace orvane::standins
