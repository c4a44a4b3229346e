// A tiny controller manager for the leader-election tests: it reconciles
// Widgets by writing its identity into their status, and prints what it does
// on stdout ("leading ID" and "standing down ID" at each term's start and
// end, "reconciled NS/NAME") so the test can follow it.
//
//   kube-leader-test-manager --server URL --identity ID [--lease-ms 3000 --renew-ms 2000 --retry-ms 500]
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include "pkg/controller/manager.h"
#include "pkg/kube/status_error.h"

using namespace orvane;

namespace {

// Runs a controller manager with leader election switched on until a signal or an error ends it.
// Setup registers a Widget reconciler and an "announce" task with the manager, then main blocks in
// Start, while a detached thread turns SIGINT or SIGTERM into a Stop call that lets Start return.
// Output from all these threads goes through one mutex, so lines never interleave.
std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  // std::endl flushes at once; on a pipe, buffered output would reach the waiting test late.
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"leader-election test manager"};
  std::string server, identity, lease_ns = "kube-system", lease_name = "test-manager";
  int lease_ms = 3000, renew_ms = 2000, retry_ms = 500;
  app.add_option("--server", server)->required();
  app.add_option("--identity", identity)->required();
  app.add_option("--lease-namespace", lease_ns);
  app.add_option("--lease-name", lease_name);
  app.add_option("--lease-ms", lease_ms);
  app.add_option("--renew-ms", renew_ms);
  app.add_option("--retry-ms", retry_ms);
  CLI11_PARSE(app, argc, argv);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the signal mask, so this must come before any is started. Otherwise a worker
  // could take SIGTERM with its default action and end the process without an orderly stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kube::RestConfig cfg;
  cfg.host = server;
  cfg.qps = 50;
  cfg.burst = 100;
  controller::ManagerOptions opts;
  opts.metrics_bind_address = "0";
  opts.leader_election = true;
  opts.leader_election_id = lease_name;
  opts.leader_election_namespace = lease_ns;
  opts.leader_election_identity = identity;
  opts.lease_duration = std::chrono::milliseconds(lease_ms);
  opts.renew_deadline = std::chrono::milliseconds(renew_ms);
  opts.retry_period = std::chrono::milliseconds(retry_ms);
  auto mgr = controller::Manager::New(cfg, opts);
  if (!mgr) {
    std::cerr << "manager: " << mgr.error().text() << "\n";
    return 1;
  }
  controller::Manager& m = **mgr;
  const kube::ResourceInfo widgets{{"example.test", "v1", "widgets"}, "Widget", true, true};
  auto built = m.NewControllerManagedBy().For(widgets).Complete(
      [&m, identity, widgets](const Context& ctx, const controller::Request& req)
          -> Result<controller::ReconcileResult> {
        auto obj = m.GetClient().Get(ctx, {"example.test", "v1", "Widget"}, req.ns, req.name);
        if (!obj) {
          // The Widget was deleted after it was queued. An empty result ends the matter, where an
          // error would be reported as a failed reconcile.
          if (kube::IsNotFound(obj.error())) return controller::ReconcileResult{};
          return Fail(obj.error());
        }
        Say("reconciled " + req.Key());
        // The status write below changes the Widget and can bring it back here. Finding its own
        // identity ends that loop, while a new leader "b" that finds "a" writes once.
        if (obj->contains("status") && (*obj)["status"].value("reconciledBy", "") == identity) {
          return controller::ReconcileResult{};
        }
        (*obj)["status"]["reconciledBy"] = identity;
        auto w = m.GetClient().Status().Update(ctx, *obj);
        if (!w) {
          // Someone else changed the object since it was read, so try again in 100 ms with a fresh
          // copy.
          if (kube::IsConflict(w.error())) return controller::ReconcileResult{false, std::chrono::milliseconds(100)};
          return Fail(w.error());
        }
        return controller::ReconcileResult{};
      });
  if (!built) {
    std::cerr << "controller: " << built.error().text() << "\n";
    return 1;
  }
  (void)m.Add({"announce",
               [identity](std::stop_token stop) -> Result<void> {
                 Say("leading " + identity);
                 std::mutex mu;
                 std::condition_variable_any cv;
                 std::unique_lock lock(mu);
                 // The predicate is always false and nobody notifies, so only the stop token ends
                 // the wait.
                 cv.wait(lock, stop, [] { return false; });
                 Say("standing down " + identity);
                 return Ok();
               },
               true});
  std::thread signal_waiter([&m, &signals] {
    int sig = 0;
    // sigwait receives the blocked signal on an ordinary thread, so Stop is not bound by signal
    // handler restrictions.
    sigwait(&signals, &sig);
    m.Stop();
  });
  // Start may return without any signal; joining a thread still in sigwait would then hang.
  signal_waiter.detach();
  auto r = m.Start({});
  Say("stopped " + identity);
  if (!r) {
    std::cerr << "manager stopped: " << r.error().text() << "\n";
    // Leaves without running destructors, since the detached thread may still refer to m and
    // signals.
    std::_Exit(1);
  }
  std::_Exit(0);
}
