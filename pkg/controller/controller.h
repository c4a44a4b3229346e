// Controllers: a reconciler fed by a rate-limited work queue. Events of the
// primary kind enqueue the object's key; events of owned kinds enqueue the
// key of their controlling owner. A reconcile that fails is retried with the
// queue's back-off; one that asks for it is queued again after a delay.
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

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/controller/metrics.h"
#include "pkg/controller/workqueue.h"
#include "pkg/kube/indexer.h"
#include "pkg/kube/informer.h"
#include "pkg/kube/resource_client.h"

namespace orvane::controller {

class Client;

struct Request {
  std::string ns;
  std::string name;
  std::string Key() const { return ns.empty() ? name : ns + "/" + name; }
  static Request FromKey(const std::string& key);
  bool operator==(const Request&) const = default;
};

struct ReconcileResult {
  bool requeue = false;                // queue again with the rate limiter's back-off
  std::chrono::nanoseconds requeue_after{0};  // queue again after this delay (wins over requeue)
};

using ReconcileFunc = std::function<Result<ReconcileResult>(const Context& ctx, const Request& req)>;

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req) = 0;
};

// Event filters: each returns true to let the event through. An unset member passes all.
struct Predicate {
  std::function<bool(const kube::Object& obj)> create;
  std::function<bool(const kube::Object& old_obj, const kube::Object& new_obj)> update;
  std::function<bool(const kube::Object& obj)> del;
};

// Passes updates only when metadata.generation changed (status writes do
// not change it); creations and deletions always pass.
Predicate GenerationChangedPredicate();

// Turns an event's object into the requests to queue.
using MapFunc = std::function<std::vector<Request>(const kube::Object& obj)>;

// Passes updates that change metadata.generation, and updates of the status
// that `client` did not write (someone else edited a mirror: it must be
// repaired); creations and deletions always pass. `kind` is the objects'.
Predicate GenerationOrForeignStatusChangedPredicate(const Client& client, std::string kind);

// The requests of an object's controlling owner of the given kind; `owner_namespaced`
// says whether the owner lives in the object's namespace or is cluster-scoped.
MapFunc EnqueueOwner(const kube::ResourceInfo& owner, bool only_controller = true);
MapFunc EnqueueObject();

struct ControllerOptions {
  std::string name;
  int max_concurrent_reconciles = 1;
  std::shared_ptr<ItemRateLimiter> rate_limiter;  // default: DefaultControllerRateLimiter()
  // Called on each reconcile's outcome: "success", "error", "requeue", "requeue_after".
  std::shared_ptr<MetricsRegistry> metrics;
};

class Controller {
 public:
  Controller(ControllerOptions options, ReconcileFunc reconcile);
  ~Controller();

  // Registers handlers on `informer` that enqueue `map`'s requests for events
  // the predicates let through.
  void Watch(const std::shared_ptr<kube::SharedIndexInformer>& informer, MapFunc map,
             std::vector<Predicate> predicates = {});

  // Runs the workers until `stop`; returns when they have finished. It may
  // run again after that (a manager that leads again): each run starts by
  // queueing what the last run left pending (a reconcile cut short by the
  // stop, a requeue still waiting, an event that came while it stopped)
  // and every object its informers hold, as events that came while it did
  // not run were not queued. A reconcile's context ends with `stop`.
  void Run(std::stop_token stop);
  const std::string& name() const { return options_.name; }
  RateLimitingQueue& queue() { return *queue_; }

 private:
  struct Source {
    std::shared_ptr<kube::SharedIndexInformer> informer;
    MapFunc map;
    std::vector<Predicate> predicates;
  };
  void Worker(std::stop_token stop, const Context& ctx);
  void ReconcileOne(const Context& ctx, const std::string& key);
  void EnqueueAll();

  ControllerOptions options_;
  ReconcileFunc reconcile_;
  std::unique_ptr<RateLimitingQueue> queue_;
  std::mutex sources_mu_;
  std::vector<Source> sources_;
};

}  // namespace orvane::controller
