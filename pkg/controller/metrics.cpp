/*
 * Declares the controller series on a registry the caller passes in, each with its type and help
 * text; the reconcile-time histogram also takes its bucket bounds from ReconcileBuckets.
 */
#include "pkg/controller/metrics.h"

namespace orvane::controller {

const std::vector<double>& ReconcileBuckets() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. The bounds must stay in ascending order, here from 5 ms to 60 s.
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return b;
}

void DescribeControllerMetrics(MetricsRegistry& r) {
  r.Describe("controller_runtime_reconcile_total", "counter",
             "Total number of reconciliations per controller");
  r.Describe("controller_runtime_reconcile_errors_total", "counter",
             "Total number of reconciliation errors per controller");
  r.Describe("controller_runtime_reconcile_time_seconds", "histogram",
             "Length of time per reconciliation per controller", ReconcileBuckets());
  r.Describe("controller_client_writes_total", "counter",
             "Writes the controllers sent to the Kubernetes API through the manager's client, by verb");
  r.Describe("workqueue_depth", "gauge", "Current depth of workqueue");
  r.Describe("workqueue_adds_total", "counter", "Total number of adds handled by workqueue");
  r.Describe("leader_election_master_status", "gauge",
             "Gauge of if the reporting system is master of the relevant lease, 0 indicates backup, 1 indicates master.");
}

}  // namespace orvane::controller
