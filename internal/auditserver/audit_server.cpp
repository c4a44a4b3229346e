/*
 * Assembles the audit server and runs it on one port shared by REST and gRPC. NewAuditServer
 * builds the store, binds the port and registers the handlers and cron jobs; Run then attaches the
 * connection callbacks and starts accepting; Shutdown takes the parts down in the reverse sense,
 * intakes first and database last. Store calls from intakes and clean-ups pass through one
 * tracking wrapper, which lets Shutdown cancel them and wait until none is left. The cluster
 * informer starts on its own thread once the cluster list can be read.
 */
#include "internal/auditserver/audit_server.h"

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "api/lodmir/crd/client/clientset/versioned/clientset.h"
#include "api/lodmir/crd/client/informers/externalversions/factory.h"
#include "internal/apiserver/client_limits.h"
#include "internal/auditserver/audit_cron.h"
#include "internal/auditserver/malloc_reuse.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/log.h"
#include "internal/infra/metric/metric.h"
#include "internal/repository/cluster_mem.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/one_line.h"
#include "pkg/gateway/mux.h"
#include "pkg/http/server.h"
#include "pkg/kube/rate_limiter.h"
#include "pkg/kube/rest_config.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/http_router.h"
#include "pkg/rpc/port_mux.h"

namespace orvane::auditserver {
namespace {

// Client-side limits for the Kubernetes API: up to 200 requests may go out in a burst, after which
// the token bucket refills at 500 a second.
constexpr double kKubeQPS = 500;
constexpr int kKubeBurst = 200;

// Every interface unless AUDITSERVER_LISTEN_HOST names one (loopback for
// tests and local runs).
std::string AuditListenHost() {
  // A variable that is set but empty counts as unset.
  const char* h = std::getenv("AUDITSERVER_LISTEN_HOST");
  return h && *h ? h : "0.0.0.0";
}

// True when the full time has passed, false when a stop was requested. The predicate never holds,
// so wait_for returns false in both cases, and the stop token has to tell them apart.
bool WaitOrStop(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

std::unique_ptr<AuditServer> NewAuditServer(const config::AuditConfig& conf, AuditServerOptions options) {
  if (!conf.auditServer) {
    std::fputs("apiserver config is nil\n", stderr);
    std::exit(1);
  }
  const config::AuditServerConfig& sc = *conf.auditServer;
  // Checked before anything is opened: without a configured token the server refuses to start,
  // rather than run intakes that have nothing to compare callers with.
  if (sc.token.empty()) {
    log::Fatal("the audit intakes need a caller token: set auditServer.token or AUDITSERVER_TOKEN");
  }
  // The audit server owns its process (see malloc_reuse.h).
  KeepFreedMemoryForReuse();
  std::unique_ptr<AuditServer> s(new AuditServer());
  const bool tracing = conf.telemetry.tracing.enabled;

  // A store handed in by the caller skips both the database and the Kubernetes set-up.
  // lodmirClient then stays null, which runClusterInformerSync takes as its sign to do nothing.
  if (!options.store) {
    log::Info("init database");
    auto audit_db = db::New(conf.auditDatabase, tracing);
    if (!audit_db) log::Fatalw("init database failed", "error", audit_db.error());

    log::Debug("init kubeclients and informers");
    auto kube_conf = kube::BuildConfigFromFlags(conf.kubeConfig.masterUrl, conf.kubeConfig.kubeConfig);
    if (!kube_conf) log::Fatalw("build kube config failed", "error", kube_conf.error());
    kube_conf->qps = kKubeQPS;
    kube_conf->burst = kKubeBurst;
    kube_conf->rate_limiter = kube::NewTokenBucketRateLimiter(kKubeQPS, kKubeBurst);
    auto lodmir_client = lodmir::client::Clientset::NewForConfig(*kube_conf);
    if (!lodmir_client) log::Fatalw("create lodmirClient clientset failed", "error", lodmir_client.error());
    s->lodmirClient = *lodmir_client;
    s->lodmirInformerFactory =
        lodmir::client::informers::NewSharedInformerFactoryWithOptions(s->lodmirClient, std::chrono::nanoseconds(0));
    auto clusters = repository::NewClusterMemRepository(*s->lodmirInformerFactory);
    if (!options.make_store) log::Fatal("the audit server has no store");
    s->auditService = options.make_store(*audit_db, std::move(clusters));
  } else {
    s->auditService = std::move(options.store);
  }
  // The wrapper takes the place of the plain store before the handler and the cron jobs receive
  // it. A user given the inner store would escape the cancelling and waiting in Shutdown.
  s->storeCalls_ = std::make_shared<TrackedIntakeStore>(std::move(s->auditService));
  s->auditService = s->storeCalls_;
  s->clusterRetry_ = options.cluster_retry;

  KubeIntakeLimits limits;
  // Only positive settings replace the defaults of KubeIntakeLimits; 0 or a negative number keeps
  // them, and so avoids a huge value from the cast to size_t.
  if (sc.kubeMaxBytes > 0) limits.max_decompressed_bytes = static_cast<size_t>(sc.kubeMaxBytes);
  if (sc.kubeMaxEvents > 0) limits.max_events = static_cast<size_t>(sc.kubeMaxEvents);
  if (options.kube_max_work.count() > 0) limits.max_work = options.kube_max_work;
  auto credential = std::make_shared<CallerCredential>(sc.token);
  s->handler = std::make_unique<ReceiveAuditHandler>(s->auditService, credential, limits);
  s->debug = conf.debug;
  s->port_ = sc.port;
  s->fixturePath = conf.fixturePath;
  s->host_ = AuditListenHost();

  if (tracing) s->traceShutdown = trace::RetryInitTracer();
  if (conf.telemetry.metrics.enabled) {
    metric::InitMeterOn(s->host_, conf.telemetry.metrics.path, conf.telemetry.metrics.port);
  }

  s->engine = std::make_unique<rpc::Router>();
  s->engine->Use(rpc::FailureGuard([](std::string_view failure) {
    const std::string line = "panic recovered: " + logline::OneLine(failure) + "\n";
    std::fputs(line.c_str(), stderr);
  }));

  rpc::PortMuxOptions mux_options;
  http::ServerOptions http_options;
  // The largest body is a compressed Kubernetes batch, never above its
  // decompressed cap; a platform batch over REST holds at most a gRPC message.
  http_options.max_body_bytes = std::max(limits.max_decompressed_bytes, static_cast<size_t>(kMaxBatchMessageBytes) * 2);
  rpc::GrpcServerOptions grpc;
  grpc.max_receive_message_bytes = kMaxBatchMessageBytes;
  // Every intake needs the caller token: a request without it (or with a
  // made-up one) gets only the small body limit.
  apiserver::SignInRoutes intakes;
  // The body limit and the intake handler share one credential object, so they cannot disagree on
  // which token is accepted.
  intakes.authorization_verifies = [credential](std::string_view authorization) {
    return credential->Accepts(authorization);
  };
  // Fills in all three option sets, so it has to come before the multiplexer, the gRPC server and
  // the HTTP server are built from them.
  apiserver::ApplyClientLimits(sc.limits, std::move(intakes), http_options, mux_options, grpc);
  mux_options.on_error = [](std::string_view what) { log::Debugw("connection refused by the multiplexer", "reason", what); };
  // The raw pointer stays good when the unique_ptr is returned, because the server object itself
  // does not move.
  mux_options.on_fatal = [server = s.get()](const Error& err) { server->serveFailed("run api server failed", err); };
  s->connMux = std::make_unique<rpc::PortMux>(std::move(mux_options));
  if (auto r = s->connMux->Listen(s->host_, static_cast<uint16_t>(s->port_)); !r) log::Fatal(r.error().text());
  // Read back after binding: with port 0 configured, port() and the log lines give the port really
  // in use.
  s->port_ = s->connMux->port();

  grpc.interceptors = {rpc::RecoveryInterceptor()};
  s->methods = std::make_shared<rpc::MethodTable>();
  // The method table is still empty here. The handler fills it through ServerParts below, and the
  // gRPC server starts only after that.
  s->grpcServer = std::make_unique<rpc::GrpcServer>(s->methods, grpc);
  s->directGrpc = std::make_unique<rpc::DirectGrpc>(*s->grpcServer, s->methods, apiserver::DirectGrpcLimits(sc.limits, grpc));
  s->gatewayMux = std::make_unique<gateway::ServeMux>();

  s->httpServer = std::make_unique<http::Server>(s->engine->AsHandler(), http_options);

  // Routes and handlers, then the cron jobs.
  s->engine->Handle("GET", "/healthz", [](const http::Request&, http::ResponseWriter& w) {
    w.Reply(200, "text/plain; charset=utf-8", "OK");
  });
  s->engine->HandlePrefix("", "/apis/orvane.io/v1alpha1/", s->gatewayMux->AsHandler());
  ServerParts parts{s->engine.get(), s->gatewayMux.get(), s->methods};
  if (auto r = s->handler->RegisterToServer(parts); !r) log::Fatalw("register handler error", "error", r.error());
  // The clean-up jobs copy this context in InitCron, so it must exist first. Shutdown ends it to
  // stop a run under way.
  std::tie(s->lifetime_, s->endLifetime_) = Context::Background().WithCancel();
  if (auto r = InitCron(s->Corn, s->auditService, conf.autoClean.kube, conf.autoClean.orvane, s->lifetime_); !r) {
    log::Fatal(r.error().text());
  }
  if (auto r = s->grpcServer->Start(); !r) log::Fatal(r.error().text());
  return s;
}

// errors_ is null until Run has created the channel; a failure before that is only logged.
void AuditServer::serveFailed(const char* message, const Error& err) {
  if (errors_) errors_->Send(err);
  log::Errorw(message, "error", err);
}

uint16_t AuditServer::port() const { return static_cast<uint16_t>(port_); }

void AuditServer::runClusterInformerSync(std::stop_token stop) {
  if (!lodmirClient) return;  // a store given by the caller names the clusters itself
  // Retries until the cluster list can be read, because the informer needs the resource to exist.
  // A stop during the pause returns without starting the informer.
  while (true) {
    auto list = lodmirClient->ClusterV1alpha1()->Clusters().List(lifetime_);
    if (list) break;
    log::Debug("wait cluster CRD ready");
    if (!WaitOrStop(stop, clusterRetry_)) return;
  }
  lodmirInformerFactory->Start(informerStop_.get_token());
  log::Info("cluster CRD ready");
}

std::shared_ptr<apiserver::ErrorChannel> AuditServer::Run(const std::function<void()>& onServing) {
  auto errors = std::make_shared<apiserver::ErrorChannel>();
  // The server keeps its own reference to the channel, so serveFailed can still send after Run has
  // returned.
  errors_ = errors;
  // Runs in the background so that a cluster resource that is not ready yet does not hold up the
  // intakes.
  clusterWait_ = std::jthread([this](std::stop_token stop) { runClusterInformerSync(stop); });
  // Both callbacks are set before connMux starts, so an accepted connection finds its receiver.
  // They pass on the bare descriptor, and gRPC connections also go through httpServer, with the
  // factory from directGrpc.
  connMux->OnGrpc([this, factory = directGrpc->Factory()](int fd) { httpServer->ServeWith(fd, factory); });
  connMux->OnHttp([this](int fd) { httpServer->ServeFd(fd); });
  const std::string address = gofmt::Sprintf("%s:%d", host_, port_);
  // The port is already bound at this point, but connMux starts only after the callback returns,
  // so a slow callback delays serving.
  if (onServing) onServing();
  log::Infof("Internal http server is listening on %s", address);
  log::Infof("Internal grpc server is listening on %s", address);
  log::Infof("api server is listening on %d", port_);
  connMux->Start();
  Corn.Start();
  log::Info("audit cron start");
  return errors;
}

void AuditServer::Shutdown() {
  // A repeated call returns at once and does not close the store twice.
  if (shut_down_) return;
  shut_down_ = true;
  log::Info("api server shutdown...");
  // The intakes first: no request may still be storing when the database closes.
  connMux->Close();
  // The drains wait for every request they hold. One whose store call waits
  // (on a table lock, say) is cancelled once the grace is over, so that
  // the drain ends instead of waiting as long as the lock is held.
  std::jthread storeDeadline([this](std::stop_token drained) {
    // WaitOrStop gives true only if the whole grace went by. When the drains finish sooner, the
    // stop makes it false and the store calls are left alone.
    if (WaitOrStop(drained, kHTTPShutdownGrace)) storeCalls_->Cancel();
  });
  if (!httpServer->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPShutdownGrace))) {
    log::Error("shutdown error", "error", Context::DeadlineExceeded());
  }
  grpcServer->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kGRPCShutdownGrace));
  // Wakes the deadline thread early and waits for it, so it cannot cancel anything behind the back
  // of the later steps.
  storeDeadline.request_stop();
  storeDeadline.join();
  // Then the clean-ups (a run under way stops at its next chunk) and the
  // cluster informer.
  if (endLifetime_) endLifetime_();
  Corn.Stop();
  // The stop ends the pause between two tries, while the lifetime ended above covers a List call
  // in progress. If Run was never called, there is no thread to join.
  clusterWait_.request_stop();
  if (clusterWait_.joinable()) clusterWait_.join();
  // Comes after the join, when the informer has either been started or will not be any more.
  informerStop_.request_stop();
  // Whatever store call still runs is cancelled; the database closes only
  // once none runs, never under one.
  storeCalls_->Cancel();
  if (!storeCalls_->WaitIdle(kStoreCallsShutdownWait)) {
    log::Error("store calls still running at shutdown: the database is left open");
  } else if (auto r = auditService->Close(); !r) {
    log::Error("close db connection error", "error", r.error());
  }
  if (traceShutdown) traceShutdown();
}

// Only closes the multiplexer, so that no new connection reaches members about to be destroyed.
// The orderly drain and the closing of the database are left to Shutdown.
AuditServer::~AuditServer() {
  if (connMux) connMux->Close();
}

}  // namespace orvane::auditserver
