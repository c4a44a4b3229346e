// A whole running system for end-to-end tests, started as an operator
// starts it: a fresh PostgreSQL database, the Kubernetes and identity-server
// stand-ins, then the real `orvane apiserver` (which migrates the database
// and creates the administrator) and, when asked, `orvane
// controller-manager`. Tests talk to it as the console does: over REST with
// bearer tokens from the identity server's password sign-in.
//
//   class MyE2E : public SystemFixture {};
//   TEST_F(MyE2E, ...) {
//     StartSystem();
//     std::string admin = AdminToken();
//     Reply roles = Send("GET", Api("roles"), "", admin);
//   }
//
// Before StartSystem a test may change `values_` (the configuration file),
// add top-level YAML to `extra_yaml_` and environment to `api_env_`.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test/e2e/config_file.h"
#include "test/e2e/http_send.h"
#include "test/e2e/identity_accounts.h"
#include "test/e2e/process.h"
#include "test/support/test_databases.h"

namespace orvane::e2e {

// The console's address in the end-to-end runs (never contacted: the tests
// play the browser and read the redirects); the API server is started with
// it as ORVANE_CONSOLE_ADDRESSES unless `api_env_` names another.
inline constexpr const char* kE2EConsoleAddress = "http://console.example";

class SystemFixture : public ::testing::Test {
 protected:
  // The database and the stand-ins; the orvane processes start in StartSystem.
  void SetUp() override;
  // Stops the orvane processes with SIGTERM; each must exit cleanly.
  void TearDown() override;

  // Writes the configuration, starts the apiserver and waits until it
  // serves; with `controllerManager`, also the controller manager.
  void StartSystem(bool controllerManager = true);
  void StartApiServer();
  void StartControllerManager();
  // SIGTERM and wait (the process must exit with status 0).
  void Stop(Process& p);

  // http://127.0.0.1:<api port>/apis/orvane.io/<version>/<path>
  std::string Api(const std::string& path, const std::string& version = "v1alpha1") const;
  // The Kubernetes stand-in's address followed by `path` ("/apis/...").
  std::string Kube(const std::string& path) const { return values_.kube_url + path; }
  // The identity stand-in's address followed by `path` ("/auth/...").
  std::string Identity(const std::string& path) const { return values_.keycloak_url + path; }
  int apiPort() const { return values_.api_port; }

  // A token of the identity server's own administrator (master realm), for
  // its admin REST API.
  std::string MasterToken();
  // The product administrator's token (the configured name and password).
  std::string AdminToken();
  // Creates a user of the product realm with kE2EUserPassword; its id.
  std::string CreateUser(const std::string& name);
  // A password sign-in of `name` through the product client, as the
  // console signs in; its access token (which carries the user's groups).
  std::string UserToken(const std::string& name, const std::string& password = kE2EUserPassword);

  // Audit logging on, and the API server reading the audit log from the
  // PostgreSQL database `dsn` with at most `maxOpenConns` connections.
  void UseAuditDatabase(const std::string& dsn, int maxOpenConns);

  // Creates an object in the Kubernetes stand-in: POST of `object` to
  // `collection` ("/apis/orvane.io/v1alpha1/qproductproxies"); its reply.
  Reply KubeCreate(const std::string& collection, const Json& object);

  TempDir dir_;
  std::optional<testsupport::TestDatabase> db_;
  Process kube_, identity_, api_, cm_;
  ConfigValues values_;
  std::string extra_yaml_;
  std::map<std::string, std::string> api_env_;
  std::string config_path_, kubeconfig_path_;
  // The size of the identity stand-in's realm keys: small for speed; a test
  // whose client refuses keys below 2048 bits sets that in its constructor.
  int identity_rsa_bits_ = 1024;
  // More arguments and environment of the identity stand-in (such as
  // --event-url); set in a test's constructor.
  std::vector<std::string> identity_args_;
  std::map<std::string, std::string> identity_env_;
  // The Kubernetes stand-in logs every request (method, target, status, user
  // agent) into kube.log; set in a test's constructor.
  bool kube_log_requests_ = false;
};

}  // namespace orvane::e2e
