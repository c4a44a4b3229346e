// The table's methods that may block, served through gRPC's synchronous
// server: registered by name as raw (undecoded) synchronous unary methods,
// so the thread that takes a call from gRPC's completion queue runs its
// handler itself, without a hand-off to another thread, and gRPC's thread
// manager starts another polling thread while those it has are busy.
//
// Bounds: at most `handler_threads` handlers run at once; a call beyond
// that waits on its gRPC thread for a running one to end. gRPC's threads
// are bounded (a resource quota) at that plus 128 and a poller or two: a
// call arriving when every one of them is taken is refused by gRPC with
// ResourceExhausted "Server Threadpool Exhausted". A gRPC thread is held per
// call from its arrival until its answer has gone out; a call whose stream
// was reset before its message is answered at once, without a slot.
//
// Cancellation: a synchronous handler gets no callback on its call's end,
// so running calls are listed with a CancelWatcher, which cancels their
// Context once gRPC reports the call cancelled.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "pkg/rpc/cancel_watcher.h"
#include "pkg/rpc/grpc_server.h"

namespace grpc {
class Service;
class ServerBuilder;
class ServerContext;
class ByteBuffer;
class Status;
}  // namespace grpc

namespace orvane::rpc {

// At most a given number of holders at once; the others wait their turn.
class HandlerSlots {
 public:
  explicit HandlerSlots(size_t slots) : free_(slots) {}
  // Returns whether it had to wait.
  bool Acquire();
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
  size_t waiting_ = 0;
};

class SyncMethods {
 public:
  // Every method of `methods` not marked non-blocking; `impl` answers them.
  SyncMethods(const GrpcServer::Impl& impl, const MethodTable& methods, size_t handler_threads);
  ~SyncMethods();
  SyncMethods(const SyncMethods&) = delete;
  SyncMethods& operator=(const SyncMethods&) = delete;

  // Methods registered; none: nothing to add to a server.
  size_t size() const;
  // Registers the methods and sets gRPC's synchronous threads and their bound.
  void AddTo(grpc::ServerBuilder& builder);

 private:
  class Service;
  grpc::Status Serve(const Method& method, grpc::ServerContext* ctx, const grpc::ByteBuffer& request,
                     grpc::ByteBuffer* response);

  const GrpcServer::Impl& impl_;
  const size_t handler_threads_;
  HandlerSlots slots_;
  CancelWatcher watcher_;
  std::unique_ptr<Service> service_;
};

}  // namespace orvane::rpc
