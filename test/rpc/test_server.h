// The whole frame on one loopback port, for the end-to-end tests and the
// benchmark: the port multiplexer, the HTTP server with its router (failure
// guard, /healthz, the gateway under /apis/), the gRPC server with its
// interceptor chain, and the test services (Things in process, LoopThings
// through the loopback connection).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/gateway/mux.h"
#include "pkg/http/server.h"
#include "pkg/rpc/direct_grpc.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/http_router.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/port_mux.h"

namespace orvane::rpctest {

struct TestServerOptions {
  std::chrono::milliseconds sniff_timeout{10000};
  // Direct gRPC callers need "authorization: Bearer let-me-in".
  bool authorize_direct_calls = true;
  size_t grpc_worker_threads = 32;
  // Things.GetThing (which only computes) runs on gRPC's callback thread
  // rather than as a method that may block (on gRPC's synchronous threads).
  bool get_thing_non_blocking = true;
  // LoopThings over a TCP connection to the server's port rather than the
  // server's in-process call path (the API server's way).
  bool loopback_over_tcp = false;
  // The HTTP server's loop threads (0: its default).
  size_t http_loop_threads = 0;
  // gRPC connections are served by the HTTP server's own HTTP/2 layer, as
  // the servers serve them; the direct server's bounds (default ones when
  // empty).
  rpc::DirectGrpcOptions direct;
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();

  Result<void> Start();
  uint16_t port() const { return mux_.port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string url(std::string_view path) const { return "http://" + address() + std::string(path); }
  // Times the permission function was asked.
  int permission_checks() const { return checks_.load(); }
  // The direct gRPC server (null before Start()).
  const rpc::DirectGrpc* direct() const { return direct_.get(); }
  size_t http_connections() const { return http_ ? http_->ActiveConnections() : 0; }

 private:
  TestServerOptions options_;
  std::shared_ptr<rpc::MethodTable> methods_;
  std::unique_ptr<rpc::GrpcServer> grpc_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<rpc::DirectGrpc> direct_;
  rpc::Router router_;
  std::unique_ptr<gateway::ServeMux> gateway_;
  rpc::PortMux mux_;
  std::atomic<int> checks_{0};
};

}  // namespace orvane::rpctest
