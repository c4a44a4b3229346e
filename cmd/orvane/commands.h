// The commands of the orvane executable and the start-up routines they share.
#pragma once

#include <functional>
#include <string>

#include "internal/infra/config/config.h"
#include "pkg/base/result.h"

namespace orvane::cmd {

// The text of the application's version.
inline constexpr const char* Version = "0.1.0";

// Options of the controller framework's logger, written by the logger flags
// of `controller-manager`. Empty texts mean "the framework's default for the
// mode".
struct LoggerOptions {
  bool development = true;
  std::string encoder;          // "json" or "console"
  std::string level;            // "debug", "info", "error", or a verbosity above 0
  std::string stacktraceLevel;  // "info", "error" or "panic"
  std::string timeEncoding;     // "epoch", "millis", "nano", "iso8601", "rfc3339" or "rfc3339nano"
};

// The flags of `controller-manager`.
struct ControllerManagerFlags {
  std::string metricsBindAddress = ":8080";
  std::string healthProbeBindAddress = ":8081";
  bool leaderElect = true;
  std::string leaderElectResourceNamespace = "orvane-system";
  // The lease, in seconds: how long a lease not renewed holds off the other
  // candidates, how long the leader tries to renew before it steps down, and
  // how often a candidate tries.
  double leaderElectLeaseDuration = 15;
  double leaderElectRenewDeadline = 10;
  double leaderElectRetryPeriod = 2;
  std::string config = "/etc/orvane/config.yaml";
  std::string kubeconfig;  // empty: the usual lookup (KUBECONFIG, in-cluster, ~/.kube/config)
  // The client-side limit of requests to the Kubernetes API, shared by every
  // controller. A change on a large folder writes two objects per workspace
  // below it; the Kubernetes client's default (5 a second) made that minutes.
  double kubeApiQps = 200;
  int kubeApiBurst = 400;
};

// A loaded configuration and the flush operation of the rebuilt logger, to
// run when the command ends.
template <class C>
struct Initialized {
  C config;
  std::function<void()> flush;
};

// Loads the API server's configuration and rebuilds the process logger from
// its `debug` and `log`. Errors: "config init failed: %v", "log init failed: %v".
Result<Initialized<config::Config>> runInit(const std::string& configPath, const std::string& sqlPath);
// The same for the audit server's configuration.
Result<Initialized<config::AuditConfig>> runAuditInit(const std::string& configPath, const std::string& sqlPath);

// The commands' actions.
Result<void> runAPIServer(const std::string& configPath);
Result<void> runAuditServer(const std::string& configPath);
Result<void> runControllerManager(const ControllerManagerFlags& flags, const LoggerOptions& opts);

}  // namespace orvane::cmd
