/*
 * Builds the command line, parses it and runs the one command it names, turning the outcome into a
 * process exit status. Each flag is bound by reference to a local variable or to a field of a
 * flags struct, so parsing fills these in place and the chosen command then receives them as
 * arguments. Parse errors and errors returned by a command leave through the same reporting helper
 * with status 1. Help, the version and a call without a command end with 0. All flags must be
 * registered before the parse.
 */
#include "cmd/orvane/app.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "cmd/orvane/commands.h"
#include "pkg/base/result.h"

namespace orvane::cmd {
namespace {

// A logger verbosity: a level name or a whole number above 0.
std::string CheckLoggerLevel(const std::string& v) {
  // CLI11 takes an empty text from a validator as acceptance and any other text as the error to
  // show.
  if (v == "debug" || v == "info" || v == "error") return "";
  // The empty test comes first because an empty text has no non-digit either, and std::stoll would
  // throw on it. The digit test refuses "-1" and "2x", which std::stoll alone would read as 2.
  // Cutting to 18 digits keeps the number within a long long, so a very long input cannot throw
  // out of range. "5" passes, "0" does not.
  if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos && std::stoll(v.substr(0, 18)) > 0) {
    return "";
  }
  return "must be debug, info, error or a number above 0";
}

// The standard flags of the controller framework, appended to the
// controller-manager command in name order: the Kubernetes connection, then
// the options of its logger, which write straight into `opts`.
void AddStandardFlags(CLI::App& cmd, ControllerManagerFlags& flags, LoggerOptions& opts) {
  // CLI11 keeps references to these fields and writes them during the parse, so both structs must
  // outlive it.
  cmd.add_option("--kubeconfig", flags.kubeconfig, "Paths to a kubeconfig. Only required if out-of-cluster.");
  cmd.add_flag("--zap-devel", opts.development,
               "Development mode: console output, debug level, stack traces from warn. "
               "Production mode (--zap-devel=false): JSON output, info level, stack traces from error.")
      ->capture_default_str();
  // Checks run only on values given on the command line, so an omitted flag leaves the text empty,
  // which selects the default for the mode.
  cmd.add_option("--zap-encoder", opts.encoder, "Log encoding: json or console.")
      ->check(CLI::IsMember({"json", "console"}));
  cmd.add_option("--zap-log-level", opts.level,
                 "Lowest level logged: debug, info, error, or a number above 0 for more verbose custom levels.")
      ->check(CLI::Validator(CheckLoggerLevel, "LEVEL"));
  cmd.add_option("--zap-stacktrace-level", opts.stacktraceLevel,
                 "Level from which stack traces are captured: info, error or panic.")
      ->check(CLI::IsMember({"info", "error", "panic"}));
  cmd.add_option("--zap-time-encoding", opts.timeEncoding,
                 "Time encoding: epoch, millis, nano, iso8601, rfc3339 or rfc3339nano.")
      ->check(CLI::IsMember({"epoch", "millis", "nano", "iso8601", "rfc3339", "rfc3339nano"}));
}

// Returns the exit status, so a caller can print and leave in one statement.
int Report(const Error& err) {
  std::fprintf(stderr, "orvane: %s", err.text().c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

int RunApp(int argc, char** argv) {
  CLI::App app{"ORVANE", "orvane"};
  app.set_version_flag("-v,--version", std::string("orvane version ") + Version);
  // Zero commands is allowed so that a bare call reaches the help branch at the end instead of
  // failing in the parse.
  app.require_subcommand(0, 1);

  std::string apiConfig = "/etc/orvane/config.yaml";
  auto* api = app.add_subcommand("apiserver", "run orvane api server");
  api->add_option("-c,--config", apiConfig, "orvane config file path")->capture_default_str();

  ControllerManagerFlags cm;
  LoggerOptions opts;  // the controller framework's logger options
  auto* ctrl = app.add_subcommand("controller-manager", " run controller manager");
  // capture_default_str copies the field's present value into the help text, so a default has to
  // be set before its flag is added.
  ctrl->add_option("--metrics-bind-address", cm.metricsBindAddress, "The address the metric endpoint binds to.")
      ->capture_default_str();
  ctrl->add_option("--health-probe-bind-address", cm.healthProbeBindAddress,
                   "The address the probe endpoint binds to.")
      ->capture_default_str();
  ctrl->add_flag("--leader-elect", cm.leaderElect,
                 "Start a leader election client and gain leadership before executing the main loop. Enable this "
                 "when running replicated components for high availability.")
      ->capture_default_str();
  ctrl->add_option("--leader-elect-resource-namespace", cm.leaderElectResourceNamespace,
                   "The namespace of resource object that is used for locking during leader election.")
      ->capture_default_str();
  ctrl->add_option("--leader-elect-lease-duration", cm.leaderElectLeaseDuration,
                   "Seconds a candidate waits after the leader's last renewal before it takes the lease.")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  ctrl->add_option("--leader-elect-renew-deadline", cm.leaderElectRenewDeadline,
                   "Seconds the leader keeps trying to renew its lease before it stops its controllers and "
                   "campaigns again; below the lease duration.")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  ctrl->add_option("--leader-elect-retry-period", cm.leaderElectRetryPeriod,
                   "Seconds between two attempts to take or renew the lease.")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  ctrl->add_option("--kube-api-qps", cm.kubeApiQps,
                   "Requests a second the controllers may send to the Kubernetes API, together.")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  ctrl->add_option("--kube-api-burst", cm.kubeApiBurst, "Requests above --kube-api-qps allowed in a burst.")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  ctrl->add_option("-c,--config", cm.config, "orvane config file path")->capture_default_str();
  AddStandardFlags(*ctrl, cm, opts);

  std::string auditConfig = "/etc/orvane/audit-config.yaml";
  auto* audit = app.add_subcommand("auditserver", "run receive data server");
  audit->add_option("-c,--config", auditConfig, "orvane config file path")->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are successes; anything else is printed by the
    // command-line layer, then reported like a command's error.
    if (app.exit(e) == 0) return 0;
    // The code from app.exit is dropped: an unknown flag ends with 1, like a failed command.
    return Report(Error(e.what()));
  }

  Result<void> result;
  if (api->parsed()) {
    result = runAPIServer(apiConfig);
  } else if (ctrl->parsed()) {
    result = runControllerManager(cm, opts);
  } else if (audit->parsed()) {
    result = runAuditServer(auditConfig);
  } else {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  return result ? 0 : Report(result.error());
}

}  // namespace orvane::cmd
