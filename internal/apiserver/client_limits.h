// What one client may hold of a server and send it: the settings of
// config::ClientLimits, with their defaults, turned into the options of the
// HTTP server, the port multiplexer and the gRPC server. The API server and
// the audit server both serve through this.
//
// Bodies: a request whose credentials do not verify can only be refused or
// served by a public route, and neither needs a large body, so it gets the
// small public limit, as do the sign-in routes whatever they carry. The
// credentials are checked on the head, before any of the body is read: a
// made-up Authorization header (or one of two) buys nothing. Only a request
// whose credentials pass gets the server's full limit. gRPC calls get the
// same rule per method, judged on their headers before any message is kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/config/config.h"
#include "pkg/http/server.h"
#include "pkg/rpc/direct_grpc.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/port_mux.h"

namespace orvane::apiserver {

inline constexpr size_t kDefaultPublicBodyBytes = 64 * 1024;
inline constexpr size_t kDefaultMaxConnections = 4096;
inline constexpr size_t kDefaultMaxConnectionsPerClient = 256;
inline constexpr int64_t kDefaultProtocolTimeoutMs = 5000;
inline constexpr int64_t kDefaultHeaderTimeoutMs = 10000;
inline constexpr size_t kDefaultMinBodyBytesPerSecond = 4096;
inline constexpr int kDefaultGrpcMaxConcurrentStreams = 100;
inline constexpr size_t kDefaultGrpcMaxResetStreamsPerSecond = 200;

struct SignInRoutes {
  // A REST request (method, path without its query) whose body stays small
  // even with credentials.
  std::function<bool(std::string_view method, std::string_view path)> rest;
  // The same for a gRPC method ("/pkg.Service/Method").
  std::function<bool(std::string_view full_method)> grpc;
  // Whether the value of a request's only Authorization field proves its
  // caller (a bearer token whose signature and times verify, say). Judged
  // on the head before any of the body is read, on the loop thread; it may
  // wait (and says so first, see blocking_hint.h). Empty: none does.
  std::function<bool(std::string_view authorization)> authorization_verifies;
  // Header fields besides Authorization that prove their sender when their
  // value passes `verifies`.
  struct CredentialHeader {
    std::string name;
    std::function<bool(std::string_view value)> verifies;
  };
  std::vector<CredentialHeader> credential_headers;
};

// Sets the connection bounds, time limits and body limits of the three
// servers' options from `limits`; the proxies it lists are held to the
// total bounds only (the process exits naming a bad entry). The full body limit stays what
// `http.max_body_bytes` and `grpc.max_receive_message_bytes` hold. Raises
// the process's soft open-file limit to its hard one, so that the bounds
// are reached before the descriptors run out.
void ApplyClientLimits(const config::ClientLimits& limits, SignInRoutes routes, http::ServerOptions& http,
                       rpc::PortMuxOptions& mux, rpc::GrpcServerOptions& grpc);

// The bounds of the direct gRPC server (direct_grpc.h) from `grpc` as
// ApplyClientLimits set it: streams open at once and calls ended early a
// second, per connection and per client address (the trusted proxies per
// connection only).
rpc::DirectGrpcOptions DirectGrpcLimits(const config::ClientLimits& limits, const rpc::GrpcServerOptions& grpc);

// The public body limit `limits` gives (its default when unset).
size_t PublicBodyBytes(const config::ClientLimits& limits);

}  // namespace orvane::apiserver
