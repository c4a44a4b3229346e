// The inside of GrpcServer, shared by its files: the server's state and the
// steps of answering one call from the network, whichever of gRPC's server
// machineries (callback or synchronous) received it. Not for use outside
// pkg/rpc.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/in_process_gate.h"

namespace orvane::rpc {

class WorkerPool;
class SyncMethods;

struct GrpcServer::Impl : grpc::CallbackGenericService {
  std::shared_ptr<const MethodTable> methods;
  GrpcServerOptions options;
  std::string marker;
  // Runs the handlers that may block of calls the generic service received
  // (methods added after Start()); started on the first such call.
  std::mutex pool_mu;
  std::unique_ptr<WorkerPool> pool;
  // Where cancellations of calls on the callback path reach their contexts.
  std::unique_ptr<WorkerPool> cancel_pool;
  // The table's methods that may block, known at Start().
  std::unique_ptr<SyncMethods> sync_methods;
  std::unique_ptr<grpc::Server> server;  // only for listen_address
  bool started = false;
  int port = 0;
  // In-process calls pass it while they run; Shutdown() closes it, so it
  // never returns under a running one.
  InProcessGate in_process;

  class TableService;
  std::unique_ptr<TableService> table_service;

  Impl();
  ~Impl() override;

  WorkerPool& LatePool();

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
};

namespace call_path {


// The receive limit of one call (see GrpcServerOptions::receive_limit).
size_t ReceiveLimit(const GrpcServer::Impl& impl, const grpc::ServerContextBase& ctx, std::string_view name);

// The answer to a message above its call's receive limit.
grpc::Status TooLargeReceived(size_t size, size_t limit);

// One call from the network after its message arrived: decoded, run
// through the interceptor chain, its metadata set on `ctx` and, when OK,
// its response in `response`. Deadline and cancellation come from `base`.
// Nothing escapes to the thread running it, whatever fails on the way.
grpc::Status Answer(const GrpcServer::Impl& impl, const Method& method, std::string_view name,
                    grpc::ServerContextBase& ctx, const grpc::ByteBuffer& request, const Context& base,
                    grpc::ByteBuffer* response);

}  // namespace call_path
}  // namespace orvane::rpc
