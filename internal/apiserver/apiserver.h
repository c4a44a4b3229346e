// The API server: the REST API and the same methods as gRPC services on one
// TCP port. A connection multiplexer splits the port: HTTP/2 goes to the
// gRPC server, HTTP/1 to the router (failure guard, authorization,
// client-address step), which hands /healthz to itself and the three API
// prefixes to the REST-to-gRPC gateway.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "internal/apiserver/error_channel.h"
#include "internal/infra/trace/trace.h"

// The server's parts are only held here: the command that runs the server
// compiles none of their headers.
namespace orvane::config {
struct Config;
}  // namespace orvane::config
namespace orvane::service {
struct Services;
}  // namespace orvane::service
namespace orvane::http {
class Server;
}  // namespace orvane::http
namespace orvane::gateway {
class ServeMux;
}  // namespace orvane::gateway
namespace orvane::rpc {
class DirectGrpc;
class GrpcServer;
class MethodTable;
class PortMux;
class Router;
}  // namespace orvane::rpc

namespace orvane::apiserver {

class IHandler;
class Readiness;

// How long Shutdown waits for running HTTP requests, and for running gRPC
// calls before they are cancelled.
inline constexpr std::chrono::seconds kHTTPShutdownGrace{5};
inline constexpr std::chrono::seconds kGRPCShutdownGrace{10};

class APIServer {
 public:
  ~APIServer();

  // Starts the informers (waiting for their caches) and the serving tasks;
  // the first serving failure arrives on the returned channel. `onServing`
  // runs just before the server says it is listening: from then on a stop
  // signal must be handled as a shutdown (the command arms its signal
  // watcher there), since whoever waits for that line may send one at once.
  std::shared_ptr<ErrorChannel> Run(const std::function<void()>& onServing = {});
  // Stops serving and releases everything, in order; only logs.
  void Shutdown();

  uint16_t port() const;

 private:
  friend std::unique_ptr<APIServer> NewAPIServer(const config::Config& conf);
  APIServer();
  void registerRoutersAndGRPCHandlers();
  // A serving task ended with `err`: the command hears of it on the channel.
  void serveFailed(const char* message, const Error& err);

  bool debug = false;
  std::unique_ptr<rpc::PortMux> connectionMux;
  std::unique_ptr<http::Server> httpServer;
  std::unique_ptr<rpc::Router> engine;
  std::unique_ptr<gateway::ServeMux> gatewayMux;
  std::unique_ptr<rpc::GrpcServer> grpcServer;
  // Serves the port's gRPC connections on the HTTP server's loop threads
  // into grpcServer's in-process call chain.
  std::unique_ptr<rpc::DirectGrpc> directGrpc;
  std::shared_ptr<rpc::MethodTable> methods;
  int64_t port_ = 0;
  std::string fixturePath;
  std::shared_ptr<service::Services> services;
  std::vector<std::shared_ptr<IHandler>> handlers;
  trace::ShutdownFunc traceShutdown;  // empty unless tracing was set up
  // The audit client (null unless auditEnabled): the login handler writes
  // its sign-in and sign-out records through it.
  std::shared_ptr<auditsdk::v1alpha1::types::AuditInterface> auditClient;
  std::shared_ptr<ErrorChannel> errors_;  // made by Run
  // Nothing but the probes is answered until the authorization snapshots
  // are built (Run starts the watch once the informers have synced).
  std::shared_ptr<Readiness> readiness_;
  bool shut_down_ = false;
};

// Assembles the server, or ends the process: without an `apiServer` section
// ("apiserver config is nil"), or when the services, the signing key or the
// listener cannot be set up (fatal log).
std::unique_ptr<APIServer> NewAPIServer(const config::Config& conf);

}  // namespace orvane::apiserver
