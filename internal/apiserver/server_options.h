// What every API handler gets when it registers: the router, the gateway,
// the gRPC server with its method table, and the loopback endpoint.
#pragma once

#include <memory>
#include <string>

#include "pkg/gateway/invoker.h"
#include "pkg/gateway/mux.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/http_router.h"
#include "pkg/rpc/method_table.h"

namespace orvane::apiserver {

struct ServerOptions {
  rpc::Router* Router = nullptr;
  gateway::ServeMux* GatewayMux = nullptr;
  rpc::GrpcServer* GRPCServer = nullptr;
  // The table the gRPC server dispatches from: a handler adds its methods
  // here, then registers its REST routes in process (over this table) or
  // through the loopback endpoint.
  std::shared_ptr<rpc::MethodTable> Methods;
  // ":%d" of the server's own port: an address without a host, the local host.
  std::string GRPCAddr;
  // The loopback connection's options: plain text, 100 MiB messages both
  // ways, and the server's loopback marker.
  gateway::LoopbackOptions GRPCDialOpt;
};

// An API handler: registers its gRPC service(s) and REST routes. A failure
// is logged as "register handler error: %s" and start-up goes on.
class IHandler {
 public:
  virtual ~IHandler() = default;
  virtual Result<void> RegisterToServer(const ServerOptions& opts) = 0;
};

}  // namespace orvane::apiserver
