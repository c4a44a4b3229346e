// The audit server: the only writer of the audit database. One TCP port
// serves HTTP/1 (GET /healthz, the Kubernetes-audit intake and the REST form
// of the platform batch) and gRPC (the platform batch), split by a
// connection multiplexer. Two cron jobs delete old rows; a background task
// waits for the container-management module's Cluster kind and then starts
// the informer that names the clusters of Kubernetes events.
//
//   auto server = NewAuditServer(conf);   // ends the process on failure
//   auto errors = server->Run();
//   ... wait for errors->Receive or a signal ...
//   server->Shutdown();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "internal/apiserver/error_channel.h"
#include "internal/auditserver/intake_store.h"
#include "internal/auditserver/tracked_store.h"
#include "internal/domain/cluster_cache.h"
#include "internal/infra/db/db.h"
#include "internal/auditserver/receive_audit_handler.h"
#include "internal/infra/trace/trace.h"
#include "pkg/cron/cron.h"

namespace orvane::config {
struct AuditConfig;
}
namespace orvane::http {
class Server;
}
namespace orvane::rpc {
class DirectGrpc;
class GrpcServer;
class PortMux;
}  // namespace orvane::rpc
namespace orvane::lodmir::client {
class Clientset;
namespace informers {
class SharedInformerFactory;
}
}  // namespace orvane::lodmir::client

namespace orvane::auditserver {

inline constexpr std::chrono::seconds kHTTPShutdownGrace{5};
inline constexpr std::chrono::seconds kGRPCShutdownGrace{5};
// How long a shutdown waits for the store calls it cancelled to return
// before it closes the database; calls still running then leave it open.
inline constexpr std::chrono::seconds kStoreCallsShutdownWait{10};
// The largest platform batch a gRPC call may carry.
inline constexpr int kMaxBatchMessageBytes = 4 * 1024 * 1024;

// What the command, tests and the benchmark set besides the configuration.
struct AuditServerOptions {
  // Makes the store over the opened audit database and the cluster cache
  // (the command passes NewDbIntakeStore).
  std::function<std::shared_ptr<IntakeStore>(db::DBPtr, std::shared_ptr<domain::ClusterMemRepository>)> make_store;
  // Or a ready store, used instead (the cluster names then come from it too).
  std::shared_ptr<IntakeStore> store;
  // How long the cluster wait pauses between listings.
  std::chrono::milliseconds cluster_retry{std::chrono::seconds(60)};
  // How long one Kubernetes-audit request may be read for; 0: the
  // intake's own bound (KubeIntakeLimits::max_work).
  std::chrono::nanoseconds kube_max_work{0};
};

class AuditServer {
 public:
  ~AuditServer();

  // Starts the cluster wait, the serving tasks and the cron scheduler; the
  // first serving failure arrives on the returned channel.
  // `onServing` runs just before the server says it is listening (see
  // APIServer::Run).
  std::shared_ptr<apiserver::ErrorChannel> Run(const std::function<void()>& onServing = {});
  // Stops the intakes (listener, HTTP, gRPC), then the cron jobs and the
  // cluster wait, and only then closes the database. Store calls still
  // running when the intakes' grace is over are cancelled, and the database
  // closes only once every store call returned (waiting at most
  // kStoreCallsShutdownWait). Only logs; idempotent.
  void Shutdown();

  uint16_t port() const;

 private:
  friend std::unique_ptr<AuditServer> NewAuditServer(const config::AuditConfig& conf, AuditServerOptions options);
  AuditServer() = default;
  void serveFailed(const char* message, const Error& err);
  void runClusterInformerSync(std::stop_token stop);

  bool debug = false;
  std::string fixturePath;
  int64_t port_ = 0;
  std::string host_;
  std::shared_ptr<IntakeStore> auditService;  // storeCalls_, which every part of the server uses
  std::shared_ptr<TrackedIntakeStore> storeCalls_;
  std::shared_ptr<lodmir::client::Clientset> lodmirClient;
  std::shared_ptr<lodmir::client::informers::SharedInformerFactory> lodmirInformerFactory;
  std::chrono::milliseconds clusterRetry_{std::chrono::seconds(60)};
  std::unique_ptr<rpc::Router> engine;
  std::unique_ptr<gateway::ServeMux> gatewayMux;
  std::shared_ptr<rpc::MethodTable> methods;
  std::unique_ptr<rpc::GrpcServer> grpcServer;
  // Serves the port's gRPC connections on the HTTP server's loop threads
  // into grpcServer's in-process call chain.
  std::unique_ptr<rpc::DirectGrpc> directGrpc;
  std::unique_ptr<http::Server> httpServer;
  std::unique_ptr<ReceiveAuditHandler> handler;
  cron::Scheduler Corn;
  trace::ShutdownFunc traceShutdown;
  std::shared_ptr<apiserver::ErrorChannel> errors_;
  std::stop_source informerStop_;
  // The life of the background work (clean-up runs, the cluster listing):
  // cancelled first at shutdown so that none of it holds the shutdown up.
  Context lifetime_ = Context::Background();
  Context::CancelFunc endLifetime_;
  std::jthread clusterWait_;
  bool shut_down_ = false;
  std::unique_ptr<rpc::PortMux> connMux;  // last: destroyed first
};

// Builds everything and registers it; nothing serves yet. Ends the process
// (fatal log) without an `auditServer` section, without an intake token,
// when the database, the Kubernetes clients or the port cannot be set up, or
// when a cron specification does not parse.
std::unique_ptr<AuditServer> NewAuditServer(const config::AuditConfig& conf, AuditServerOptions options = {});

}  // namespace orvane::auditserver
