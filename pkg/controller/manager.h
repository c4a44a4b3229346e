// The controller manager: holds the connection settings, the scheme, the
// shared cache and client, runs controllers and other tasks, serves metrics
// and probes, and (when asked) runs the leader-electing tasks only while it
// holds the leadership lease.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/controller/cache.h"
#include "pkg/controller/client.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/endpoints.h"
#include "pkg/controller/leader_election.h"
#include "pkg/controller/metrics.h"
#include "pkg/kube/client_set.h"
#include "pkg/kube/rest_client.h"
#include "pkg/kube/rest_config.h"
#include "pkg/kube/scheme.h"

namespace orvane::controller {

struct ManagerOptions {
  std::shared_ptr<kube::Scheme> scheme;  // default: an empty scheme
  std::string metrics_bind_address = ":8080";  // "0": off
  std::string health_probe_bind_address;       // empty or "0": off
  bool leader_election = false;
  std::string leader_election_id;
  std::string leader_election_namespace;
  std::string leader_election_identity;  // default: host name + random suffix
  std::chrono::milliseconds lease_duration{15000};
  std::chrono::milliseconds renew_deadline{10000};
  std::chrono::milliseconds retry_period{2000};
  bool leader_election_release_on_cancel = true;
  kube::InformerOptions informer_options;
  // Back-off of a failing controller initialisation: the first wait, doubled
  // after each failure up to the last.
  std::chrono::milliseconds init_backoff_first{200};
  std::chrono::milliseconds init_backoff_max{5000};
};

// A task the manager runs. `needs_leader` tasks run only while leading.
struct Runnable {
  std::string name;
  std::function<Result<void>(std::stop_token)> run;
  bool needs_leader = true;
};

class Manager;

// A step a controller needs before its workers start (making sure the
// objects it serves exist, for example). ctx ends when the manager stops.
using InitFunc = std::function<Result<void>(const Context& ctx)>;

// How far a controller has come, for the readiness check.
enum class ControllerPhase {
  kInitializing,  // its initialisation has not succeeded yet
  kStandingBy,    // initialised; its workers wait for leadership or the cache
  kRunning,       // its workers run
};

// Builds a controller: For(the primary kind), Owns(kinds whose controlling
// owner is the primary), WithEventFilter, then Complete.
class Builder {
 public:
  explicit Builder(Manager& m) : m_(m) {}
  Builder& For(const kube::ResourceInfo& info, std::vector<Predicate> predicates = {});
  Builder& Owns(const kube::ResourceInfo& info, std::vector<Predicate> predicates = {});
  Builder& Watches(const kube::ResourceInfo& info, MapFunc map, std::vector<Predicate> predicates = {});
  Builder& WithEventFilter(Predicate p);
  Builder& Named(std::string name);
  Builder& WithOptions(int max_concurrent_reconciles, std::shared_ptr<ItemRateLimiter> limiter = nullptr);
  // Runs `init` before the workers start, in every replica (leading or
  // not), again and again with back-off while it fails; the controller
  // counts as not ready meanwhile.
  Builder& WithInitializer(InitFunc init);
  Result<void> Complete(ReconcileFunc reconcile);
  Result<void> Complete(std::shared_ptr<Reconciler> reconciler);

 private:
  struct WatchSpec {
    kube::ResourceInfo info;
    MapFunc map;
    std::vector<Predicate> predicates;
  };
  Manager& m_;
  std::optional<kube::ResourceInfo> for_;
  std::vector<Predicate> for_predicates_;
  std::vector<WatchSpec> watches_;
  std::vector<Predicate> global_;
  std::string name_;
  int workers_ = 1;
  std::shared_ptr<ItemRateLimiter> limiter_;
  InitFunc init_;
};

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> New(const kube::RestConfig& config, ManagerOptions options);
  ~Manager();

  Client& GetClient() { return *client_; }
  Cache& GetCache() { return *cache_; }
  const kube::RestConfig& GetConfig() const { return config_; }
  kube::Scheme& GetScheme() { return *options_.scheme; }
  const std::shared_ptr<kube::Scheme>& scheme() const { return options_.scheme; }
  MetricsRegistry& Metrics() { return *metrics_; }
  Result<std::shared_ptr<kube::RESTClient>> RESTClientFor(const kube::GroupVersion& gv);

  Result<void> Add(Runnable r);
  Result<void> AddHealthzCheck(const std::string& name, Checker c);
  Result<void> AddReadyzCheck(const std::string& name, Checker c, CheckFailure failure = {});
  Builder NewControllerManagedBy() { return Builder(*this); }
  // The controller registered under `name` (the lower-case kind unless
  // Named() gave another); null when there is none. Its queue takes
  // requests from other parts of the process.
  std::shared_ptr<Controller> GetController(const std::string& name) const;

  // Runs until `stop` (or Stop()); returns an error when an endpoint cannot
  // listen or a task fails. Leadership lost is no end: the leading tasks are
  // stopped and awaited, the manager reports not ready, and campaigns again.
  Result<void> Start(std::stop_token stop);
  void Stop();
  bool IsLeader() const { return leading_.load(); }
  // The ports actually bound (after Start has opened them), 0 when off.
  uint16_t MetricsPort() const { return metrics_port_.load(); }
  uint16_t HealthProbePort() const { return health_port_.load(); }
  // True once Start has opened its endpoints.
  bool Running() const { return running_.load(); }
  // Ok when every controller is initialised and, while this replica leads,
  // runs its workers, and a replica that lost its lease has since either
  // led again or found another leader; else which controllers wait and for
  // what.
  Result<void> ControllersReady() const;
  // Ok while this replica leads (always, without leader election); else a
  // text that starts with "standby": another replica holds the lease, or
  // this one campaigns for it. With ControllersReady it makes "leads and
  // its controllers run".
  Result<void> Leading() const;

 private:
  friend class Builder;
  Manager() = default;
  void RunTasks(const std::vector<Runnable>& tasks, std::stop_token stop);
  void Failed(const Error& e);
  struct ControllerState {
    std::string name;
    std::atomic<ControllerPhase> phase{ControllerPhase::kInitializing};
  };
  std::shared_ptr<ControllerState> TrackController(const std::string& name, bool initialised);

  kube::RestConfig config_;
  ManagerOptions options_;
  std::shared_ptr<kube::RESTClientSet> clients_;
  std::shared_ptr<Cache> cache_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<MetricsRegistry> metrics_;
  ProbeHandler probes_;

  mutable std::mutex mu_;
  std::vector<Runnable> runnables_;
  std::vector<std::shared_ptr<Controller>> controllers_;
  std::vector<std::shared_ptr<ControllerState>> states_;
  std::optional<Error> failure_;
  std::stop_source stop_;
  std::condition_variable_any cv_;

  std::atomic<bool> leading_{false};
  std::shared_ptr<LeaderElector> elector_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> metrics_port_{0};
  std::atomic<uint16_t> health_port_{0};
};

}  // namespace orvane::controller
