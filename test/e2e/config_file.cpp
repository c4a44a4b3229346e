#include "test/e2e/config_file.h"

#include <cstdlib>
#include <filesystem>

#include "pkg/base/gofmt.h"
#include "test/e2e/process.h"

namespace orvane::e2e {

std::string OidcIssuer(const ConfigValues& v, const std::string& realm) {
  return v.keycloak_url + "/auth/realms/" + realm;
}

namespace {
// The limits lines of apiServer that name the proxies, if any.
std::string TrustedProxiesYaml(const ConfigValues& v) {
  if (v.trusted_proxies.empty()) return "";
  std::string out = "  limits:\n    trustedProxies:\n";
  for (const auto& p : v.trusted_proxies) out += gofmt::Sprintf("      - %q\n", p);
  return out;
}
}  // namespace

std::string ConfigYaml(const ConfigValues& v) {
  return gofmt::Sprintf(R"(debug: %v
log:
  level: %s
  encoder: console
apiServer:
  port: %d
%sfixturePath: %q
auditEnabled: %v
database:
  driver: %s
  dsn: %q
  maxOpenConns: 10
  maxIdleConns: 2
  migrate: %v
keycloak:
  url: %q
  adminUsername: %q
  adminPassword: %q
  orvaneClient:
    clientId: orvane
  orvaneRealmRepresentation:
    realm: orvane
    supportedLocales: [zh-CN, en]
    defaultLocale: zh-CN
    defaultRealmTheme: orvane
oidcProvider:
  master: %q
  orvane: %q
kubeConfig:
  masterUrl: %q
  kubeConfig: ""
telemetry:
  tracing:
    enabled: %v
  metrics:
    enabled: %v
    path: /metrics
    port: %d
userIsolationMode: Default
)",
                        v.debug_logging, v.debug_logging ? "debug" : "info", v.api_port, TrustedProxiesYaml(v),
                        v.fixture_path,
                        v.audit_enabled, v.database_driver, v.database_dsn, v.migrate, v.keycloak_url, v.admin_username,
                        v.admin_password, OidcIssuer(v, "master"), OidcIssuer(v, "orvane"),
                        v.kube_url, v.tracing, v.metrics, v.metrics_port);
}

std::string KubeconfigYaml(const std::string& server) {
  return gofmt::Sprintf(R"(apiVersion: v1
kind: Config
clusters:
- name: standin
  cluster:
    server: %s
contexts:
- name: standin
  context:
    cluster: standin
    user: tester
users:
- name: tester
  user: {}
current-context: standin
)",
                        server);
}

void LinkStartupFixtures(const std::string& fixtureDir) {
  for (const char* d : {"theme", "top_nav", "login_page", "about"}) {
    std::filesystem::create_symlink(SourceDir() + "/fixtures/" + d, fixtureDir + "/" + d);
  }
}

bool PrepareFixturePath(const std::string& fixtureDir) {
  std::filesystem::create_symlink(SourceDir() + "/sql", fixtureDir + "/sql");
  LinkStartupFixtures(fixtureDir);
  std::filesystem::create_directories(fixtureDir + "/openapi");
  const std::string genrsa = "openssl genrsa -traditional -out " + fixtureDir + "/openapi/jwk.pem 2048 2>/dev/null";
  return std::system(genrsa.c_str()) == 0;
}

}  // namespace orvane::e2e
