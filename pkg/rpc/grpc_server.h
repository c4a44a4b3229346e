// The gRPC server over a method table. The table's methods known at Start()
// are registered with gRPC by name as raw (undecoded) unary methods:
//  - those that may block (most: a store, the identity server) on gRPC's
//    synchronous server, where the thread that takes a call from gRPC runs
//    its handler itself and gRPC adds threads while all are busy; at most
//    worker_threads handlers run at once, later calls wait their turn (see
//    grpc_sync_methods.h for the bounds), and a watcher carries a call's
//    end (cancellation, deadline, shutdown) to its handler's Context;
//  - those marked non-blocking on gRPC's callback server, answered on the
//    callback thread that received the request.
// Any other name (unknown ones, methods added after Start()) goes to a
// generic callback service, which answers unknown ones and hands handlers
// that may block to a worker pool. Requests are decoded with the method's
// message prototypes, run through the unary interceptor chain and answered
// with the handler's response, header metadata and status. The servers
// give it no socket: the port's connections are served by the HTTP
// server's own HTTP/2 layer (direct_grpc.h), whose calls, like the
// gateway's, come in through CallInProcess and take the same path after
// decoding. Only tests give it an address to listen on (listen_address).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/rpc/method_table.h"

namespace grpc {
class Server;
}

namespace orvane::rpc {

// 100 MiB: the largest message accepted or sent, by default.
inline constexpr int kMaxMessageBytes = 104857600;

// A call's own receive limit, from its method and the values of its
// "authorization" entries (none, one, or several as the client sent them),
// judged on the call's headers before its message is taken; above
// max_receive_message_bytes counts as that.
using ReceiveLimitFn =
    std::function<size_t(std::string_view full_method, const std::vector<std::string_view>& authorization)>;

struct GrpcServerOptions {
  int max_receive_message_bytes = kMaxMessageBytes;
  int max_send_message_bytes = kMaxMessageBytes;
  // Checked on the received message before it is copied, parsed or given
  // to a handler: a larger one is refused with ResourceExhausted and dropped
  // at once. Empty: max_receive_message_bytes for every call.
  ReceiveLimitFn receive_limit;
  // HTTP/2 streams a client may have open at once on one connection (0:
  // gRPC's own default, unbounded).
  int max_concurrent_streams = 100;
  // A connection with no call for this long is closed by the server (0:
  // never).
  std::chrono::milliseconds max_connection_idle{std::chrono::minutes(5)};
  // Outermost first.
  std::vector<UnaryInterceptor> interceptors;
  // Handlers of methods not marked non-blocking (Method::non_blocking) that
  // run at once, each on a thread of its own (the direct server's pool, or
  // gRPC's for listen_address); a call beyond them waits for one to end. 0 runs every handler on gRPC's own callback threads (fine
  // only when none blocks). Handlers of non-blocking methods always run on
  // the callback thread that received the request.
  size_t worker_threads = 32;
  // A listening address for tests ("127.0.0.1:0"), served by gRPC's own
  // server, which is built only for it; empty (the servers' way): none,
  // and no thread of gRPC's runs.
  std::string listen_address;
};

// The metadata key of the loopback marker; the value is a per-process secret.
inline constexpr char kLoopbackMarkerKey[] = "x-orvane-gateway-loopback";

struct InProcessCall {
  std::string_view full_method;  // "/pkg.Service/Method"
  const Message* request = nullptr;
  // As a client sends it, the loopback marker included.
  Metadata metadata;
  std::string peer;
  // Deadline and cancellation of the call.
  Context ctx = Context::Background();
};

struct InProcessOutcome {
  Result<MessagePtr> response = MessagePtr();
  Metadata header;
  Metadata trailer;
};

class GrpcServer {
 public:
  GrpcServer(std::shared_ptr<const MethodTable> methods, GrpcServerOptions options);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  Result<void> Start();
  // The port of listen_address once started (0 without one).
  int port() const;
  // The secret the gateway's loopback calls carry under kLoopbackMarkerKey;
  // a call with it counts as made by the gateway (see ServerCall::from_gateway).
  const std::string& loopback_marker() const;
  const GrpcServerOptions& options() const;
  // One call made in this process (the gateway's loopback routes): what a
  // call from the network meets (the marker rule, the metadata rules, the
  // interceptor chain, the message size limits, errors reduced to the code
  // and message a client receives), run on the calling thread, without a
  // socket, a copy of the messages or a hop to a worker thread. Unavailable
  // before Start() and after Shutdown(); Shutdown() waits for running ones.
  InProcessOutcome CallInProcess(InProcessCall call);
  // Refuses new calls and waits for running ones (at most `grace`, then cancels them).
  void Shutdown(std::chrono::milliseconds grace);
  // gRPC's own server (null without listen_address).
  grpc::Server* server();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::rpc
