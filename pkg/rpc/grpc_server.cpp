#include "pkg/rpc/grpc_server.h"

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "pkg/base/gofmt.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/grpc_server_impl.h"
#include "pkg/rpc/grpc_sync_methods.h"
#include "pkg/rpc/worker_pool.h"

namespace orvane::rpc {
namespace {

std::string RandomMarker() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Keys gRPC itself puts on a call; stripped from gateway calls so that a
// handler sees the same metadata in process and through the loopback.
bool IsTransportKey(std::string_view k) {
  return k == "user-agent" || k == "content-type" || k == "te" || k.starts_with(":") || k.starts_with("grpc-");
}

bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool PrintableAscii(std::string_view v) {
  for (char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

grpc::Status ToGrpcStatus(const Status& s) {
  return grpc::Status(static_cast<grpc::StatusCode>(static_cast<int>(s.code)), s.message);
}

}  // namespace

WorkerPool& GrpcServer::Impl::LatePool() {
  std::lock_guard lock(pool_mu);
  if (!pool) pool = std::make_unique<WorkerPool>(options.worker_threads);
  return *pool;
}

namespace {

std::string UnknownMethodText(const MethodTable& methods, std::string_view name) {
  // "/pkg.Service/Method"
  auto slash = name.rfind('/');
  std::string_view service = slash == std::string_view::npos || slash == 0 ? name : name.substr(1, slash - 1);
  std::string_view method = slash == std::string_view::npos ? "" : name.substr(slash + 1);
  if (!methods.HasService(service)) return gofmt::Sprintf("unknown service %s", service);
  return gofmt::Sprintf("unknown method %s for service %s", method, service);
}

Status TooLarge(size_t size, int max) {
  return Status{Code::kResourceExhausted, gofmt::Sprintf("grpc: trying to send message larger than max (%d vs. %d)", size, max)};
}

// The incoming metadata of one call, and whether it carries this server's
// loopback marker. The marker itself is never passed on; a call that
// carries it (the gateway's) has the transport keys left out too.
struct Incoming {
  Metadata md;
  bool from_gateway = false;
};

Incoming ReadIncoming(Metadata md, const std::string& marker) {
  bool from_gateway = false;
  for (const std::string& value : md.Get(kLoopbackMarkerKey)) from_gateway = ConstantTimeEqual(value, marker);
  md.Erase(kLoopbackMarkerKey);
  if (from_gateway) md.EraseKeysIf(IsTransportKey);
  return {std::move(md), from_gateway};
}

// Response metadata a gRPC client would receive: valid keys, printable
// values (any bytes under "-bin" keys).
Metadata Sendable(const Metadata& md) {
  Metadata out;
  for (const auto& [k, vs] : md.map()) {
    if (!ValidKey(k)) continue;
    for (const auto& v : vs) {
      if (k.ends_with("-bin") || PrintableAscii(v)) out.Append(k, v);
    }
  }
  return out;
}

struct ChainOutcome {
  // Always set by RunChain; the empty pointer only saves building an error
  // that every call would throw away.
  Result<MessagePtr> result = MessagePtr();
  Metadata header;
  Metadata trailer;
};

// The server side of one call after decoding, the same for calls from the
// network and calls in process: the interceptor chain and the handler, with
// a failure escaping them answered as Internal.
ChainOutcome RunChain(const GrpcServer::Impl& impl, const Method& method, std::string_view name, std::string peer,
                      Incoming incoming, Context ctx, const Message& req) {
  auto call = std::make_shared<ServerCall>(std::string(name), std::move(peer), incoming.from_gateway);
  ctx = WithServerCall(ctx, call, std::move(incoming.md));
  UnaryServerInfo info{name, incoming.from_gateway};
  ChainOutcome out;
  try {
    out.result = InvokeChain(impl.options.interceptors, ctx, req, info, method.handler);
  } catch (const std::exception& e) {
    out.result = Fail(StatusError(Code::kInternal, e.what()));
  } catch (...) {
    out.result = Fail(StatusError(Code::kInternal, "unknown failure"));
  }
  out.header = Sendable(call->header());
  out.trailer = Sendable(call->trailer());
  return out;
}

}  // namespace

namespace call_path {

size_t ReceiveLimit(const GrpcServer::Impl& impl, const grpc::ServerContextBase& ctx, std::string_view name) {
  const auto max = static_cast<size_t>(impl.options.max_receive_message_bytes);
  if (!impl.options.receive_limit) return max;
  const auto& md = ctx.client_metadata();
  std::vector<std::string_view> authorization;
  for (auto [it, end] = md.equal_range("authorization"); it != end; ++it) {
    authorization.emplace_back(it->second.data(), it->second.size());
  }
  try {
    return std::min(max, impl.options.receive_limit(name, authorization));
  } catch (...) {
    return 0;
  }
}

grpc::Status TooLargeReceived(size_t size, size_t limit) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      gofmt::Sprintf("grpc: received message larger than max (%d vs. %d)", size, limit));
}

namespace {

grpc::Status AnswerUnguarded(const GrpcServer::Impl& impl, const Method& method, std::string_view name,
                             grpc::ServerContextBase& ctx, const grpc::ByteBuffer& request, const Context& base,
                             grpc::ByteBuffer* response) {
  MessagePtr req(method.request_prototype->New());
  grpc::ByteBuffer bytes(request);  // shares the slices; parsing consumes the copy
  if (!grpc::SerializationTraits<Message>::Deserialize(&bytes, req.get()).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data");
  }

  Metadata md;
  for (const auto& [k, v] : ctx.client_metadata()) md.Append({k.data(), k.size()}, std::string(v.data(), v.size()));

  Context call_ctx = base;
  auto deadline = ctx.deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    call_ctx = call_ctx.WithDeadline(Context::Clock::now() + (deadline - std::chrono::system_clock::now()));
  }
  ChainOutcome outcome =
      RunChain(impl, method, name, ctx.peer(), ReadIncoming(std::move(md), impl.marker), call_ctx, *req);
  for (const auto& [k, vs] : outcome.header.map()) {
    for (const auto& v : vs) ctx.AddInitialMetadata(k, v);
  }
  for (const auto& [k, vs] : outcome.trailer.map()) {
    for (const auto& v : vs) ctx.AddTrailingMetadata(k, v);
  }
  Result<MessagePtr>& result = outcome.result;
  if (!result) return ToGrpcStatus(FromError(result.error()));
  if (!*result) return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: handler returned no response");
  if (size_t size = (*result)->ByteSizeLong(); size > static_cast<size_t>(impl.options.max_send_message_bytes)) {
    return ToGrpcStatus(TooLarge(size, impl.options.max_send_message_bytes));
  }
  bool own = false;
  if (!grpc::SerializationTraits<Message>::Serialize(**result, response, &own).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error while marshaling response");
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status Answer(const GrpcServer::Impl& impl, const Method& method, std::string_view name,
                    grpc::ServerContextBase& ctx, const grpc::ByteBuffer& request, const Context& base,
                    grpc::ByteBuffer* response) {
  try {
    return AnswerUnguarded(impl, method, name, ctx, request, base, response);
  } catch (...) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: the call failed");
  }
}

}  // namespace call_path

namespace {

using call_path::ReceiveLimit;
using call_path::TooLargeReceived;

// A call of a non-blocking method, answered on the receiving thread before
// it returns, with gRPC's own reactor as a generated service uses it: that
// one's end is run right there too, where a reactor of ours would have it
// run on gRPC's executor thread (a second hand-off per call). Its handler
// never waits, so it has no use for cancellation: the context carries only
// the deadline.
grpc::ServerUnaryReactor* AnswerHere(const GrpcServer::Impl& impl, const Method& method,
                                     grpc::CallbackServerContext* ctx, const grpc::ByteBuffer& request,
                                     grpc::ByteBuffer* response) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  if (!request.Valid()) {
    reactor->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "grpc: no request message"));
    return reactor;
  }
  if (const size_t limit = ReceiveLimit(impl, *ctx, method.full_name); request.Length() > limit) {
    reactor->Finish(TooLargeReceived(request.Length(), limit));
    return reactor;
  }
  reactor->Finish(call_path::Answer(impl, method, method.full_name, *ctx, request, Context::Background(), response));
  return reactor;
}

// A call of any other name: methods added to the table after Start() and
// unknown ones, through gRPC's generic service (which reads the message
// with a callback of its own, after the call started). A handler that may
// block goes to the worker pool: gRPC's callback threads are few and also
// read and write every connection's frames.
class GenericReactor : public grpc::ServerGenericBidiReactor {
 public:
  GenericReactor(GrpcServer::Impl* impl, grpc::GenericCallbackServerContext* ctx) : impl_(impl), ctx_(ctx) {
    auto [c, cancel] = Context::Background().WithCancel();
    base_ = c;
    cancel_ = cancel;
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: no request message"));
      return;
    }
    if (const size_t limit = ReceiveLimit(*impl_, *ctx_, ctx_->method()); request_.Length() > limit) {
      const size_t size = request_.Length();
      request_.Clear();  // the memory goes now, not when the call ends
      Finish(TooLargeReceived(size, limit));
      return;
    }
    const Method* method = impl_->methods->Find(ctx_->method());
    if (method == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, UnknownMethodText(*impl_->methods, ctx_->method())));
      return;
    }
    if (impl_->options.worker_threads > 0 && !method->non_blocking) {
      impl_->LatePool().Submit([this, method] { Answer(*method); });
    } else {
      Answer(*method);
    }
  }

  // Cancelling the context may wait (a store cancels its running statement
  // over a connection of its own), so it runs on the cancel threads, never
  // on gRPC's.
  void OnCancel() override {
    impl_->cancel_pool->Submit(cancel_);
  }
  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

 private:
  void Answer(const Method& method) {
    grpc::Status st = call_path::Answer(*impl_, method, ctx_->method(), *ctx_, request_, base_, &response_);
    if (st.ok()) StartWriteAndFinish(&response_, grpc::WriteOptions(), st);
    else Finish(st);
  }

  GrpcServer::Impl* impl_;
  grpc::GenericCallbackServerContext* ctx_;
  Context base_ = Context::Background();
  Context::CancelFunc cancel_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

}  // namespace

grpc::ServerGenericBidiReactor* GrpcServer::Impl::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new GenericReactor(this, ctx);
}

// The table's non-blocking methods as one service of raw (undecoded) unary
// callback methods, registered with gRPC by their full names.
class GrpcServer::Impl::TableService : public grpc::Service {
 public:
  TableService(Impl* impl, const MethodTable& methods) {
    for (const Method* method : methods.All()) {
      if (!method->non_blocking) continue;
      AddMethod(new grpc::internal::RpcServiceMethod(method->full_name.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
                                                     nullptr));
      MarkMethodRawCallback(static_cast<int>(count_++),
                            new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                [impl, method](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                               grpc::ByteBuffer* response) -> grpc::ServerUnaryReactor* {
                                  return AnswerHere(*impl, *method, ctx, *request, response);
                                }));
    }
  }

  size_t size() const { return count_; }

 private:
  size_t count_ = 0;
};

// Here, where TableService is complete (its owner's destructor deletes it).
GrpcServer::Impl::Impl() : marker(RandomMarker()) {}
GrpcServer::Impl::~Impl() = default;

GrpcServer::GrpcServer(std::shared_ptr<const MethodTable> methods, GrpcServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->methods = std::move(methods);
  impl_->options = std::move(options);
}

GrpcServer::~GrpcServer() { Shutdown(std::chrono::milliseconds(0)); }

Result<void> GrpcServer::Start() {
  if (impl_->started) return Fail("grpc server already started");
  impl_->started = true;
  impl_->cancel_pool = std::make_unique<WorkerPool>(2);
  // Without an address to listen on, only calls made in this process (the
  // direct gRPC connections' and the gateway's) come: gRPC's own server,
  // its threads and its pollers are not needed.
  if (impl_->options.listen_address.empty()) {
    impl_->in_process.Open();
    return Ok();
  }
  // The abseil that gRPC runs on here is built with its debugging checks:
  // every absl::Mutex that gRPC takes (several a call) is also entered in a
  // process-wide graph of lock order, under a lock of its own, to abort the
  // process on a cycle. That costs a serving process several percent of a
  // call's CPU and can only end it; the order of gRPC's own locks is not
  // ours to check.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(impl_->options.max_receive_message_bytes);
  builder.SetMaxSendMessageSize(impl_->options.max_send_message_bytes);
  if (impl_->options.max_concurrent_streams > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, impl_->options.max_concurrent_streams);
  }
  if (impl_->options.max_connection_idle.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                               static_cast<int>(impl_->options.max_connection_idle.count()));
  }
  builder.AddListeningPort(impl_->options.listen_address, grpc::InsecureServerCredentials(), &impl_->port);
  // The methods known now by name (gRPC reads their message with the call):
  // those that may block on gRPC's synchronous threads, the others on its
  // callback threads; anything else through the generic service. Without
  // workers, methods that may block stay with the generic service too (their
  // handlers run on a callback thread, cancellable through the reactor).
  if (impl_->options.worker_threads > 0) {
    impl_->sync_methods = std::make_unique<SyncMethods>(*impl_, *impl_->methods, impl_->options.worker_threads);
    if (impl_->sync_methods->size() > 0) impl_->sync_methods->AddTo(builder);
    else impl_->sync_methods.reset();
  }
  impl_->table_service = std::make_unique<Impl::TableService>(impl_.get(), *impl_->methods);
  if (impl_->table_service->size() > 0) builder.RegisterService(impl_->table_service.get());
  builder.RegisterCallbackGenericService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server) return Fail("grpc server failed to start");
  if (impl_->port == 0) {
    return Fail(gofmt::Sprintf("grpc server cannot listen on %s", impl_->options.listen_address));
  }
  impl_->in_process.Open();
  return Ok();
}

int GrpcServer::port() const { return impl_->port; }

const std::string& GrpcServer::loopback_marker() const { return impl_->marker; }
const GrpcServerOptions& GrpcServer::options() const { return impl_->options; }

InProcessOutcome GrpcServer::CallInProcess(InProcessCall call) {
  InProcessOutcome out;
  const InProcessGate::Pass pass = impl_->in_process.Enter();
  if (!pass) {
    out.response = Fail(StatusError(Code::kUnavailable, "the gRPC server is not serving"));
    return out;
  }
  const Method* method = impl_->methods->Find(call.full_method);
  if (method == nullptr) {
    out.response = Fail(StatusError(Code::kUnimplemented, UnknownMethodText(*impl_->methods, call.full_method)));
    return out;
  }
  if (call.request == nullptr || call.request->GetDescriptor() != method->request_prototype->GetDescriptor()) {
    out.response = Fail(StatusError(Code::kInternal, "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"));
    return out;
  }
  const size_t request_size = call.request->ByteSizeLong();
  if (request_size > static_cast<size_t>(impl_->options.max_receive_message_bytes)) {
    out.response = Fail(StatusError(Code::kResourceExhausted,
                                    gofmt::Sprintf("grpc: received message larger than max (%d vs. %d)", request_size,
                                                   impl_->options.max_receive_message_bytes)));
    return out;
  }
  ChainOutcome outcome = RunChain(*impl_, *method, call.full_method, std::move(call.peer),
                                  ReadIncoming(std::move(call.metadata), impl_->marker), call.ctx, *call.request);
  out.header = std::move(outcome.header);
  out.trailer = std::move(outcome.trailer);
  if (!outcome.result) {
    // What a client gets of an error: its code and message.
    Status st = FromError(outcome.result.error());
    out.response = Fail(StatusError(st.code, st.message));
  } else if (!*outcome.result) {
    out.response = Fail(StatusError(Code::kInternal, "grpc: handler returned no response"));
  } else if (size_t size = (*outcome.result)->ByteSizeLong();
             size > static_cast<size_t>(impl_->options.max_send_message_bytes)) {
    Status st = TooLarge(size, impl_->options.max_send_message_bytes);
    out.response = Fail(StatusError(st.code, st.message));
  } else {
    out.response = std::move(*outcome.result);
  }
  return out;
}

void GrpcServer::Shutdown(std::chrono::milliseconds grace) {
  if (!impl_->started) return;
  impl_->started = false;
  {
    // Waits for the in-process calls running; later ones fail.
    impl_->in_process.Close();
  }
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
    impl_->server->Wait();
    impl_->server.reset();
  }
  // Every handler has returned: what carried cancellations to them can go.
  impl_->sync_methods.reset();
  impl_->pool.reset();
  impl_->cancel_pool.reset();
}

grpc::Server* GrpcServer::server() { return impl_->server.get(); }

}  // namespace orvane::rpc
