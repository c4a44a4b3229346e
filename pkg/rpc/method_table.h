// The method table: full gRPC method name ("/pkg.Service/Method") to a unary
// handler over protobuf messages. The gRPC server dispatches from it, and the
// gateway calls it directly for services registered in process.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/metadata.h"
#include "pkg/base/result.h"
#include "pkg/rpc/status.h"

namespace orvane::rpc {

using Message = google::protobuf::Message;
using MessagePtr = std::unique_ptr<Message>;
using UnaryHandler = std::function<Result<MessagePtr>(const Context&, const Message&)>;

struct UnaryServerInfo {
  std::string_view full_method;
  bool from_gateway = false;
};

// An interceptor gets the call and the rest of the chain as `next`.
using UnaryInterceptor =
    std::function<Result<MessagePtr>(const Context&, const Message&, const UnaryServerInfo&, const UnaryHandler& next)>;

struct Method {
  std::string full_name;
  const google::protobuf::MethodDescriptor* descriptor = nullptr;
  const Message* request_prototype = nullptr;
  const Message* response_prototype = nullptr;
  UnaryHandler handler;
  // The handler never waits (no store, no outgoing call, no lock held for
  // long): the gRPC server runs it on the thread that received the request.
  bool non_blocking = false;
};

// "/pkg.Service/Method" of a method descriptor.
std::string FullMethodName(const google::protobuf::MethodDescriptor* method);

class MethodTable {
 public:
  // Adds a method known to the generated descriptor pool. Fails when the
  // name is unknown, streams, or is added twice.
  Result<void> Add(std::string_view full_name, UnaryHandler handler);

  // Typed form: `fn` takes the generated request type and returns the
  // generated response type.
  template <class Req, class Resp, class Fn>
  Result<void> AddTyped(std::string_view full_name, Fn fn) {
    return Add(full_name, [fn = std::move(fn)](const Context& ctx, const Message& m) -> Result<MessagePtr> {
      const Req* req = dynamic_cast<const Req*>(&m);
      if (req == nullptr) {
        return Fail(StatusError(Code::kInternal, gofmt::Sprintf("grpc: unexpected request type %s", TypeName(m))));
      }
      Result<Resp> resp = fn(ctx, *req);
      if (!resp) return Fail(std::move(resp.error()));
      return MessagePtr(std::make_unique<Resp>(std::move(*resp)));
    });
  }

  // Marks an added method as non-blocking (see Method::non_blocking); only
  // right when the server's interceptors never wait for it either.
  Result<void> MarkNonBlocking(std::string_view full_name);

  const Method* Find(std::string_view full_name) const;
  // Every method, by name.
  std::vector<const Method*> All() const;
  // The methods of one service ("pkg.Service"), in declaration order.
  std::vector<const Method*> ServiceMethods(std::string_view service) const;
  bool HasService(std::string_view service) const;

 private:
  static std::string TypeName(const Message& m);
  std::map<std::string, Method, std::less<>> methods_;
};

// Runs `handler` inside the interceptors, the first one outermost.
Result<MessagePtr> InvokeChain(const std::vector<UnaryInterceptor>& chain, const Context& ctx, const Message& req,
                               const UnaryServerInfo& info, const UnaryHandler& handler);

// The failure guard: an exception escaping the rest of the chain becomes the
// status Internal with the exception's description.
UnaryInterceptor RecoveryInterceptor();

// Asks `permit` before each call from outside; calls the gateway made (their
// REST route already checked the caller) pass. A refusal without a status of
// its own becomes PermissionDenied with the refusal's text.
using PermissionFunc = std::function<Result<void>(const Context&, std::string_view full_method, const Metadata& md)>;
UnaryInterceptor AuthorizationInterceptor(PermissionFunc permit);

}  // namespace orvane::rpc
