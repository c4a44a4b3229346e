#include "internal/apiserver/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

#include "internal/infra/log/log.h"
#include "pkg/rpc/call.h"

namespace orvane::apiserver {

std::shared_ptr<const http::AddressSet> TrustedProxies(const config::ClientLimits& limits) {
  auto set = http::AddressSet::Parse(limits.trustedProxies);
  if (!set) log::Fatal("limits.trustedProxies: " + set.error().text());
  return std::make_shared<const http::AddressSet>(std::move(*set));
}

namespace {

// gRPC names a connection handed over as a descriptor "fd:N". While a call
// of it runs, the descriptor is that connection: its peer is the client.
std::string DescriptorPeer(std::string_view peer) {
  int fd = -1;
  std::string_view digits = peer.substr(3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (ec != std::errc() || end != digits.data() + digits.size() || fd < 0) return {};
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return {};
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

}  // namespace

std::string GrpcPeerAddress(std::string_view peer) {
  if (peer.starts_with("fd:")) return DescriptorPeer(peer);
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (!peer.starts_with(scheme)) continue;
    std::string out;
    std::string_view rest = peer.substr(scheme.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest.substr(i, 3) == "%5B" || rest.substr(i, 3) == "%5b") {
        out += '[';
        i += 2;
      } else if (rest.substr(i, 3) == "%5D" || rest.substr(i, 3) == "%5d") {
        out += ']';
        i += 2;
      } else {
        out += rest[i];
      }
    }
    return out;
  }
  return std::string(peer);
}

rpc::UnaryInterceptor ClientAddressInterceptor(std::shared_ptr<const http::AddressSet> proxies) {
  return [proxies = std::move(proxies)](const Context& ctx, const rpc::Message& req, const rpc::UnaryServerInfo& info,
                                        const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    if (info.from_gateway) return next(ctx, req);
    const rpc::ServerCall* call = rpc::CallOf(ctx);
    Metadata md = rpc::IncomingMetadataOf(ctx);
    const std::string address = http::ClientAddress(call ? GrpcPeerAddress(call->peer()) : std::string(),
                                                    md.Get("x-forwarded-for"), md.Get(kClientAddressKey), *proxies);
    md.Erase("grpc-metadata-x-real-ip");
    if (address.empty()) {
      md.Erase(kClientAddressKey);
    } else {
      md.Set(kClientAddressKey, address);
    }
    return next(ctx.WithValue(IncomingMetadata{std::move(md)}), req);
  };
}

}  // namespace orvane::apiserver
