#include "internal/apiserver/middleware/grpc_info.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::apiserver::middleware {
namespace {

// The host part of a peer "a.b.c.d:port" or "[v6]:port" with a valid port:
// what the client address of a peer that is no proxy depends on. Nothing
// for any other form (a bare IPv6 address, whose last group is no port, or
// a text too long to be an address).
std::optional<std::string_view> HostOfPeer(std::string_view peer) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = peer.substr(colon + 1), host = peer.substr(0, colon);
  if (port.empty() || port.size() > 5 || host.empty() || host.size() > 48) return std::nullopt;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  if (host.front() == '[' ? host.back() != ']' : host.find(':') != std::string_view::npos) return std::nullopt;
  return host;
}

// The last peer host a thread saw, for the proxy set it was looked up in.
struct PeerMemo {
  std::shared_ptr<const http::AddressSet> proxies;  // held: the set stays the one compared
  std::string host;
  // The client address when the peer is an address and no proxy: then it
  // is the peer's own, whatever the headers say.
  std::optional<std::string> direct;
};

// ClientIP, without reading and printing the peer's address again for each
// request: a thread's requests come from few hosts (one, behind a balancer),
// on connections that differ by port only. Proxies' requests are read as
// they come.
std::string ClientIPOf(const http::Request& request, const std::shared_ptr<const http::AddressSet>& proxies) {
  thread_local PeerMemo memo;
  const auto host = HostOfPeer(request.remote_address);
  if (!host) return ClientIP(request, *proxies);
  if (memo.proxies != proxies || memo.host != *host) {
    memo.proxies = proxies;
    memo.host = *host;
    memo.direct = http::CanonicalIP(request.remote_address);
    if (memo.direct && proxies->Contains(*memo.direct)) memo.direct.reset();
  }
  if (memo.direct) return *memo.direct;
  return ClientIP(request, *proxies);
}

}  // namespace

std::string ClientIP(const http::Request& request, const http::AddressSet& proxies) {
  return http::ClientAddress(request.remote_address, request.headers.Get("X-Forwarded-For"),
                             request.headers.Get("X-Real-Ip"), proxies);
}

std::function<void(const http::Request&, Metadata&)> GrpcInfoHeaders(std::shared_ptr<const http::AddressSet> proxies) {
  return [proxies = std::move(proxies)](const http::Request& request, Metadata& headers) {
    headers.Set("grpc-metadata-x-real-ip", ClientIPOf(request, proxies));
  };
}

rpc::Middleware SetGrpcInfo(std::shared_ptr<const http::AddressSet> proxies) {
  return [proxies = std::move(proxies)](const http::Request& request, http::ResponseWriter& writer,
                                        const http::Handler& next) {
    http::Request changed = request;
    // Header names are held in lower case; given so, the name needs no lowering.
    changed.headers.Set("grpc-metadata-x-real-ip", ClientIPOf(request, proxies));
    next(changed, writer);
  };
}

}  // namespace orvane::apiserver::middleware
