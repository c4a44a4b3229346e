// A small tracing SDK: spans, a tracer provider with span processors, and a
// process-wide provider. Spans started while no provider is installed are
// not recorded (they still carry a valid context so that propagation works).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::otel {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

std::string ToHex(const uint8_t* data, size_t n);
template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& id) {
  return ToHex(id.data(), N);
}
TraceId NewTraceId();
SpanId NewSpanId();
bool IsZero(const uint8_t* data, size_t n);

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  std::string trace_state;
  bool remote = false;

  bool valid() const { return !IsZero(trace_id.data(), 16) && !IsZero(span_id.data(), 8); }
  bool sampled() const { return flags & 1; }
};

using AttributeValue = std::variant<std::string, bool, int64_t, double, std::vector<std::string>>;
struct Attribute {
  std::string key;
  AttributeValue value;
};
using Attributes = std::vector<Attribute>;

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  Attributes attributes;
};

// Everything an exporter needs of one finished span.
struct SpanData {
  SpanContext context;
  SpanId parent_span_id{};
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  std::chrono::system_clock::time_point start, end;
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
  std::string scope_name;  // the tracer's instrumentation scope
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Result<void> Export(const Context& ctx, const std::vector<SpanData>& spans) = 0;
  virtual Result<void> Shutdown(const Context& ctx) = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  virtual Result<void> ForceFlush(const Context& ctx) = 0;
  virtual Result<void> Shutdown(const Context& ctx) = 0;
};

class TracerProvider;

class Span {
 public:
  Span(std::shared_ptr<TracerProvider> provider, SpanData data, bool recording);
  ~Span();  // ends the span if the owner forgot
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& context() const { return data_.context; }
  bool recording() const { return recording_; }
  void SetAttribute(std::string key, AttributeValue value);
  void AddEvent(std::string name, Attributes attributes = {});
  void SetStatus(StatusCode code, std::string message = {});
  // Ends the span and hands it to the provider's processors; later calls do nothing.
  void End();

 private:
  std::shared_ptr<TracerProvider> provider_;
  std::mutex mu_;
  SpanData data_;
  bool recording_;
  bool ended_ = false;
};

// The span a context carries (the parent of spans started under it).
struct ActiveSpan {
  std::shared_ptr<Span> span;
  SpanContext remote;  // a parent that arrived from another process, when no local span
};

struct Resource {
  Attributes attributes;
  std::string schema_url;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  explicit TracerProvider(Resource resource) : resource_(std::move(resource)) {}

  void AddProcessor(std::shared_ptr<SpanProcessor> processor);
  // Starts a span whose parent is the span or remote context carried by ctx
  // (sampling: always on). Returns the context carrying the new span too.
  std::pair<std::shared_ptr<Span>, Context> StartSpan(const Context& ctx, std::string name, SpanKind kind,
                                                      Attributes attributes = {},
                                                      std::string scope_name = {});
  // Flushes and shuts down every processor; spans ended afterwards are dropped.
  Result<void> Shutdown(const Context& ctx);
  const Resource& resource() const { return resource_; }
  void OnEnd(SpanData data);

 private:
  Resource resource_;
  std::mutex mu_;
  std::vector<std::shared_ptr<SpanProcessor>> processors_;
  std::atomic<bool> shut_down_{false};
};

// The process-wide provider; nullptr until installed.
void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GlobalTracerProvider();
// Whether a process-wide provider is installed (spans are recorded).
bool Tracing();

// Starts a span through the process-wide provider; without one, the span is
// not recorded but gets a valid context (new trace id, or the parent's).
std::pair<std::shared_ptr<Span>, Context> StartSpan(const Context& ctx, std::string name, SpanKind kind,
                                                    Attributes attributes = {}, std::string scope_name = {});

}  // namespace orvane::otel
