/*
 * Builds the identity-server settings by laying environment values over the defaults of Settings.
 * SettingsFromEnvironment reads one variable after another through a single lookup and stops at
 * the first bad value.
 */
#include "internal/infra/keycloak/settings_env.h"

#include <cstdlib>

#include "pkg/base/gofmt.h"

namespace orvane::keycloak {
namespace {

std::optional<std::string> FromProcess(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// Unset and empty both give the fallback. Matching is exact, so "TRUE" or "yes" is an error.
Result<bool> Bool(const EnvLookup& env, const char* name, bool fallback) {
  auto v = env(name);
  if (!v || v->empty()) return fallback;
  if (*v == "true" || *v == "1") return true;
  if (*v == "false" || *v == "0") return false;
  return Fail(gofmt::Sprintf("%s: want true or false", name));
}

}  // namespace

Result<Settings> SettingsFromEnvironment(const EnvLookup& lookup) {
  // An empty std::function throws when called, so it is replaced by the process lookup first.
  const EnvLookup env = lookup ? lookup : EnvLookup(FromProcess);
  Settings s;
  auto ssl = Bool(env, "ORVANE_KEYCLOAK_MASTER_SSL_NONE", s.masterRealmSSLRequiredNone);
  if (!ssl) return Fail(ssl.error());
  s.masterRealmSSLRequiredNone = *ssl;
  auto lifespans = Bool(env, "ORVANE_KEYCLOAK_MASTER_LIFESPANS", s.refresher.set_master_lifespans);
  if (!lifespans) return Fail(lifespans.error());
  s.refresher.set_master_lifespans = *lifespans;
  if (auto v = env("ORVANE_KEYCLOAK_MASTER_LIFESPAN_SECONDS"); v && !v->empty()) {
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so "600s" leaves end on the s and is
    // refused.
    if (*end != '\0' || n <= 0) return Fail("ORVANE_KEYCLOAK_MASTER_LIFESPAN_SECONDS: want a positive number of seconds");
    s.refresher.master_lifespan_seconds = n;
  }
  // Unlike the variables above, a set but empty value is copied too.
  if (auto v = env("ORVANE_KEYCLOAK_CA_FILE"); v) s.trust.ca_file = *v;
  return s;
}

}  // namespace orvane::keycloak
