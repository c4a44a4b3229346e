#include "pkg/rpc/grpc_sync_methods.h"

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>

#include <algorithm>
#include <climits>

#include "pkg/rpc/grpc_server_impl.h"

namespace orvane::rpc {
namespace {

// How soon a call's end reaches its handler's Context at the latest.
constexpr std::chrono::milliseconds kCancelCheckPeriod{20};

// gRPC threads beyond the handler slots: calls waiting for a slot, and
// calls whose handler has returned while gRPC sends their answer (a thread
// each until the send completes). At the bound gRPC answers
// ResourceExhausted itself. Streams reset before their message are let go
// at once (and their connection closed once they come too fast), so they
// no longer pile up here; what waits is calls with a message, at most
// max_concurrent_streams per connection. The bound keeps the process's
// threads within a fixed number whatever clients send.
constexpr size_t kMaxWaitingCalls = 128;

// gRPC's threads waiting for a call on its completion queue: at least one
// (gRPC starts another as soon as the last one takes a call), and up to one
// per handler slot (a thread that ends its call and finds that many waiting
// ends itself: thread starts are costly, so keep enough for a burst).
constexpr int kMinPollers = 1;

// A held slot, given back however the handler ends.
class SlotHold {
 public:
  explicit SlotHold(HandlerSlots& slots) : slots_(slots), waited_(slots.Acquire()) {}
  ~SlotHold() { slots_.Release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  bool waited() const { return waited_; }

 private:
  HandlerSlots& slots_;
  bool waited_;
};

}  // namespace

bool HandlerSlots::Acquire() {
  std::unique_lock lock(mu_);
  if (free_ > 0) {
    --free_;
    return false;
  }
  ++waiting_;
  cv_.wait(lock, [this] { return free_ > 0; });
  --waiting_;
  --free_;
  return true;
}

void HandlerSlots::Release() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ++free_;
    wake = waiting_ > 0;
  }
  if (wake) cv_.notify_one();
}

// The methods as one service of raw synchronous unary methods, registered
// with gRPC by their full names.
class SyncMethods::Service : public grpc::Service {
 public:
  Service(SyncMethods* owner, const MethodTable& methods) {
    for (const Method* method : methods.All()) {
      if (method->non_blocking) continue;
      using Handler = grpc::internal::RpcMethodHandler<SyncMethods, grpc::ByteBuffer, grpc::ByteBuffer>;
      AddMethod(new grpc::internal::RpcServiceMethod(
          method->full_name.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
          new Handler(
              [method](SyncMethods* self, grpc::ServerContext* ctx, const grpc::ByteBuffer* request,
                       grpc::ByteBuffer* response) { return self->Serve(*method, ctx, *request, response); },
              owner)));
      ++count_;
    }
  }

  size_t size() const { return count_; }

 private:
  size_t count_ = 0;
};

SyncMethods::SyncMethods(const GrpcServer::Impl& impl, const MethodTable& methods, size_t handler_threads)
    : impl_(impl),
      handler_threads_(std::max<size_t>(handler_threads, 1)),
      slots_(handler_threads_),
      watcher_(kCancelCheckPeriod),
      service_(std::make_unique<Service>(this, methods)) {}

SyncMethods::~SyncMethods() = default;

size_t SyncMethods::size() const { return service_->size(); }

void SyncMethods::AddTo(grpc::ServerBuilder& builder) {
  // Running handlers, those waiting for a slot, and a poller or two.
  const size_t threads = std::min<size_t>(handler_threads_ + kMaxWaitingCalls + 2, INT_MAX);
  grpc::ResourceQuota quota("orvane-grpc-sync-methods");
  quota.SetMaxThreads(static_cast<int>(threads));
  builder.SetResourceQuota(quota);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, kMinPollers);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
                              static_cast<int>(std::min<size_t>(handler_threads_, INT_MAX)));
  builder.RegisterService(service_.get());
}

grpc::Status SyncMethods::Serve(const Method& method, grpc::ServerContext* ctx, const grpc::ByteBuffer& request,
                                grpc::ByteBuffer* response) {
  try {
    // Checked before anything else is done with the message; it goes as
    // soon as this returns.
    if (const size_t limit = call_path::ReceiveLimit(impl_, *ctx, method.full_name); request.Length() > limit) {
      return call_path::TooLargeReceived(request.Length(), limit);
    }
    // A stream reset (or ended) before its message came: nobody waits for
    // an answer, so it is let go before taking a slot.
    if (!request.Valid()) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "grpc: no request message");
    }
    SlotHold slot(slots_);
    // A call that waited for its turn may have ended meanwhile. Only those
    // are asked: asking gRPC costs a poll of the call's queue, a fifth of
    // what the whole call costs otherwise (a call that ends under a running
    // handler reaches its Context through the watcher).
    if (slot.waited() && ctx->IsCancelled()) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
    }
    auto [base, cancel] = Context::Background().WithCancel();
    CancelWatcher::Running running(watcher_, *ctx, std::move(cancel));
    return call_path::Answer(impl_, method, method.full_name, *ctx, request, base, response);
  } catch (...) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: the call failed");
  }
}

}  // namespace orvane::rpc
