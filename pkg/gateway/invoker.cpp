/*
 * Runs a gateway route's call in one of three ways behind the Invoker interface. One looks the
 * method up in the table and runs its handler directly; the other two add the loopback marker to
 * the metadata and go through the gRPC server, over a channel or by its in-process entry. Each
 * turns a CallRequest into a CallOutcome and blocks the calling thread until the result is there.
 * LoopbackInvoker picks between the two server paths once, when the invoker is made.
 */
#include "pkg/gateway/invoker.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <condition_variable>
#include <mutex>

#include "pkg/base/gofmt.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/status.h"

namespace orvane::gateway {
namespace {

// Holds a share of the method table, so the table lives as long as the invoker. No message size
// limit applies on this path.
class InProcess : public Invoker {
 public:
  explicit InProcess(std::shared_ptr<const rpc::MethodTable> methods) : methods_(std::move(methods)) {}

  CallOutcome Invoke(CallRequest call) override {
    CallOutcome out;
    const rpc::Method* method = methods_->Find(call.full_method);
    if (method == nullptr) {
      out.response = Fail(rpc::StatusError(rpc::Code::kUnimplemented, gofmt::Sprintf("unknown method %s", call.full_method)));
      return out;
    }
    Context ctx = call.ctx;
    if (call.timeout) ctx = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(*call.timeout));
    auto server_call = std::make_shared<rpc::ServerCall>(std::string(call.full_method), std::move(call.peer), true);
    // The handler reaches the call through this context. The shared ServerCall is kept here too,
    // because the header and trailer are read from it once the handler has returned.
    ctx = rpc::WithServerCall(ctx, server_call, std::move(call.metadata));
    out.response = method->handler(ctx, *call.request);
    out.header = server_call->header();
    out.trailer = server_call->trailer();
    return out;
  }

 private:
  std::shared_ptr<const rpc::MethodTable> methods_;
};

// Repeated keys are appended one by one in the map's order, so no value is lost. The values become
// strings of their own because a string_ref points into memory owned by the ClientContext.
void CopyMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& from, Metadata& to) {
  for (const auto& [k, v] : from) to.Append(std::string_view(k.data(), k.size()), std::string(v.data(), v.size()));
}

// One gRPC call of `call` through `stub`, with the marker that shows the
// server the gateway made it.
CallOutcome CallThrough(grpc::GenericStub& stub, const CallRequest& call, const LoopbackOptions& options) {
  CallOutcome out;
  grpc::ClientContext ctx;
  for (const auto& [k, values] : call.metadata.map()) {
    for (const auto& v : values) ctx.AddMetadata(k, v);
  }
  ctx.AddMetadata(rpc::kLoopbackMarkerKey, options.marker);
  std::optional<Context::Clock::time_point> deadline = call.ctx.Deadline();
  if (call.timeout) {
    auto t = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(*call.timeout);
    // The earlier limit wins: with a context deadline 100 ms away and a timeout of 250 ms, the
    // call gets 100 ms. With neither, no deadline is set.
    if (!deadline || t < *deadline) deadline = t;
  }
  if (deadline) {
    // gRPC is given a system_clock time, so the time left is measured on the context's clock and
    // added to the system clock's now. A deadline already past gives a point in the past, and the
    // call then ends as expired.
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Context::Clock::now()));
  }
  std::string bytes;
  if (!call.request->SerializeToString(&bytes)) {
    out.response = Fail(rpc::StatusError(rpc::Code::kInternal, "grpc: error while marshaling request"));
    return out;
  }
  // A message of exactly the limit still goes out; one byte more is refused here, before any call
  // is started.
  if (bytes.size() > static_cast<size_t>(options.max_message_bytes)) {
    out.response = Fail(rpc::StatusError(
        rpc::Code::kResourceExhausted,
        gofmt::Sprintf("grpc: trying to send message larger than max (%d vs. %d)", bytes.size(), options.max_message_bytes)));
    return out;
  }
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  // The call works on ctx, request and response, and its callback on mu, cv, done and status, all
  // of them locals of this function. Once it has started, the function must not return before the
  // callback has run.
  stub.UnaryCall(&ctx, std::string(call.full_method), grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
    std::lock_guard lock(mu);
    status = std::move(s);
    done = true;
    // Notified with the lock held, so the waiting thread cannot return and destroy cv while it is
    // still in use here.
    cv.notify_one();
  });
  {
    // A cancelled request context cancels the call; the callback still comes.
    std::unique_lock lock(mu);
    // Declared after the lock and so destroyed before it. Its destructor waits for a cancel
    // running on another thread, so ctx is not touched after this block. If the context is already
    // cancelled, the cancel runs right here.
    std::stop_callback on_cancel(call.ctx.stop_token(), [&ctx] { ctx.TryCancel(); });
    // The predicate covers a callback that came before the wait began, as well as spurious
    // wakeups.
    cv.wait(lock, [&] { return done; });
  }
  // Read only now that the call is finished, and before the status is checked, so that a failed
  // call also brings back its header and trailer.
  CopyMetadata(ctx.GetServerInitialMetadata(), out.header);
  CopyMetadata(ctx.GetServerTrailingMetadata(), out.trailer);
  if (!status.ok()) {
    // The cast needs rpc::Code to use the same numbers as gRPC's status codes.
    out.response = Fail(rpc::StatusError(static_cast<rpc::Code>(status.error_code()), status.error_message()));
    return out;
  }
  auto factory = google::protobuf::MessageFactory::generated_factory();
  // The generated factory knows only message types compiled into this program, so call.method must
  // come from the generated descriptors.
  rpc::MessagePtr resp(factory->GetPrototype(call.method->output_type())->New());
  std::vector<grpc::Slice> slices;
  std::string data;
  if (response.Dump(&slices).ok()) {
    for (const auto& s : slices) data.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  if (!resp->ParseFromString(data)) {
    out.response = Fail(rpc::StatusError(rpc::Code::kInternal, "grpc: failed to unmarshal the received message"));
    return out;
  }
  out.response = std::move(resp);
  return out;
}

// Over a kept connection to the server's port.
class Loopback : public Invoker {
 public:
  Loopback(std::shared_ptr<grpc::Channel> channel, LoopbackOptions options)
      : stub_(std::move(channel)), options_(std::move(options)) {}

  CallOutcome Invoke(CallRequest call) override { return CallThrough(stub_, call, options_); }

 private:
  grpc::GenericStub stub_;
  LoopbackOptions options_;
};

// To a server in this process: its own call path, on this thread.
class InProcessLoopback : public Invoker {
 public:
  explicit InProcessLoopback(LoopbackOptions options) : options_(std::move(options)) {}

  CallOutcome Invoke(CallRequest call) override {
    CallOutcome out;
    // No channel enforces the limit on this path, so the request is measured before the call and
    // the response after it, with errors worded as for a message that is too large on the wire.
    const size_t limit = static_cast<size_t>(options_.max_message_bytes);
    if (size_t size = call.request->ByteSizeLong(); size > limit) {
      out.response = Fail(rpc::StatusError(
          rpc::Code::kResourceExhausted,
          gofmt::Sprintf("grpc: trying to send message larger than max (%d vs. %d)", size, options_.max_message_bytes)));
      return out;
    }
    rpc::InProcessCall in;
    in.full_method = call.full_method;
    in.request = call.request;
    in.metadata = std::move(call.metadata);
    in.metadata.Append(rpc::kLoopbackMarkerKey, options_.marker);
    in.peer = std::move(call.peer);
    in.ctx = call.ctx;
    if (call.timeout) in.ctx = in.ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(*call.timeout));
    rpc::InProcessOutcome result = options_.server->CallInProcess(std::move(in));
    out.header = std::move(result.header);
    out.trailer = std::move(result.trailer);
    // Measured only when the call succeeded and holds a message; an error passes on as it is. The
    // header and trailer are already set, so an oversized response still returns them.
    if (result.response && *result.response) {
      if (size_t size = (*result.response)->ByteSizeLong(); size > limit) {
        out.response = Fail(rpc::StatusError(
            rpc::Code::kResourceExhausted,
            gofmt::Sprintf("grpc: received message larger than max (%d vs. %d)", size, options_.max_message_bytes)));
        return out;
      }
    }
    out.response = std::move(result.response);
    return out;
  }

 private:
  LoopbackOptions options_;
};

}  // namespace

std::shared_ptr<Invoker> InProcessInvoker(std::shared_ptr<const rpc::MethodTable> methods) {
  return std::make_shared<InProcess>(std::move(methods));
}

Result<std::shared_ptr<Invoker>> LoopbackInvoker(const std::string& endpoint, LoopbackOptions options) {
  // With a server given, the endpoint is not looked at and may even be empty.
  if (options.server != nullptr) return std::shared_ptr<Invoker>(std::make_shared<InProcessLoopback>(std::move(options)));
  if (endpoint.empty()) return Fail("loopback endpoint is empty");
  std::string target = endpoint.starts_with(':') ? "127.0.0.1" + endpoint : endpoint;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(options.max_message_bytes);
  args.SetMaxSendMessageSize(options.max_message_bytes);
  // Creating a channel does not wait for a connection, so a server that is not listening yet shows
  // up as a failed call later, not as an error here.
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return Fail(gofmt::Sprintf("cannot open a connection to %s", endpoint));
  return std::shared_ptr<Invoker>(std::make_shared<Loopback>(std::move(channel), std::move(options)));
}

}  // namespace orvane::gateway
