// The one address of the client a request comes from, for every limit kept
// per client address and for the audit records. Behind the gateway
// GrpcInfoHeaders (grpc_info.h) puts it into the metadata "x-real-ip"; for a call
// from the network the interceptor below does, in place of whatever the
// caller sent. Either way it is http::ClientAddress of the connection's
// peer and the forwarding headers, which only the listed proxies may set.
#pragma once

#include <memory>
#include <string>

#include "internal/infra/config/config.h"
#include "pkg/base/context.h"
#include "pkg/http/peer_address.h"
#include "pkg/rpc/method_table.h"

namespace orvane::apiserver {

// The metadata key the client address travels under to the handlers.
inline constexpr char kClientAddressKey[] = "x-real-ip";

// The proxies `limits.trustedProxies` lists; the process exits naming an
// entry that is neither an address nor a CIDR block.
std::shared_ptr<const http::AddressSet> TrustedProxies(const config::ClientLimits& limits);

// "ipv4:127.0.0.1:5000" -> "127.0.0.1:5000"; "ipv6:[::1]:5000" (also with
// the brackets percent-encoded) -> "[::1]:5000"; anything else as it is.
std::string GrpcPeerAddress(std::string_view peer);

// For a call from the network (not one the gateway made, which carries the
// router step's address), sets "x-real-ip" of the incoming metadata to the
// client address: the call's peer, or what a listed proxy forwarded in
// "x-forwarded-for" or "x-real-ip". "grpc-metadata-x-real-ip" is dropped.
rpc::UnaryInterceptor ClientAddressInterceptor(std::shared_ptr<const http::AddressSet> proxies);

}  // namespace orvane::apiserver
