#include "internal/apiserver/client_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <memory>

#include "internal/apiserver/client_address.h"
#include "internal/infra/log/log.h"

namespace orvane::apiserver {
namespace {

template <typename T>
T OrDefault(int64_t value, T fallback) {
  return value > 0 ? static_cast<T>(value) : fallback;
}

// The connection bounds need a descriptor each: the soft limit of open
// files (often 1024) goes up to the hard one, as far as the system lets it.
void RaiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

size_t PublicBodyBytes(const config::ClientLimits& limits) {
  return OrDefault<size_t>(limits.publicBodyBytes, kDefaultPublicBodyBytes);
}

void ApplyClientLimits(const config::ClientLimits& limits, SignInRoutes routes, http::ServerOptions& http,
                       rpc::PortMuxOptions& mux, rpc::GrpcServerOptions& grpc) {
  RaiseOpenFileLimit();
  const size_t small = PublicBodyBytes(limits);
  const size_t per_client = OrDefault<size_t>(limits.maxConnectionsPerClient, kDefaultMaxConnectionsPerClient);

  mux.sniff_timeout = std::chrono::milliseconds(OrDefault<int64_t>(limits.protocolTimeoutMs, kDefaultProtocolTimeoutMs));
  // A client's new connections wait for their first bytes within the same
  // bound as its connections in all: a burst of honest ones (a proxy in
  // front, say) is not cut short, and past it a flood pushes out only its own.
  mux.max_sniffing_per_peer = per_client;

  http.max_connections = OrDefault<size_t>(limits.maxConnections, kDefaultMaxConnections);
  http.max_connections_per_peer = per_client;
  http.header_timeout = std::chrono::milliseconds(OrDefault<int64_t>(limits.headerTimeoutMs, kDefaultHeaderTimeoutMs));
  http.min_body_rate = OrDefault<size_t>(limits.minBodyBytesPerSecond, kDefaultMinBodyBytesPerSecond);
  // A proxy in front carries many clients' connections: only the total
  // bounds it. Its clients' limits per address are kept by address.
  if (auto proxies = TrustedProxies(limits); !proxies->empty()) {
    auto unbounded = [proxies](std::string_view host) { return proxies->Contains(host); };
    http.unbounded_peer = unbounded;
    mux.unbounded_peer = unbounded;
  }

  auto shared = std::make_shared<const SignInRoutes>(std::move(routes));
  const size_t full = http.max_body_bytes;
  http.body_limit = [shared, small, full](const http::RequestHead& head) {
    std::string_view target = head.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (shared->rest && shared->rest(head.method(), path)) return small;
    // One Authorization field only: of two, the readers after this one
    // might take the other.
    if (head.count("authorization") == 1 && shared->authorization_verifies &&
        shared->authorization_verifies(head.field("authorization"))) {
      return full;
    }
    for (const auto& credential : shared->credential_headers) {
      if (head.count(credential.name) != 1 || !credential.verifies) continue;
      if (credential.verifies(head.field(credential.name))) return full;
    }
    return small;
  };

  grpc.max_concurrent_streams = OrDefault<int>(limits.grpcMaxConcurrentStreams, kDefaultGrpcMaxConcurrentStreams);
  // gRPC connections are served by the HTTP server's own HTTP/2 layer,
  // which judges every frame before it is read (DirectGrpcLimits): there is
  // no relay left to turn off, so the old setting only earns a warning.
  if (!limits.grpcFrameWatch) {
    log::Warn("limits.grpcFrameWatch: false has no effect any more: every gRPC connection is held to the stream bounds");
  }
  const auto grpc_full = static_cast<size_t>(grpc.max_receive_message_bytes);
  // A call's headers come whole before its message: the same judgement as
  // a REST request's head, so a made-up or doubled authorization entry gets
  // the small limit and the message is refused on its length prefix.
  grpc.receive_limit = [shared, small, grpc_full](std::string_view method,
                                                  const std::vector<std::string_view>& authorization) {
    if (shared->grpc && shared->grpc(method)) return small;
    if (authorization.size() == 1 && shared->authorization_verifies &&
        shared->authorization_verifies(authorization[0])) {
      return grpc_full;
    }
    return small;
  };
}

rpc::DirectGrpcOptions DirectGrpcLimits(const config::ClientLimits& limits, const rpc::GrpcServerOptions& grpc) {
  rpc::DirectGrpcOptions direct;
  direct.bounds = rpc::H2StreamBounds{
      .max_concurrent_streams = static_cast<uint32_t>(std::max(grpc.max_concurrent_streams, 0)),
      .max_resets_per_second =
          OrDefault<size_t>(limits.grpcMaxResetStreamsPerSecond, kDefaultGrpcMaxResetStreamsPerSecond),
  };
  // A proxy's resets are its many clients': counted per connection only.
  if (auto proxies = TrustedProxies(limits); !proxies->empty()) {
    direct.unbounded_peer = [proxies](std::string_view host) { return proxies->Contains(host); };
  }
  direct.on_close = [](std::string_view why) { log::Debugw("gRPC connection closed", "reason", why); };
  return direct;
}

}  // namespace orvane::apiserver
