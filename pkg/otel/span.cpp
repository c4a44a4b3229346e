/*
 * Creates spans, gathers their data and hands them to processors when they end. StartSpan takes
 * the parent from the context and returns the span with a new context in which it is active, so
 * spans started from that context continue the same trace. Span::End moves the data to the
 * provider, which passes it to its processors. Without a global provider, spans still get ids and
 * propagate, but record nothing.
 */
#include "pkg/otel/span.h"

#include "pkg/base/process_wide.h"

#include <random>

namespace orvane::otel {
namespace {

// Each thread has its own engine, so no lock is needed. The seed joins two 32-bit draws from the
// random device into 64 bits.
uint64_t RandomWord() {
  thread_local std::mt19937_64 engine([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  return engine();
}

// Takes one random word for every 8 bytes, lowest byte first, so a trace id uses two words and a
// span id one. An all-zero id means "no id" and is drawn again.
template <size_t N>
std::array<uint8_t, N> RandomId() {
  std::array<uint8_t, N> id{};
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t w = RandomWord();
      for (size_t k = 0; k < 8 && i + k < N; ++k) id[i + k] = static_cast<uint8_t>(w >> (8 * k));
    }
  } while (IsZero(id.data(), N));
  return id;
}

}  // namespace

std::string ToHex(const uint8_t* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // The high four bits come first: byte 75 is written as "4b".
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

bool IsZero(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (data[i]) return false;
  return true;
}

TraceId NewTraceId() { return RandomId<16>(); }
SpanId NewSpanId() { return RandomId<8>(); }

Span::Span(std::shared_ptr<TracerProvider> provider, SpanData data, bool recording)
    : provider_(std::move(provider)), data_(std::move(data)), recording_(recording) {}

// A span that was not ended explicitly is ended when its last owner lets go; after an earlier End
// this does nothing.
Span::~Span() { End(); }

void Span::SetAttribute(std::string key, AttributeValue value) {
  if (!recording_) return;
  std::lock_guard lock(mu_);
  // End has moved data_ away by then, so later changes are ignored.
  if (ended_) return;
  // Setting a key again replaces its value in place, so the attribute keeps its first position.
  for (auto& a : data_.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  data_.attributes.push_back({std::move(key), std::move(value)});
}

void Span::AddEvent(std::string name, Attributes attributes) {
  if (!recording_) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  data_.events.push_back({std::move(name), std::chrono::system_clock::now(), std::move(attributes)});
}

void Span::SetStatus(StatusCode code, std::string message) {
  if (!recording_) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  // An Ok status is final; Error may replace Unset.
  if (data_.status == StatusCode::kOk) return;
  data_.status = code;
  // A message is kept only with Error; any other code clears it.
  data_.status_message = code == StatusCode::kError ? std::move(message) : std::string();
}

void Span::End() {
  // Filled under the lock but handed over after it is released, so processors do not run while the
  // span's mutex is held.
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // Set before the early return below, so a span that is not recording also counts as ended, and
    // only one caller can get past the check above.
    ended_ = true;
    if (!recording_ || !provider_) return;
    data_.end = std::chrono::system_clock::now();
    done = std::move(data_);
  }
  provider_->OnEnd(std::move(done));
}

void TracerProvider::AddProcessor(std::shared_ptr<SpanProcessor> processor) {
  std::lock_guard lock(mu_);
  processors_.push_back(std::move(processor));
}

namespace {
SpanData NewSpanData(const Context& ctx, std::string name, SpanKind kind, Attributes attributes,
                     std::string scope_name) {
  SpanData d;
  d.name = std::move(name);
  d.kind = kind;
  d.attributes = std::move(attributes);
  d.scope_name = std::move(scope_name);
  d.start = std::chrono::system_clock::now();
  // The active span may be a local one or only the remote identity left by Extract; the local one
  // is preferred.
  const ActiveSpan* parent = ctx.Value<ActiveSpan>();
  SpanContext parent_ctx;
  if (parent && parent->span) parent_ctx = parent->span->context();
  else if (parent) parent_ctx = parent->remote;
  // A child takes over the trace id and trace state and stores the parent's span id. Without a
  // valid parent, a new trace begins and the parent id is not set.
  if (parent_ctx.valid()) {
    d.context.trace_id = parent_ctx.trace_id;
    d.context.trace_state = parent_ctx.trace_state;
    d.parent_span_id = parent_ctx.span_id;
  } else {
    d.context.trace_id = NewTraceId();
  }
  d.context.span_id = NewSpanId();
  d.context.flags = 1;  // always sample
  return d;
}
}  // namespace

std::pair<std::shared_ptr<Span>, Context> TracerProvider::StartSpan(const Context& ctx, std::string name,
                                                                    SpanKind kind, Attributes attributes,
                                                                    std::string scope_name) {
  auto data = NewSpanData(ctx, std::move(name), kind, std::move(attributes), std::move(scope_name));
  // shared_from_this requires the provider itself to be owned by a shared_ptr; the span then keeps
  // it alive until the span is gone. After Shutdown, new spans are created but do not record.
  auto span = std::make_shared<Span>(shared_from_this(), std::move(data), !shut_down_.load());
  return {span, ctx.WithValue(ActiveSpan{span, {}})};
}

void TracerProvider::OnEnd(SpanData data) {
  // Also discards spans that were started before Shutdown and end after it.
  if (shut_down_) return;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  {
    // The list is copied so that processors are called without the lock, and one of them may take
    // its time without blocking AddProcessor.
    std::lock_guard lock(mu_);
    processors = processors_;
  }
  for (size_t i = 0; i < processors.size(); ++i) {
    // The last processor receives the data by move and the earlier ones a copy, which saves the
    // copy when there is just one.
    if (i + 1 == processors.size()) processors[i]->OnEnd(std::move(data));
    else processors[i]->OnEnd(data);
  }
}

Result<void> TracerProvider::Shutdown(const Context& ctx) {
  // The exchange lets a single caller do the work. A later call returns Ok at once, possibly
  // before the first has finished.
  if (shut_down_.exchange(true)) return Ok();
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  {
    std::lock_guard lock(mu_);
    processors = processors_;
  }
  Result<void> first = Ok();
  for (auto& p : processors) {
    auto r = p->Shutdown(ctx);
    // A failure does not stop the loop: the remaining processors are still shut down, and the
    // first error is the one returned.
    if (!r && first) first = r;
  }
  return first;
}

// Read by every request's span.
void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> provider) {
  ProcessWide<TracerProvider>::Set(std::move(provider));
}
std::shared_ptr<TracerProvider> GlobalTracerProvider() { return ProcessWide<TracerProvider>::Get(); }
bool Tracing() { return ProcessWide<TracerProvider>::Installed(); }

std::pair<std::shared_ptr<Span>, Context> StartSpan(const Context& ctx, std::string name, SpanKind kind,
                                                    Attributes attributes, std::string scope_name) {
  if (auto provider = GlobalTracerProvider()) {
    return provider->StartSpan(ctx, std::move(name), kind, std::move(attributes), std::move(scope_name));
  }
  // Attributes and scope name are left out because this span is not exported. Its ids are still
  // needed, so that Inject can pass the trace on.
  auto data = NewSpanData(ctx, std::move(name), kind, {}, {});
  auto span = std::make_shared<Span>(nullptr, std::move(data), false);
  return {span, ctx.WithValue(ActiveSpan{span, {}})};
}

}  // namespace orvane::otel
