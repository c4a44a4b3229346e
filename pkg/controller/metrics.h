// A small metrics registry in the Prometheus text format: counters, gauges
// and histograms with labels, enough for the controller series
// (reconcile totals, errors and durations, work-queue depth, leadership).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::controller {

using Labels = std::map<std::string, std::string>;

class MetricsRegistry {
 public:
  void CounterAdd(const std::string& name, const Labels& labels, double v = 1);
  void GaugeSet(const std::string& name, const Labels& labels, double v);
  void HistogramObserve(const std::string& name, const Labels& labels, double v);
  // Declares a metric's help text (and makes it appear before any value).
  void Describe(const std::string& name, const std::string& type, const std::string& help);

  double CounterValue(const std::string& name, const Labels& labels) const;
  // Everything, in the Prometheus text exposition format.
  std::string Expose() const;

 private:
  struct Histogram {
    std::vector<double> counts;  // per bucket (cumulative when written)
    double sum = 0;
    uint64_t count = 0;
  };
  struct Family {
    std::string type, help;
    std::map<Labels, double> values;
    std::map<Labels, Histogram> histograms;
  };
  mutable std::mutex mu_;
  std::map<std::string, Family> families_;
};

// The buckets of reconcile durations, in seconds.
const std::vector<double>& ReconcileBuckets();

// Declares the controller series on `r`.
void DescribeControllerMetrics(MetricsRegistry& r);

}  // namespace orvane::controller
