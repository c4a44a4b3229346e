// A metrics registry in the Prometheus text exposition format: counters,
// gauges and histograms with labels, plus collectors that add series when the
// page is gathered (the process collector below).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::metrics {

using Labels = std::map<std::string, std::string>;

// Buckets used by histograms that were not described with their own.
const std::vector<double>& DefaultBuckets();

class Registry {
 public:
  // Appends text-format lines of its own when the page is gathered.
  using Collector = std::function<void(std::string& out)>;

  void CounterAdd(const std::string& name, const Labels& labels, double v = 1);
  void GaugeSet(const std::string& name, const Labels& labels, double v);
  void HistogramObserve(const std::string& name, const Labels& labels, double v);
  // Declares a metric's type and help text (and makes it appear before any
  // value); histograms may name their bucket boundaries.
  void Describe(const std::string& name, const std::string& type, const std::string& help,
                std::vector<double> buckets = {});
  void AddCollector(Collector collector);

  double CounterValueForTest(const std::string& name, const Labels& labels) const;
  // Everything, in the Prometheus text exposition format (version 0.0.4).
  std::string Expose() const;

 private:
  struct Histogram {
    std::vector<double> counts;  // per bucket, not cumulative
    double sum = 0;
    uint64_t count = 0;
  };
  struct Family {
    std::string type, help;
    std::vector<double> buckets;
    std::map<Labels, double> values;
    std::map<Labels, Histogram> histograms;
  };
  mutable std::mutex mu_;
  std::map<std::string, Family> families_;
  std::vector<Collector> collectors_;
};

// The content type of Expose()'s page.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Adds the standard process series of this process (CPU seconds, resident
// and virtual memory, open and maximum file descriptors, start time, threads).
void AddProcessCollector(Registry& registry);

// Shortest decimal text that reads back as the same value.
std::string FormatValue(double v);

}  // namespace orvane::metrics
