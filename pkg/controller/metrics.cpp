#include "pkg/controller/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace orvane::controller {

namespace {
std::string Num(double v) {
  // The shortest text that reads back as the same value.
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string LabelText(const Labels& labels, const std::string& extra_key = "", const std::string& extra = "") {
  std::string out;
  for (const auto& [k, v] : labels) {
    out += out.empty() ? "{" : ",";
    out += k + "=\"" + Escape(v) + "\"";
  }
  if (!extra_key.empty()) {
    out += out.empty() ? "{" : ",";
    out += extra_key + "=\"" + extra + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}
}  // namespace

const std::vector<double>& ReconcileBuckets() {
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return b;
}

void MetricsRegistry::Describe(const std::string& name, const std::string& type, const std::string& help) {
  std::lock_guard lock(mu_);
  auto& f = families_[name];
  f.type = type;
  f.help = help;
}

void MetricsRegistry::CounterAdd(const std::string& name, const Labels& labels, double v) {
  std::lock_guard lock(mu_);
  auto& f = families_[name];
  if (f.type.empty()) f.type = "counter";
  f.values[labels] += v;
}

void MetricsRegistry::GaugeSet(const std::string& name, const Labels& labels, double v) {
  std::lock_guard lock(mu_);
  auto& f = families_[name];
  if (f.type.empty()) f.type = "gauge";
  f.values[labels] = v;
}

void MetricsRegistry::HistogramObserve(const std::string& name, const Labels& labels, double v) {
  std::lock_guard lock(mu_);
  auto& f = families_[name];
  if (f.type.empty()) f.type = "histogram";
  auto& h = f.histograms[labels];
  const auto& buckets = ReconcileBuckets();
  if (h.counts.empty()) h.counts.assign(buckets.size(), 0);
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (v <= buckets[i]) h.counts[i] += 1;
  }
  h.sum += v;
  h.count += 1;
}

double MetricsRegistry::CounterValue(const std::string& name, const Labels& labels) const {
  std::lock_guard lock(mu_);
  auto f = families_.find(name);
  if (f == families_.end()) return 0;
  auto v = f->second.values.find(labels);
  return v == f->second.values.end() ? 0 : v->second;
}

std::string MetricsRegistry::Expose() const {
  std::lock_guard lock(mu_);
  std::ostringstream out;
  const auto& buckets = ReconcileBuckets();
  for (const auto& [name, f] : families_) {
    if (!f.help.empty()) out << "# HELP " << name << " " << f.help << "\n";
    out << "# TYPE " << name << " " << (f.type.empty() ? "untyped" : f.type) << "\n";
    for (const auto& [labels, v] : f.values) out << name << LabelText(labels) << " " << Num(v) << "\n";
    for (const auto& [labels, h] : f.histograms) {
      for (size_t i = 0; i < buckets.size(); ++i) {
        out << name << "_bucket" << LabelText(labels, "le", Num(buckets[i])) << " " << Num(h.counts[i]) << "\n";
      }
      out << name << "_bucket" << LabelText(labels, "le", "+Inf") << " " << h.count << "\n";
      out << name << "_sum" << LabelText(labels) << " " << Num(h.sum) << "\n";
      out << name << "_count" << LabelText(labels) << " " << h.count << "\n";
    }
  }
  return out.str();
}

void DescribeControllerMetrics(MetricsRegistry& r) {
  r.Describe("controller_runtime_reconcile_total", "counter",
             "Total number of reconciliations per controller");
  r.Describe("controller_runtime_reconcile_errors_total", "counter",
             "Total number of reconciliation errors per controller");
  r.Describe("controller_runtime_reconcile_time_seconds", "histogram",
             "Length of time per reconciliation per controller");
  r.Describe("workqueue_depth", "gauge", "Current depth of workqueue");
  r.Describe("workqueue_adds_total", "counter", "Total number of adds handled by workqueue");
  r.Describe("leader_election_master_status", "gauge",
             "Gauge of if the reporting system is master of the relevant lease, 0 indicates backup, 1 indicates master.");
}

}  // namespace orvane::controller
