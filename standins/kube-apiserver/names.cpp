/*
 * Checks object names and makes random name suffixes. Both public checks share one routine and
 * differ only in the length limit and in whether dots are allowed.
 */
#include "standins/kube-apiserver/names.h"

#include <random>

namespace orvane::standins::kubeapiserver {

namespace {

// Compares ranges directly, so the result does not depend on the locale and upper-case letters do
// not count.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string Validate(std::string_view name, size_t max, bool dots) {
  const char* what = dots ? "a lowercase RFC 1123 subdomain" : "a lowercase RFC 1123 label";
  std::string rule = std::string(what) + " must consist of lower case alphanumeric characters, '-'" +
                     (dots ? " or '.'" : "") + ", and must start and end with an alphanumeric character";
  // Must come before front() and back(), which are undefined on an empty view.
  if (name.empty()) return "must not be empty";
  if (name.size() > max) return "must be no more than " + std::to_string(max) + " characters";
  if (!IsAlnum(name.front()) || !IsAlnum(name.back())) return rule;
  for (char c : name) {
    if (!IsAlnum(c) && c != '-' && !(dots && c == '.')) return rule;
  }
  return {};
}

}  // namespace

std::string ValidateSubdomain(std::string_view name) { return Validate(name, 253, true); }
std::string ValidateLabel(std::string_view name) { return Validate(name, 63, false); }

std::string RandomNameSuffix() {
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  // One generator for each thread, so no lock is needed.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one. Five picks from 27 characters give 14,348,907
  // suffixes, so repeats are possible.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 5; ++i) out.push_back(kAlphabet[pick(rng)]);
  return out;
}

}  // namespace orvane::standins::kubeapiserver
