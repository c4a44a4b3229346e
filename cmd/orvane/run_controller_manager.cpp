#include <stop_token>

#include "cmd/orvane/commands.h"
#include "cmd/orvane/signals.h"
#include "internal/controller_manager/register_controllers.h"
#include "internal/controller_manager/repositories.h"
#include "internal/controller_manager/scheme.h"
#include "internal/controller_manager/setup_log.h"
#include "internal/infra/log/log.h"
#include "internal/infra/trace/trace.h"
#include "pkg/controller/manager.h"
#include "pkg/klog/klog.h"
#include "pkg/kube/rest_config.h"

namespace orvane::cmd {
namespace {

namespace cm = controller_manager;

// Routes the controller framework's and the Kubernetes client's output into
// the process logger. Verbose (V > 0) messages pass only when the logger
// flags asked for that verbosity.
void InstallFrameworkLogger(const LoggerOptions& opts) {
  int verbosity = 0;
  if (!opts.level.empty() && opts.level.find_first_not_of("0123456789") == std::string::npos) {
    verbosity = std::stoi(opts.level.substr(0, 9));
  } else if (opts.level == "debug" || (opts.level.empty() && opts.development)) {
    verbosity = 1;
  }
  klog::SetSink([verbosity](klog::Severity severity, int v, std::string_view message, const std::source_location&) {
    if (severity == klog::Severity::kError) {
      log::Errorw(message, "logger", "controller-runtime");
    } else if (v == 0) {
      log::Infow(message, "logger", "controller-runtime");
    } else if (v <= verbosity) {
      log::Debugw(message, "logger", "controller-runtime", "v", v);
    }
  });
}

// Runs `fn` when the scope ends.
template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

}  // namespace

Result<void> runControllerManager(const ControllerManagerFlags& flags, const LoggerOptions& opts) {
  // Before any thread: the signals go to the watcher only.
  SignalWatcher signals(/*exit_on_second=*/true);

  // The process logger keeps its start-up form here: the file's `log`
  // section is not applied by this command.
  auto cfg = config::Init(flags.config, "sql");
  InstallFrameworkLogger(opts);
  if (!cfg) {
    cm::setupLog::Error(cfg.error(), "init config failed");
    return Fail(cfg.error());
  }
  if (auto r = config::RequireControllerManagerSettings(*cfg); !r) {
    cm::setupLog::Error(r.error(), "init config failed");
    return Fail(r.error());
  }

  const bool tracing = cfg->telemetry.tracing.enabled;
  trace::ShutdownFunc traceShutdown;
  if (tracing) traceShutdown = trace::RetryInitTracer();
  Defer stopTracing{[&traceShutdown] {
    if (traceShutdown) traceShutdown();
  }};

  auto repos = cm::newRepositories(cfg->database, tracing);
  if (!repos) {
    cm::setupLog::Error(repos.error(), "unable to create repositories");
    return Fail(repos.error());
  }

  auto rest = kube::GetConfig(flags.kubeconfig);
  if (!rest) log::Fatalw("unable to get kubeconfig", "error", rest.error());
  rest->qps = static_cast<float>(flags.kubeApiQps);
  rest->burst = flags.kubeApiBurst;

  controller::ManagerOptions options;
  options.scheme = cm::NewScheme();
  options.metrics_bind_address = flags.metricsBindAddress;
  options.health_probe_bind_address = flags.healthProbeBindAddress;
  options.leader_election = flags.leaderElect;
  options.leader_election_id = "orvane-controller-manager";
  options.leader_election_namespace = flags.leaderElectResourceNamespace;
  auto millis = [](double seconds) { return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)); };
  options.lease_duration = millis(flags.leaderElectLeaseDuration);
  options.renew_deadline = millis(flags.leaderElectRenewDeadline);
  options.retry_period = millis(flags.leaderElectRetryPeriod);
  auto mgr = controller::Manager::New(*rest, options);
  if (!mgr) {
    cm::setupLog::Error(mgr.error(), "unable to start manager");
    return Fail(mgr.error());
  }

  if (auto r = cm::registerControllers(**mgr, **repos, *cfg); !r) return r;

  if (auto r = (*mgr)->AddHealthzCheck("healthz", [] { return Ok(); }); !r) {
    cm::setupLog::Error(r.error(), "unable to set up health check");
    return r;
  }
  // Ready once this replica leads and every controller has initialised and
  // runs. Two checks, so that a probe can tell a healthy standby from a
  // fault: `readyz` (at /readyz/readyz) passes once every controller has
  // initialised and, in the leader, runs, and names a controller still
  // waiting (the Kubernetes API unreachable at start) in its answer;
  // `leader` fails with 503 and a text that says "standby" while another
  // replica holds the lease. /readyz passes only when both do. Liveness
  // stays a plain answer.
  controller::Manager* running = mgr->get();
  if (auto r = (*mgr)->AddReadyzCheck("readyz", [running] { return running->ControllersReady(); }); !r) {
    cm::setupLog::Error(r.error(), "unable to set up ready check");
    return r;
  }
  if (auto r = (*mgr)->AddReadyzCheck("leader", [running] { return running->Leading(); },
                                      controller::CheckFailure{503, true});
      !r) {
    cm::setupLog::Error(r.error(), "unable to set up ready check");
    return r;
  }

  // Armed before the line that says the manager starts: a signal sent on
  // that line is a stop, not the at-once exit of start-up.
  std::stop_source stop;
  signals.Arm([&stop] { stop.request_stop(); });
  cm::setupLog::Info("starting manager");
  if (auto r = (*mgr)->Start(stop.get_token()); !r) {
    cm::setupLog::Error(r.error(), "problem running manager");
    return r;
  }
  // Only after a clean stop: the database handle, then (on return) tracing.
  (void)(*repos)->close();
  return Ok();
}

}  // namespace orvane::cmd
