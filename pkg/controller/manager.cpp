/*
 * Wires the controller runtime together: API clients, cache, metrics, probes, leader election and
 * the tasks that run the controllers. Builder::Complete turns a chain of settings into a
 * Controller plus one or two tasks registered with the Manager, which must happen before Start.
 * Start serves the endpoints, runs ordinary tasks in every replica and leader-only ones while
 * leading, then blocks until stop_ fires and takes things down in order. mu_ guards the lists, the
 * elector pointer and the first failure; each controller's atomic phase links its initializer, its
 * workers and the readiness check.
 */
#include "pkg/controller/manager.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <random>

#include "pkg/base/gofmt.h"
#include "pkg/http/server.h"
#include "pkg/klog/klog.h"

namespace orvane::controller {

namespace {
// The random suffix keeps two processes on one host apart; with equal identities both would take
// the lease as their own. The buffer's last byte stays zero, so a cut host name is still
// terminated.
std::string DefaultIdentity() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 16; ++i) suffix += hex[rd() % 16];
  return std::string(host) + "_" + suffix;
}
}  // namespace

Result<std::unique_ptr<Manager>> Manager::New(const kube::RestConfig& config, ManagerOptions options) {
  auto clients = kube::RESTClientSet::NewForConfig(config);
  if (!clients) return Fail(clients.error());
  if (!options.scheme) options.scheme = std::make_shared<kube::Scheme>();
  if (options.leader_election) {
    if (options.leader_election_id.empty()) return Fail("LeaderElectionID must be configured");
    if (options.leader_election_namespace.empty()) {
      return Fail("unable to find leader election namespace: not running in-cluster, please specify LeaderElectionNamespace");
    }
    if (options.leader_election_identity.empty()) options.leader_election_identity = DefaultIdentity();
    // A leader must give up before a candidate may take over, and try more
    // than once before it gives up.
    if (options.lease_duration <= options.renew_deadline) {
      return Fail("leaseDuration must be greater than renewDeadline");
    }
    if (options.renew_deadline <= options.retry_period) return Fail("renewDeadline must be greater than retryPeriod");
    if (options.retry_period.count() < 1) return Fail("retryPeriod must be greater than zero");
  }
  // Parsed here only to report a bad address early; Start parses both again for use.
  for (const auto& a : {options.metrics_bind_address, options.health_probe_bind_address}) {
    if (auto r = ParseBindAddress(a); !r) return Fail(r.error());
  }
  std::unique_ptr<Manager> m(new Manager());
  m->clients_ = *clients;
  m->config_ = m->clients_->config();
  m->options_ = std::move(options);
  m->metrics_ = std::make_shared<MetricsRegistry>();
  DescribeControllerMetrics(*m->metrics_);
  metrics::AddProcessCollector(*m->metrics_);
  // The lambda below keeps this raw pointer, which stays valid when the unique_ptr is moved to the
  // caller because the Manager itself does not move.
  Manager* self = m.get();
  auto rest_for = [self](const kube::GroupVersion& gv) { return self->RESTClientFor(gv); };
  m->cache_ = std::make_shared<Cache>(rest_for, m->options_.informer_options);
  m->client_ = std::make_unique<Client>(m->options_.scheme, m->cache_, rest_for);
  m->client_->CountWritesIn(m->metrics_);
  return m;
}

Manager::~Manager() {
  Stop();
  cache_->Stop();
}

Result<std::shared_ptr<kube::RESTClient>> Manager::RESTClientFor(const kube::GroupVersion& gv) {
  return clients_->For(gv);
}

std::shared_ptr<Controller> Manager::GetController(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& c : controllers_) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

// Start sets running_ and copies runnables_ under the same mutex, so a task is either in that copy
// or refused, not silently dropped.
Result<void> Manager::Add(Runnable r) {
  std::lock_guard lock(mu_);
  if (running_.load()) return Fail("cannot add a task to a running manager");
  runnables_.push_back(std::move(r));
  return Ok();
}

Result<void> Manager::AddHealthzCheck(const std::string& name, Checker c) {
  if (probes_.HasHealthz(name)) return Fail(gofmt::Sprintf("health check %q already exists", name));
  probes_.AddHealthz(name, std::move(c));
  return Ok();
}

Result<void> Manager::AddReadyzCheck(const std::string& name, Checker c, CheckFailure failure) {
  if (probes_.HasReadyz(name)) return Fail(gofmt::Sprintf("readiness check %q already exists", name));
  probes_.AddReadyz(name, std::move(c), failure);
  return Ok();
}

std::shared_ptr<Manager::ControllerState> Manager::TrackController(const std::string& name, bool initialised) {
  auto state = std::make_shared<ControllerState>();
  state->name = name;
  // With nothing to initialize, the controller leaves kInitializing here, so its task does not
  // wait for an init task that does not exist.
  if (initialised) state->phase.store(ControllerPhase::kStandingBy);
  std::lock_guard lock(mu_);
  states_.push_back(state);
  return state;
}

// Reports controllers still initializing in any replica and, when leading, also those whose
// workers have not started. With x in kStandingBy, a standby passes while a leader answers
// "controller x is not running yet".
Result<void> Manager::ControllersReady() const {
  // A replica that lost its lease and campaigns for it again is a standby
  // like any other: the `leader` check says so; this one names faults only.
  std::vector<std::string> waiting;
  const bool leading = IsLeader();
  {
    std::lock_guard lock(mu_);
    for (const auto& s : states_) {
      const auto phase = s->phase.load();
      if (phase == ControllerPhase::kInitializing) {
        waiting.push_back(gofmt::Sprintf("controller %s waits for its initialization", s->name));
      } else if (leading && phase != ControllerPhase::kRunning) {
        waiting.push_back(gofmt::Sprintf("controller %s is not running yet", s->name));
      }
    }
  }
  if (waiting.empty()) return Ok();
  std::string text;
  for (const auto& w : waiting) text += (text.empty() ? "" : "; ") + w;
  return Fail(text);
}

Result<void> Manager::Leading() const {
  if (IsLeader()) return Ok();
  // Copied under the lock and asked outside it. It is null until Start creates the elector, and
  // the answer is then the campaigning one.
  std::shared_ptr<LeaderElector> elector;
  {
    std::lock_guard lock(mu_);
    elector = elector_;
  }
  if (elector && elector->StandingBy()) return Fail("standby: another replica holds the leader lease");
  return Fail("standby: campaigning for the leader lease");
}

void Manager::Failed(const Error& e) {
  {
    std::lock_guard lock(mu_);
    // Only the first error is kept, and it is stored before the stop request, so Start can return
    // it once the tasks have ended.
    if (!failure_) failure_ = e;
  }
  stop_.request_stop();
  cv_.notify_all();
}

void Manager::Stop() {
  stop_.request_stop();
  cv_.notify_all();
}

void Manager::RunTasks(const std::vector<Runnable>& tasks, std::stop_token stop) {
  // Returning destroys the jthreads, which joins them, so the call lasts until every task has
  // returned. A task that ends with Ok leaves the others running, while an error before the stop
  // request stops the whole manager. Errors after it are taken as part of stopping.
  std::vector<std::jthread> threads;
  for (const auto& t : tasks) {
    threads.emplace_back([this, t, stop] {
      auto r = t.run(stop);
      if (!r && !stop.stop_requested()) Failed(Error(gofmt::Sprintf("%s: %v", t.name, r.error()), r.error()));
    });
  }
}

Result<void> Manager::Start(std::stop_token stop) {
  std::unique_ptr<Endpoint> metrics, health;
  auto metrics_addr = ParseBindAddress(options_.metrics_bind_address);
  auto health_addr = ParseBindAddress(options_.health_probe_bind_address);
  if (!metrics_addr) return Fail(metrics_addr.error());
  if (!health_addr) return Fail(health_addr.error());
  if (*metrics_addr) {
    auto reg = metrics_;
    auto e = Endpoint::Start((*metrics_addr)->first, (*metrics_addr)->second,
                             [reg](const http::Request& req, http::ResponseWriter& w) { ServeMetrics(*reg, req, w); });
    if (!e) return Fail(e.error());
    metrics = std::move(*e);
    metrics_port_.store(metrics->port());
  }
  if (*health_addr) {
    auto e = Endpoint::Start((*health_addr)->first, (*health_addr)->second,
                             [this](const http::Request& req, http::ResponseWriter& w) { probes_.Serve(req, w); });
    if (!e) return Fail(e.error());
    health = std::move(*e);
    health_port_.store(health->port());
  }
  // Runs at once if stop was requested already; Start then still goes through the whole sequence
  // and its shutdown.
  std::stop_callback link(stop, [this] { Stop(); });
  std::vector<Runnable> always, leader_only;
  {
    std::lock_guard lock(mu_);
    running_.store(true);
    for (const auto& r : runnables_) (r.needs_leader ? leader_only : always).push_back(r);
  }
  auto token = stop_.get_token();
  cache_->Start(token);
  std::jthread others([this, always, token] { RunTasks(always, token); });
  std::jthread leader;
  const std::string lease_name = options_.leader_election_id;
  if (options_.leader_election) {
    auto rest = RESTClientFor({"coordination.k8s.io", "v1"});
    if (!rest) {
      // Needed before returning: the destructor of `others` joins tasks that are told to end only
      // through stop_.
      Stop();
      return Fail(rest.error());
    }
    LeaderElectionConfig lc{options_.leader_election_id, options_.leader_election_namespace,
                            options_.leader_election_identity, options_.lease_duration,
                            options_.renew_deadline, options_.retry_period,
                            options_.leader_election_release_on_cancel};
    auto elector = std::make_shared<LeaderElector>(
        kube::ResourceClient(*rest, kube::LeaseResource(), options_.leader_election_namespace), lc,
        LeaderCallbacks{[this, leader_only, lease_name](std::stop_token tok) {
                          // Set before the stop callback is registered, because a token that has
                          // already fired runs the callback at once; in the other order this store
                          // of true would win.
                          leading_.store(true);
                          metrics_->GaugeSet("leader_election_master_status", {{"name", lease_name}}, 1);
                          // Not leading from the moment the term ends, while its tasks still finish.
                          std::stop_callback ended(tok, [this] { leading_.store(false); });
                          RunTasks(leader_only, tok);
                        },
                        [this, lease_name] {
                          // Runs after the term's tasks were joined, so the gauge stays at 1 while
                          // they finish, although leading_ turned false earlier.
                          leading_.store(false);
                          metrics_->GaugeSet("leader_election_master_status", {{"name", lease_name}}, 0);
                        },
                        nullptr});
    klog::Info(gofmt::Sprintf("attempting to acquire leader lease %s/%s...", options_.leader_election_namespace,
                              options_.leader_election_id));
    {
      // Published before the campaign thread starts, so the leader check can tell a live foreign
      // lease from an undecided campaign.
      std::lock_guard lock(mu_);
      elector_ = elector;
    }
    leader = std::jthread([this, elector, token, lease_name] {
      // A lost term has ended its tasks when Run returns: campaign again.
      while (!elector->Run(token)) {
        klog::Error(gofmt::Sprintf("leader election lost: the controllers are stopped; campaigning for lease %s/%s "
                                   "again",
                                   options_.leader_election_namespace, lease_name));
      }
    });
  } else {
    leading_.store(true);
    leader = std::jthread([this, leader_only, token] { RunTasks(leader_only, token); });
  }
  {
    // The mutex guards nothing; the wait merely needs one. The predicate is always false, so
    // notifications alone do not end the wait, only the token does.
    std::mutex m;
    std::unique_lock lock(m);
    cv_.wait(lock, token, [] { return false; });
  }
  // The leader thread is joined first, which includes any lease release. The cache is stopped
  // after the tasks that read from it, and the endpoints go last, so probes and metrics are still
  // served while tasks finish.
  if (leader.joinable()) leader.join();
  if (others.joinable()) others.join();
  cache_->Stop();
  if (metrics) metrics->Shutdown();
  if (health) health->Shutdown();
  running_.store(false);
  leading_.store(false);
  std::lock_guard lock(mu_);
  if (failure_) return Fail(*failure_);
  return Ok();
}

Builder& Builder::For(const kube::ResourceInfo& info, std::vector<Predicate> predicates) {
  for_ = info;
  for_predicates_ = std::move(predicates);
  return *this;
}

Builder& Builder::Owns(const kube::ResourceInfo& info, std::vector<Predicate> predicates) {
  // A null map stands for owner lookup. Complete fills it in, because the owner type is known only
  // once For has been called, which may come later in the chain.
  watches_.push_back({info, nullptr, std::move(predicates)});
  return *this;
}

Builder& Builder::Watches(const kube::ResourceInfo& info, MapFunc map, std::vector<Predicate> predicates) {
  watches_.push_back({info, std::move(map), std::move(predicates)});
  return *this;
}

Builder& Builder::WithEventFilter(Predicate p) {
  // Applied in Complete to each watch, including those added before this call.
  global_.push_back(std::move(p));
  return *this;
}

Builder& Builder::Named(std::string name) {
  name_ = std::move(name);
  return *this;
}

Builder& Builder::WithInitializer(InitFunc init) {
  init_ = std::move(init);
  return *this;
}

Builder& Builder::WithOptions(int max_concurrent_reconciles, std::shared_ptr<ItemRateLimiter> limiter) {
  workers_ = max_concurrent_reconciles;
  limiter_ = std::move(limiter);
  return *this;
}

Result<void> Builder::Complete(std::shared_ptr<Reconciler> reconciler) {
  if (!reconciler) return Fail("must provide a non-nil Reconciler");
  // The lambda holds the shared pointer, so the reconciler lives as long as the function that
  // calls it.
  return Complete([reconciler](const Context& ctx, const Request& req) { return reconciler->Reconcile(ctx, req); });
}

Result<void> Builder::Complete(ReconcileFunc reconcile) {
  if (!for_) return Fail("must provide an object for reconciliation");
  if (!reconcile) return Fail("must provide a non-nil Reconciler");
  std::string name = name_;
  if (name.empty()) {
    // The default name is the kind in lower case: ReplicaSet gives replicaset. The cast matters
    // because tolower is undefined for negative char values.
    name = for_->kind;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  m_.GetScheme().Add(*for_);
  auto ctrl = std::make_shared<Controller>(
      ControllerOptions{name, workers_, limiter_, m_.metrics_}, std::move(reconcile));
  // An informer error here or in the loop returns before the controller or its tasks are
  // registered, so the manager will not run a half-built one.
  auto primary = m_.cache_->GetInformer(*for_);
  if (!primary) return Fail(primary.error());
  std::vector<Predicate> preds = global_;
  preds.insert(preds.end(), for_predicates_.begin(), for_predicates_.end());
  ctrl->Watch(*primary, EnqueueObject(), preds);
  for (auto& w : watches_) {
    m_.GetScheme().Add(w.info);
    auto inf = m_.cache_->GetInformer(w.info);
    if (!inf) return Fail(inf.error());
    std::vector<Predicate> p = global_;
    p.insert(p.end(), w.predicates.begin(), w.predicates.end());
    ctrl->Watch(*inf, w.map ? w.map : EnqueueOwner(*for_), p);
  }
  auto cache = m_.cache_;
  {
    std::lock_guard lock(m_.mu_);
    m_.controllers_.push_back(ctrl);
  }
  auto state = m_.TrackController(name, init_ == nullptr);
  if (init_) {
    // In every replica: a standby must be ready to take over.
    auto init = init_;
    auto first = m_.options_.init_backoff_first, most = m_.options_.init_backoff_max;
    auto added = m_.Add(Runnable{name + "-init",
                                 [init, state, name, first, most](std::stop_token stop) -> Result<void> {
                                   // Stop cancels the context, so an init call that honours it can
                                   // end early; stop also cuts short the wait between attempts.
                                   auto [ctx, cancel] = Context::Background().WithCancel();
                                   std::stop_callback onStop(stop, cancel);
                                   std::mutex mu;
                                   std::condition_variable_any cv;
                                   auto wait = first;
                                   while (!stop.stop_requested()) {
                                     auto r = init(ctx);
                                     if (r) {
                                       state->phase.store(ControllerPhase::kStandingBy);
                                       klog::Info(gofmt::Sprintf("Initialized controller=%s", name));
                                       return Ok();
                                     }
                                     if (stop.stop_requested()) break;
                                     klog::Error(gofmt::Sprintf(
                                         "Initialization failed, retrying controller=%s after=%dms: %v", name,
                                         static_cast<long long>(wait.count()), r.error()));
                                     std::unique_lock lock(mu);
                                     cv.wait_for(lock, stop, wait, [] { return false; });
                                     // The pause doubles up to a ceiling: with 1 s and 5 s the
                                     // waits are 1, 2, 4, 5, 5. Failures do not end the manager;
                                     // they leave the controller in kInitializing, which keeps
                                     // readiness failing.
                                     wait = std::min(wait * 2, most);
                                   }
                                   return Ok();
                                 },
                                 false});
    if (!added) return added;
  }
  return m_.Add(Runnable{name,
                         [ctrl, cache, state](std::stop_token stop) -> Result<void> {
                           // The workers start once the initialisation has succeeded.
                           while (!stop.stop_requested() && state->phase.load() == ControllerPhase::kInitializing) {
                             // Polls the phase set by the init task, noticing a change or a stop
                             // within about 20 ms. The phase does not return to kInitializing, so
                             // later terms pass straight through.
                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                           }
                           // Reconciles read from the cache: start once it holds the first lists.
                           while (!stop.stop_requested() && !cache->WaitForCacheSync(
                                                                Context::Background().WithTimeout(std::chrono::seconds(1)))) {
                           }
                           // Both loops above also end on stop, so the reason for leaving them
                           // must be checked before the workers start. Waiting for the sync in
                           // slices of one second keeps a stop from hanging on a cache that cannot
                           // fill.
                           if (stop.stop_requested()) return Ok();
                           state->phase.store(ControllerPhase::kRunning);
                           ctrl->Run(stop);
                           // The term is over; the next one runs the workers again.
                           state->phase.store(ControllerPhase::kStandingBy);
                           return Ok();
                         },
                         true});
}

}  // namespace orvane::controller
