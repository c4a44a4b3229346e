// The configuration file of the end-to-end runs: what the tests vary, the
// rest as a local run has it.
#pragma once

#include <string>
#include <vector>

namespace orvane::e2e {

// The identity server's administrator in the end-to-end tests (the stand-in
// is started with it). Also the product administrator's password, so it
// meets the product realm's password policy (at least 8 characters).
inline constexpr const char* kE2EAdminPassword = "admin-e2e-pass";

struct ConfigValues {
  std::string fixture_path;
  std::string database_dsn;  // of database_driver
  std::string database_driver = "postgres";  // or "mysql"
  bool migrate = true;
  int api_port = 0;
  std::string keycloak_url;
  std::string kube_url;
  std::string admin_username = "admin";
  std::string admin_password = kE2EAdminPassword;
  bool audit_enabled = false;
  bool tracing = false;
  bool metrics = false;
  int metrics_port = 0;
  // The tests log everything; a benchmark runs the server as an operator
  // would (debug off, info level), so that its figures do not include the
  // debug lines of every request.
  bool debug_logging = true;
  // apiServer.limits.trustedProxies; none when empty.
  std::vector<std::string> trusted_proxies;
};

std::string ConfigYaml(const ConfigValues& v);

// The issuer address of `realm` on the identity server of `v`: the realm's
// public address under /auth, as the server serves it and writes it into the
// tokens' "iss".
std::string OidcIssuer(const ConfigValues& v, const std::string& realm);

// A kubeconfig whose current context points at `server` without credentials.
std::string KubeconfigYaml(const std::string& server);

// Links the repository's start-up files of the API server (the appearance
// defaults theme, top_nav, login_page and the about page's lists) into a
// fixturePath directory.
void LinkStartupFixtures(const std::string& fixtureDir);

// Fills a fixturePath directory for the API server: the repository's
// migrations (sql), the start-up files above and a fresh open-API signing
// key (openapi/jwk.pem). False when the key could not be made.
bool PrepareFixturePath(const std::string& fixtureDir);

}  // namespace orvane::e2e
