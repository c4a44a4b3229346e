// The controller series (reconcile totals, errors and durations, work-queue
// depth, leadership) on the shared Prometheus registry.
#pragma once

#include <vector>

#include "pkg/metrics/registry.h"

namespace orvane::controller {

using Labels = metrics::Labels;
using MetricsRegistry = metrics::Registry;

// The buckets of reconcile durations, in seconds.
const std::vector<double>& ReconcileBuckets();

// Declares the controller series on `r`.
void DescribeControllerMetrics(MetricsRegistry& r);

}  // namespace orvane::controller
