/*
 * Stores metric families by name and renders them as a text page. The update methods create a
 * family on first use and set its type only if it has none, so a type given earlier by Describe
 * stays. Expose writes the families in name order and then lets the collectors append their own
 * lines. One mutex guards both the families and the collector list.
 */
#include "pkg/metrics/registry.h"

#include <cstdio>
#include <cstdlib>

namespace orvane::metrics {
namespace {

// Backslash, quote and newline would break the quoted label value, so a"b is written as a\"b.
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

// Labels come out in key order with the extra one last: route=x with le=1 gives
// {route="x",le="1"}. With no labels at all the result is empty, so the bare metric name is
// printed. The extra value is not escaped, which suits the bucket bounds passed by Expose.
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

std::string FormatValue(double v) {
  char buf[64];
  // Tries more significant digits until the text reads back equal: 12.7 stops at three digits.
  // Seventeen are enough for any double. NaN never compares equal, so it runs through the whole
  // loop and is printed from the last pass.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

void Registry::Describe(const std::string& name, const std::string& type, const std::string& help,
                        std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  auto& f = families_[name];
  f.type = type;
  f.help = help;
  // An empty list keeps the buckets the family already has.
  if (!buckets.empty()) f.buckets = std::move(buckets);
}

void Registry::AddCollector(Collector collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

void Registry::CounterAdd(const std::string& name, const Labels& labels, double v) {
  std::lock_guard lock(mu_);
  auto& f = families_[name];
  if (f.type.empty()) f.type = "counter";
  // A label set seen for the first time starts from zero.
  f.values[labels] += v;
}

void Registry::GaugeSet(const std::string& name, const Labels& labels, double v) {
  std::lock_guard lock(mu_);
  auto& f = families_[name];
  if (f.type.empty()) f.type = "gauge";
  f.values[labels] = v;
}

void Registry::HistogramObserve(const std::string& name, const Labels& labels, double v) {
  std::lock_guard lock(mu_);
  auto& f = families_[name];
  if (f.type.empty()) f.type = "histogram";
  if (f.buckets.empty()) f.buckets = DefaultBuckets();
  auto& h = f.histograms[labels];
  // The counts are sized once per label set, at its first observation, so the family's buckets
  // must be settled before then and keep their number.
  if (h.counts.empty()) h.counts.assign(f.buckets.size(), 0);
  for (size_t i = 0; i < f.buckets.size(); ++i) {
    // Bounds are inclusive and only the first matching bucket is raised; Expose does the summing.
    // With bounds 1, 2 and 5, a value of 2 goes to the second bucket, while 9 goes to none and
    // shows up only in the sum and the total count.
    if (v <= f.buckets[i]) {
      h.counts[i] += 1;
      break;
    }
  }
  h.sum += v;
  h.count += 1;
}

double Registry::CounterValueForTest(const std::string& name, const Labels& labels) const {
  std::lock_guard lock(mu_);
  auto f = families_.find(name);
  // An unknown name or label set reads as zero and is not created by the lookup.
  if (f == families_.end()) return 0;
  auto v = f->second.values.find(labels);
  return v == f->second.values.end() ? 0 : v->second;
}

std::string Registry::Expose() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, f] : families_) {
    // A family without samples is left out, header lines included.
    if (f.values.empty() && f.histograms.empty()) continue;
    if (!f.help.empty()) out += "# HELP " + name + " " + f.help + "\n";
    out += "# TYPE " + name + " " + (f.type.empty() ? "untyped" : f.type) + "\n";
    for (const auto& [labels, v] : f.values) out += name + LabelText(labels) + " " + FormatValue(v) + "\n";
    for (const auto& [labels, h] : f.histograms) {
      double cumulative = 0;
      for (size_t i = 0; i < f.buckets.size(); ++i) {
        // Turns per-bucket counts into running totals: 1, 2, 0 is written as 1, 3, 3.
        cumulative += h.counts[i];
        out += name + "_bucket" + LabelText(labels, "le", FormatValue(f.buckets[i])) + " " + FormatValue(cumulative) +
               "\n";
      }
      // The total count also covers values above the last bound, which is what the +Inf bucket has
      // to show.
      out += name + "_bucket" + LabelText(labels, "le", "+Inf") + " " + std::to_string(h.count) + "\n";
      out += name + "_sum" + LabelText(labels) + " " + FormatValue(h.sum) + "\n";
      out += name + "_count" + LabelText(labels) + " " + std::to_string(h.count) + "\n";
    }
  }
  // Collectors run with mu_ held, so a collector must not call back into this registry or it would
  // deadlock.
  for (const auto& c : collectors_) c(out);
  return out;
}

}  // namespace orvane::metrics
