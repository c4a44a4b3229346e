// How a gateway route reaches its method: in process through the method
// table, or as a call to the gRPC server (the loopback), which runs the
// server's interceptor chain: through the server's own in-process call path
// when it runs in this process, else over a kept connection to its port.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/metadata.h"
#include "pkg/base/result.h"
#include "pkg/rpc/method_table.h"

namespace orvane::rpc {
class GrpcServer;
}

namespace orvane::gateway {

struct CallRequest {
  const google::protobuf::MethodDescriptor* method = nullptr;
  // The route's own name ("/pkg.Service/Method"), which outlives the call.
  std::string_view full_method;
  const rpc::Message* request = nullptr;
  Metadata metadata;
  std::string peer;  // the HTTP client's "ip:port"
  std::optional<std::chrono::nanoseconds> timeout;
  Context ctx = Context::Background();
};

struct CallOutcome {
  Result<rpc::MessagePtr> response = rpc::MessagePtr();
  Metadata header;
  Metadata trailer;
};

class Invoker {
 public:
  virtual ~Invoker() = default;
  // The call is the invoker's: it may move the metadata on to the method.
  virtual CallOutcome Invoke(CallRequest call) = 0;
};

// Calls the handler directly, without interceptors. Exceptions from the
// handler pass through (the HTTP failure guard answers them).
std::shared_ptr<Invoker> InProcessInvoker(std::shared_ptr<const rpc::MethodTable> methods);

struct LoopbackOptions {
  int max_message_bytes = 104857600;
  // The server's loopback marker (rpc::GrpcServer::loopback_marker()).
  std::string marker;
  // The server that serves `endpoint`, when it runs in this process: calls
  // then reach it through rpc::GrpcServer::CallInProcess, on the request's
  // thread and without a socket; they fail as Unavailable while it is not
  // serving (it need not have started at registration). It must outlive the
  // invoker.
  rpc::GrpcServer* server = nullptr;
};
// Without options.server, opens a gRPC channel to `endpoint`
// ("127.0.0.1:8080"; ":8080" is the local host) now; calls go over it.
Result<std::shared_ptr<Invoker>> LoopbackInvoker(const std::string& endpoint, LoopbackOptions options);

}  // namespace orvane::gateway
