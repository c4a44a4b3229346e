#include "internal/apiserver/middleware/grpc_info.h"

#include <optional>

namespace orvane::apiserver::middleware {
namespace {

// The last peer a thread saw, for the proxy set it was looked up in.
struct PeerMemo {
  std::shared_ptr<const http::AddressSet> proxies;  // held: the set stays the one compared
  std::string peer;
  // The client address when the peer is an address and no proxy: then it
  // is the peer's own, whatever the headers say.
  std::optional<std::string> direct;
};

// ClientIP, without reading and printing the peer's address again for each
// request of a connection: its requests come from one peer, mostly one
// after another on one thread. Proxies' requests are read as they come.
std::string ClientIPOf(const http::Request& request, const std::shared_ptr<const http::AddressSet>& proxies) {
  thread_local PeerMemo memo;
  if (memo.proxies != proxies || memo.peer != request.remote_address) {
    memo.proxies = proxies;
    memo.peer = request.remote_address;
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
