/*
 * Builds the process-wide span pipeline from environment variables and gives back the way to close
 * it. initTracer creates the exporter, puts a batch processor in front of it and installs the
 * provider globally. RetryInitTracer runs that on a detached thread and shares a small locked
 * state with the function it returns, so the result can be picked up once the set-up ends.
 */
#include "internal/infra/trace/trace.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/infra/log/log.h"
#include "pkg/http/client.h"
#include "pkg/otel/batch_processor.h"
#include "pkg/otel/otlp_exporter.h"

namespace orvane::trace {
namespace {

constexpr std::string_view kSchemaUrl = "https://opentelemetry.io/schemas/1.7.0";

// Reads `name`; when unset, writes `fallback` into the environment so later
// look-ups see it too.
std::string EnvOrDefault(const char* name, std::string_view fallback) {
  // A variable that is set but empty counts as set, so the fallback isn't used.
  if (const char* v = std::getenv(name)) return v;
  ::setenv(name, std::string(fallback).c_str(), 1);
  return std::string(fallback);
}

// OTEL_RESOURCE_ATTRIBUTES (k=v,k2=v2, values percent-encoded), then
// service.name, which wins over an attribute of the same key.
otel::Resource ResourceFromEnvironment(const std::string& service_name) {
  otel::Resource r;
  r.schema_url = std::string(kSchemaUrl);
  if (const char* raw = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = raw;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Splits at the first "=", so "k=a=b" gives key "k" and value "a=b"; an item without "=" is
      // skipped.
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      auto value = http::Unescape(item.substr(eq + 1), false);
      std::string key(item.substr(0, eq));
      if (!value || key.empty() || key == "service.name") continue;
      r.attributes.push_back({key, *value});
    }
  }
  r.attributes.push_back({"service.name", service_name});
  return r;
}

// The exporter, once tracing runs; set once and never replaced.
std::shared_ptr<otel::SpanExporter> tracerExp;

}  // namespace

void handleErr(const std::optional<Error>& error, std::string_view message) {
  if (error) log::Errorf("%s: %v", message, *error);
}

std::optional<ShutdownFunc> initTracer() {
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  std::string service = EnvOrDefault("OTEL_SERVICE_NAME", kDefaultServiceName);
  std::string endpoint = EnvOrDefault("OTEL_EXPORTER_OTLP_ENDPOINT", kDefaultCollectorEndpoint);
  auto resource = ResourceFromEnvironment(service);
  auto exporter = otel::NewOtlpGrpcExporter(ctx, endpoint, resource);
  if (!exporter) {
    handleErr(exporter.error(), "OTLP Trace gRPC Creation");
    return std::nullopt;
  }
  otel::BatchOptions batch;
  batch.max_export_batch_size = 256;
  auto provider = std::make_shared<otel::TracerProvider>(resource);
  // Each span is exported once, through this one batch processor.
  provider->AddProcessor(std::make_shared<otel::BatchSpanProcessor>(*exporter, batch));
  otel::SetGlobalTracerProvider(provider);
  tracerExp = *exporter;
  log::Info("init trace success");
  // The capture keeps the provider alive for the shutdown, whose ten seconds start when it is
  // called, not at set-up.
  return ShutdownFunc([provider] {
    auto r = provider->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(10)));
    handleErr(r ? std::nullopt : std::optional<Error>(r.error()), "failed to shutdown TracerProvider");
  });
}

ShutdownFunc RetryInitTracer() {
  struct Handover {
    std::mutex mu;
    std::optional<ShutdownFunc> shutdown;
    bool done = false;
  };
  auto state = std::make_shared<Handover>();
  std::thread([state] {
    auto result = initTracer();
    // Locked only after the set-up returns, so a shutdown call never waits for the connection.
    std::lock_guard lock(state->mu);
    state->shutdown = std::move(result);
  }).detach();
  return [state] {
    std::optional<ShutdownFunc> fn;
    {
      std::lock_guard lock(state->mu);
      if (state->done || !state->shutdown) return;
      // Marked under the lock, so only one caller gets to run the flush. The flush itself runs
      // after the lock is released, and other callers return without waiting for it.
      state->done = true;
      fn = state->shutdown;
    }
    (*fn)();
  };
}

}  // namespace orvane::trace
