/*
 * Turns request options into what goes over the wire: query parameters for get, list, create and
 * patch, a JSON body for delete, and durations as text. Unset options are left out, so the
 * server's own defaults apply. Plain strings count as unset when empty, while optional fields are
 * sent whenever they hold a value, even zero or false.
 */
#include "pkg/kube/options.h"

#include <cstdio>

namespace orvane::kube {

namespace {
void AddIf(QueryParams& q, const char* name, const std::string& v) {
  if (!v.empty()) q.emplace_back(name, v);
}
void AddDryRun(QueryParams& q, const std::vector<std::string>& dry_run) {
  // The parameter is repeated, once per value, not joined into one.
  for (const auto& d : dry_run) q.emplace_back("dryRun", d);
}

// Digits of `v` (< 10^prec units) as a fraction with trailing zeros removed.
std::string Fraction(uint64_t v, int prec) {
  // Filled from the right so leading zeros survive: v = 50 with prec 3 gives "050", then ".05".
  // Zero loses all its digits and yields no point at all.
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "" : "." + digits;
}
}  // namespace

QueryParams ToQuery(const GetOptions& o) {
  QueryParams q;
  AddIf(q, "resourceVersion", o.resource_version);
  return q;
}

QueryParams ToQuery(const ListOptions& o) {
  QueryParams q;
  AddIf(q, "labelSelector", o.label_selector);
  AddIf(q, "fieldSelector", o.field_selector);
  if (o.watch) q.emplace_back("watch", "true");
  if (o.allow_watch_bookmarks) q.emplace_back("allowWatchBookmarks", "true");
  AddIf(q, "resourceVersion", o.resource_version);
  AddIf(q, "resourceVersionMatch", o.resource_version_match);
  // A timeout of 0 that was set is sent, unlike a limit of 0 below, which means no limit was
  // given.
  if (o.timeout_seconds) q.emplace_back("timeoutSeconds", std::to_string(*o.timeout_seconds));
  if (o.limit != 0) q.emplace_back("limit", std::to_string(o.limit));
  AddIf(q, "continue", o.continue_token);
  return q;
}

QueryParams ToQuery(const CreateOptions& o) {
  QueryParams q;
  AddDryRun(q, o.dry_run);
  AddIf(q, "fieldManager", o.field_manager);
  AddIf(q, "fieldValidation", o.field_validation);
  return q;
}

QueryParams ToQuery(const PatchOptions& o) {
  QueryParams q;
  AddDryRun(q, o.dry_run);
  // An explicit false is sent too, so it stays distinct from unset.
  if (o.force) q.emplace_back("force", *o.force ? "true" : "false");
  AddIf(q, "fieldManager", o.field_manager);
  AddIf(q, "fieldValidation", o.field_validation);
  return q;
}

nlohmann::json ToBody(const DeleteOptions& o) {
  nlohmann::json j{{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (o.grace_period_seconds) j["gracePeriodSeconds"] = *o.grace_period_seconds;
  if (o.preconditions) {
    // Starting from an object, not null, makes preconditions with neither field set come out as
    // {}.
    nlohmann::json p = nlohmann::json::object();
    if (o.preconditions->uid) p["uid"] = *o.preconditions->uid;
    if (o.preconditions->resource_version) p["resourceVersion"] = *o.preconditions->resource_version;
    j["preconditions"] = std::move(p);
  }
  if (o.orphan_dependents) j["orphanDependents"] = *o.orphan_dependents;
  if (o.propagation_policy) j["propagationPolicy"] = *o.propagation_policy;
  if (!o.dry_run.empty()) j["dryRun"] = o.dry_run;
  return j;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating avoids overflow for the smallest int64, whose magnitude does not fit
  // in int64; the 1 is put back in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a leading digit.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      // 1500 ns gives "1.5" and the unit; the two escaped bytes are the micro sign in UTF-8.
      out = std::to_string(u / 1000) + Fraction(u % 1000, 3) + "\xC2\xB5s";
    } else {
      out = std::to_string(u / 1000000) + Fraction(u % 1000000, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    std::string frac = Fraction(u % 1000000000ULL, 9);
    // 5400.5 s splits into h = 1, m = 30, s = 0 with fraction ".5", printed as "1h30m0.5s".
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) {
      // Lower units are printed even when zero, so one hour is "1h0m0s".
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + frac + "s";
    } else if (m > 0) {
      out = std::to_string(m) + "m" + std::to_string(s) + frac + "s";
    } else {
      out = std::to_string(s) + frac + "s";
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace orvane::kube
