// Process tracing: spans exported over OTLP/gRPC to a collector, set up in
// the background so that a missing collector never delays start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/base/result.h"

namespace orvane::trace {

using ShutdownFunc = std::function<void()>;

// Starts the set-up task and returns at once. The returned operation shuts
// tracing down (flushing queued spans) once the set-up has succeeded; before
// that, or after a failed set-up, it does nothing. Safe to call any number of
// times from any thread.
ShutdownFunc RetryInitTracer();

// The set-up itself: dial the collector (10 s at most), install the
// process-wide provider and propagators. Returns the shutdown operation, or
// nullopt when tracing could not be set up.
std::optional<ShutdownFunc> initTracer();

// Logs "<message>: <error>" at error level when `error` is present.
void handleErr(const std::optional<Error>& error, std::string_view message);

// The service name every span carries, and the default collector address.
inline constexpr std::string_view kDefaultServiceName = "orvane-apiserver";
inline constexpr std::string_view kDefaultCollectorEndpoint = "localhost:4317";

}  // namespace orvane::trace
