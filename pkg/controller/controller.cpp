/*
 * Turns informer events into keys on a rate-limited queue and runs the worker threads that
 * reconcile them. Watch's handlers filter an event with the predicates, map its object to requests
 * and add their keys; a worker takes a key, and the reconcile's result decides how the key comes
 * back. A reconcile gets a namespace and name, not the event, so it has to look up the state
 * itself. The queue outlives a run: Run restarts it, refills it from the watched informers and
 * returns once the workers have joined.
 */
#include "pkg/controller/controller.h"

#include "pkg/base/gofmt.h"
#include "pkg/controller/client.h"
#include "pkg/klog/klog.h"

namespace orvane::controller {

Request Request::FromKey(const std::string& key) {
  auto [ns, name] = kube::SplitObjectKey(key);
  return {ns, name};
}

Predicate GenerationChangedPredicate() {
  Predicate p;
  p.update = [](const kube::Object& o, const kube::Object& n) {
    return kube::meta::Generation(o) != kube::meta::Generation(n);
  };
  return p;
}

Predicate GenerationOrForeignStatusChangedPredicate(const Client& client, std::string kind) {
  Predicate p;
  // The client is held by reference, so it must outlive this predicate and every copy of it that a
  // controller keeps.
  p.update = [&client, kind](const kube::Object& o, const kube::Object& n) {
    if (kube::meta::Generation(o) != kube::meta::Generation(n)) return true;
    // The lambda below returns a reference, so a missing status needs an object that outlives the
    // call. This one is JSON null, which makes a missing status equal to an explicit null.
    static const nlohmann::json none;
    auto status = [](const kube::Object& obj) -> const nlohmann::json& {
      auto it = obj.find("status");
      return it == obj.end() ? none : *it;
    };
    // An update that changes neither generation nor status, such as a label edit, stops here
    // before the client is asked.
    if (status(o) == status(n)) return false;
    return !client.WroteStatus(kind, n);
  };
  return p;
}

MapFunc EnqueueObject() {
  return [](const kube::Object& obj) {
    return std::vector<Request>{{kube::meta::Namespace(obj), kube::meta::Name(obj)}};
  };
}

MapFunc EnqueueOwner(const kube::ResourceInfo& owner, bool only_controller) {
  return [owner, only_controller](const kube::Object& obj) {
    std::vector<Request> out;
    for (const auto& ref : kube::meta::OwnerReferences(obj)) {
      if (only_controller && !ref.controller) continue;
      auto gv = kube::GroupVersion::Parse(ref.api_version);
      // The version is not compared: a reference with apiVersion "example.test/v1beta1" still
      // matches an owner given as example.test/v1.
      if (gv.group != owner.gvr.group || ref.kind != owner.kind) continue;
      out.push_back({owner.namespaced ? kube::meta::Namespace(obj) : "", ref.name});
    }
    return out;
  };
}

Controller::Controller(ControllerOptions options, ReconcileFunc reconcile)
    : options_(std::move(options)), reconcile_(std::move(reconcile)) {
  // With zero workers Run would start no thread and return at once.
  if (options_.max_concurrent_reconciles < 1) options_.max_concurrent_reconciles = 1;
  auto limiter = options_.rate_limiter ? options_.rate_limiter : DefaultControllerRateLimiter();
  QueueHooks hooks;
  if (auto m = options_.metrics) {
    std::string name = options_.name;
    hooks.on_depth = [m, name](size_t d) { m->GaugeSet("workqueue_depth", {{"name", name}}, static_cast<double>(d)); };
    hooks.on_add = [m, name] { m->CounterAdd("workqueue_adds_total", {{"name", name}}); };
  }
  queue_ = std::make_unique<RateLimitingQueue>(limiter, hooks);
}

Controller::~Controller() { queue_->ShutDown(); }

void Controller::Watch(const std::shared_ptr<kube::SharedIndexInformer>& informer, MapFunc map,
                       std::vector<Predicate> predicates) {
  // The handlers keep copies of `map` and `predicates`, as the originals are moved into sources_
  // at the end. They also hold `this`, so the controller must outlive the informer's event
  // deliveries.
  auto enqueue = [this, map](const kube::Object& obj) {
    for (const auto& r : map(obj)) queue_->Add(r.Key());
  };
  kube::ResourceEventHandler h;
  h.on_add = [enqueue, predicates](const kube::ObjectPtr& obj, bool) {
    for (const auto& p : predicates) {
      if (p.create && !p.create(*obj)) return;
    }
    enqueue(*obj);
  };
  h.on_update = [enqueue, predicates](const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj) {
    for (const auto& p : predicates) {
      if (p.update && !p.update(*old_obj, *new_obj)) return;
    }
    enqueue(*new_obj);
    // An owner change moves an owned object between owners: tell the old one too.
    if (kube::meta::OwnerReferences(*old_obj).size() != kube::meta::OwnerReferences(*new_obj).size()) {
      enqueue(*old_obj);
    }
  };
  h.on_delete = [enqueue, predicates](const kube::ObjectPtr& obj, bool) {
    for (const auto& p : predicates) {
      if (p.del && !p.del(*obj)) return;
    }
    enqueue(*obj);
  };
  informer->AddEventHandler(std::move(h));
  std::lock_guard lock(sources_mu_);
  sources_.push_back({informer, std::move(map), std::move(predicates)});
}

void Controller::EnqueueAll() {
  std::vector<Source> sources;
  {
    // The copy lets the maps and predicates run without the lock.
    std::lock_guard lock(sources_mu_);
    sources = sources_;
  }
  for (const auto& s : sources) {
    for (const auto& obj : s.informer->GetIndexer()->List()) {
      bool pass = true;
      // Held objects are judged as creations, so an update-only filter such as
      // GenerationChangedPredicate lets them through.
      for (const auto& p : s.predicates) pass = pass && (!p.create || p.create(*obj));
      if (!pass) continue;
      for (const auto& r : s.map(*obj)) queue_->Add(r.Key());
    }
  }
}

void Controller::ReconcileOne(const Context& ctx, const std::string& key) {
  Request req = Request::FromKey(key);
  auto started = std::chrono::steady_clock::now();
  Result<ReconcileResult> r;
  try {
    r = reconcile_(ctx, req);
  } catch (const std::exception& e) {
    // A failing reconcile must not take the process down: treat it as an error.
    r = Fail(gofmt::Sprintf("panic: %s [recovered]", e.what()));
  } catch (...) {
    r = Fail("panic: unknown exception [recovered]");
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string outcome;
  // The order of the branches settles mixed answers: requeue = true with requeue_after = 5s takes
  // the second one, Forget and then AddAfter with 5s. An error or a plain requeue skips Forget, so
  // the key's back-off history stays.
  if (!r) {
    outcome = "error";
    queue_->AddRateLimited(key);
    klog::Error(gofmt::Sprintf("Reconciler error controller=%s name=%s namespace=%s: %v", options_.name, req.name,
                               req.ns, r.error()));
  } else if (r->requeue_after.count() > 0) {
    outcome = "requeue_after";
    queue_->Forget(key);
    queue_->AddAfter(key, r->requeue_after);
  } else if (r->requeue) {
    outcome = "requeue";
    queue_->AddRateLimited(key);
  } else {
    outcome = "success";
    queue_->Forget(key);
  }
  if (auto m = options_.metrics) {
    m->CounterAdd("controller_runtime_reconcile_total", {{"controller", options_.name}, {"result", outcome}});
    if (!r) m->CounterAdd("controller_runtime_reconcile_errors_total", {{"controller", options_.name}});
    m->HistogramObserve("controller_runtime_reconcile_time_seconds", {{"controller", options_.name}}, secs);
  }
}

void Controller::Worker(std::stop_token stop, const Context& ctx) {
  while (!stop.stop_requested()) {
    auto key = queue_->Get();
    if (!key) return;
    if (!stop.stop_requested()) ReconcileOne(ctx, *key);
    // A reconcile the end of the term cut short (or never began) runs
    // again in the next term: the queue keeps what is added from now on.
    if (stop.stop_requested()) queue_->Add(*key);
    queue_->Done(*key);
  }
}

void Controller::Run(std::stop_token stop) {
  klog::Info(gofmt::Sprintf("Starting workers controller=%s worker count=%d", options_.name,
                            options_.max_concurrent_reconciles));
  // What the last term left pending (cut short, queued, delayed) is queued
  // again, then every object held, as events that came while this
  // controller did not run were not queued.
  queue_->Restart();
  EnqueueAll();
  // Reconciles still running when the run ends are cut short: a replica
  // that lost its lease must stop writing before another takes over.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // If `stop` was requested before this line, the callback runs right here in the constructor, and
  // the workers find the stop set and leave.
  std::stop_callback on_stop(stop, [this, cancel] {
    cancel();
    queue_->ShutDown();
  });
  {
    // Leaving this block joins the threads, so Run waits here until the stop. on_stop is declared
    // outside it and so stays registered until the last worker has ended.
    std::vector<std::jthread> workers;
    for (int i = 0; i < options_.max_concurrent_reconciles; ++i) {
      workers.emplace_back([this, stop, ctx = ctx] { Worker(stop, ctx); });
    }
  }
  klog::Info(gofmt::Sprintf("All workers finished controller=%s", options_.name));
}

}  // namespace orvane::controller
