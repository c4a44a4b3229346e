// Process metrics: a Prometheus page on a port of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/metrics/registry.h"

namespace orvane::metric {

// Histogram boundaries of the process pipeline.
const std::vector<double>& HistogramBoundaries();

// The process-wide registry: the process series plus everything recorded
// through it.
metrics::Registry& DefaultRegistry();

// Serves DefaultRegistry() at `path` on ":port" (every interface) from a
// task of its own and returns the registry. A port that cannot be bound ends
// the process.
metrics::Registry& InitMeter(const std::string& path, int64_t port);

// As InitMeter, on the given host; for tests and local runs.
metrics::Registry& InitMeterOn(const std::string& host, const std::string& path, int64_t port);

}  // namespace orvane::metric
