#include "pkg/rpc/grpc_server.h"

#include <fcntl.h>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <shared_mutex>

#include "pkg/base/gofmt.h"
#include "pkg/rpc/call.h"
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

struct GrpcServer::Impl : grpc::CallbackGenericService {
  std::shared_ptr<const MethodTable> methods;
  GrpcServerOptions options;
  std::string marker = RandomMarker();
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  // The in-process channel while the server serves; calls on it hold the
  // lock shared, so that Shutdown() closes it only once they have returned
  // (a call on it after the server is gone would crash in gRPC).
  std::shared_mutex in_process_mu;
  std::shared_ptr<grpc::Channel> in_process;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
};

namespace {

class UnaryReactor : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(GrpcServer::Impl* impl, grpc::GenericCallbackServerContext* ctx) : impl_(impl), ctx_(ctx) {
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
    if (impl_->pool) impl_->pool->Submit([this] { Handle(); });
    else Handle();
  }

  void OnCancel() override { cancel_(); }
  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

 private:
  void Handle() {
    const std::string& name = ctx_->method();
    const Method* method = impl_->methods->Find(name);
    if (method == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, UnknownMethodText(name)));
      return;
    }
    std::vector<grpc::Slice> slices;
    std::string bytes;
    bool dumped = request_.Dump(&slices).ok();
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    MessagePtr req(method->request_prototype->New());
    if (!dumped || !req->ParseFromString(bytes)) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"));
      return;
    }

    bool from_gateway = false;
    Metadata md;
    for (const auto& [k, v] : ctx_->client_metadata()) {
      std::string_view key(k.data(), k.size());
      std::string_view value(v.data(), v.size());
      if (key == kLoopbackMarkerKey) {
        from_gateway = ConstantTimeEqual(value, impl_->marker);
        continue;
      }
      md.Append(key, std::string(value));
    }
    if (from_gateway) {
      Metadata clean;
      for (const auto& [k, vs] : md.map()) {
        if (IsTransportKey(k)) continue;
        for (const auto& v : vs) clean.Append(k, v);
      }
      md = std::move(clean);
    }

    Context ctx = base_;
    auto deadline = ctx_->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      ctx = ctx.WithDeadline(Context::Clock::now() + (deadline - std::chrono::system_clock::now()));
    }
    auto call = std::make_shared<ServerCall>(name, ctx_->peer(), from_gateway);
    ctx = WithServerCall(ctx, call, std::move(md));

    UnaryServerInfo info{name, from_gateway};
    Result<MessagePtr> result = Fail(StatusError(Code::kInternal, "no result"));
    try {
      result = InvokeChain(impl_->options.interceptors, ctx, *req, info, method->handler);
    } catch (const std::exception& e) {
      result = Fail(StatusError(Code::kInternal, e.what()));
    } catch (...) {
      result = Fail(StatusError(Code::kInternal, "unknown failure"));
    }

    const Metadata header = call->header();
    const Metadata trailer = call->trailer();
    for (const auto& [k, vs] : header.map()) {
      if (!ValidKey(k)) continue;
      for (const auto& v : vs) {
        if (k.ends_with("-bin") || PrintableAscii(v)) ctx_->AddInitialMetadata(k, v);
      }
    }
    for (const auto& [k, vs] : trailer.map()) {
      if (!ValidKey(k)) continue;
      for (const auto& v : vs) {
        if (k.ends_with("-bin") || PrintableAscii(v)) ctx_->AddTrailingMetadata(k, v);
      }
    }
    if (!result) {
      Finish(ToGrpcStatus(FromError(result.error())));
      return;
    }
    if (!*result) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: handler returned no response"));
      return;
    }
    std::string out;
    if (!(*result)->SerializeToString(&out)) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error while marshaling response"));
      return;
    }
    if (out.size() > static_cast<size_t>(impl_->options.max_send_message_bytes)) {
      Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          gofmt::Sprintf("grpc: trying to send message larger than max (%d vs. %d)", out.size(),
                                         impl_->options.max_send_message_bytes)));
      return;
    }
    grpc::Slice slice(out);
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  std::string UnknownMethodText(const std::string& name) const {
    // "/pkg.Service/Method"
    auto slash = name.rfind('/');
    std::string service = slash == std::string::npos || slash == 0 ? name : name.substr(1, slash - 1);
    std::string method = slash == std::string::npos ? "" : name.substr(slash + 1);
    if (!impl_->methods->HasService(service)) return gofmt::Sprintf("unknown service %s", service);
    return gofmt::Sprintf("unknown method %s for service %s", method, service);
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
  return new UnaryReactor(this, ctx);
}

GrpcServer::GrpcServer(std::shared_ptr<const MethodTable> methods, GrpcServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->methods = std::move(methods);
  impl_->options = std::move(options);
}

GrpcServer::~GrpcServer() { Shutdown(std::chrono::milliseconds(0)); }

Result<void> GrpcServer::Start() {
  if (impl_->server) return Fail("grpc server already started");
  if (impl_->options.worker_threads > 0) impl_->pool = std::make_unique<WorkerPool>(impl_->options.worker_threads);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(impl_->options.max_receive_message_bytes);
  builder.SetMaxSendMessageSize(impl_->options.max_send_message_bytes);
  if (!impl_->options.listen_address.empty()) {
    builder.AddListeningPort(impl_->options.listen_address, grpc::InsecureServerCredentials(), &impl_->port);
  }
  builder.RegisterCallbackGenericService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server) return Fail("grpc server failed to start");
  if (!impl_->options.listen_address.empty() && impl_->port == 0) {
    return Fail(gofmt::Sprintf("grpc server cannot listen on %s", impl_->options.listen_address));
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(impl_->options.max_send_message_bytes);
  args.SetMaxSendMessageSize(impl_->options.max_receive_message_bytes);
  std::unique_lock lock(impl_->in_process_mu);
  impl_->in_process = impl_->server->InProcessChannel(args);
  return Ok();
}

int GrpcServer::port() const { return impl_->port; }

void GrpcServer::AcceptFd(int fd) {
  if (!impl_->server) {
    ::close(fd);
    return;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  grpc::AddInsecureChannelFromFd(impl_->server.get(), fd);
}

const std::string& GrpcServer::loopback_marker() const { return impl_->marker; }

bool GrpcServer::WithInProcessChannel(const std::function<void(const std::shared_ptr<grpc::Channel>&)>& use) {
  std::shared_lock lock(impl_->in_process_mu);
  if (!impl_->in_process) return false;
  use(impl_->in_process);
  return true;
}

void GrpcServer::Shutdown(std::chrono::milliseconds grace) {
  if (!impl_->server) return;
  impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
  {
    // In-process calls still running end with the shutdown; later ones fail.
    std::unique_lock lock(impl_->in_process_mu);
    impl_->in_process.reset();
  }
  impl_->server->Wait();
  impl_->pool.reset();
  impl_->server.reset();
}

grpc::Server* GrpcServer::server() { return impl_->server.get(); }

}  // namespace orvane::rpc
