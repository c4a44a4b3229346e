/*
 * Works out one client address per network call and passes it on to the handlers in the incoming
 * metadata. The proxy set is parsed once and then shared by the calls the interceptor handles.
 */
#include "internal/apiserver/client_address.h"

#include "internal/infra/log/log.h"
#include "pkg/rpc/call.h"

namespace orvane::apiserver {

std::shared_ptr<const http::AddressSet> TrustedProxies(const config::ClientLimits& limits) {
  auto set = http::AddressSet::Parse(limits.trustedProxies);
  if (!set) log::Fatal("limits.trustedProxies: " + set.error().text());
  return std::make_shared<const http::AddressSet>(std::move(*set));
}

std::string GrpcPeerAddress(std::string_view peer) {
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (!peer.starts_with(scheme)) continue;
    std::string out;
    std::string_view rest = peer.substr(scheme.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      // Each escape is three characters: two are skipped here and one by the loop, so
      // "%5B::1%5D:5000" becomes "[::1]:5000".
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
    // Both headers are read before the metadata is changed below, since a listed proxy may have
    // put the address in either. Without a server call the peer is empty.
    const std::string address = http::ClientAddress(call ? GrpcPeerAddress(call->peer()) : std::string(),
                                                    md.Get("x-forwarded-for"), md.Get(kClientAddressKey), *proxies);
    md.Erase("grpc-metadata-x-real-ip");
    if (address.empty()) {
      // With no address known the key must go, or the handlers would read the value the caller
      // sent as the client's address.
      md.Erase(kClientAddressKey);
    } else {
      md.Set(kClientAddressKey, address);
    }
    return next(ctx.WithValue(IncomingMetadata{std::move(md)}), req);
  };
}

}  // namespace orvane::apiserver
