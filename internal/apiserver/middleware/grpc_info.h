// The router step that tells the handlers who called: the request header
// Grpc-Metadata-X-Real-Ip (the metadata "x-real-ip" behind the gateway) is
// set to the client's address, replacing whatever the client sent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/metadata.h"
#include "pkg/http/message.h"
#include "pkg/http/peer_address.h"
#include "pkg/rpc/http_router.h"

namespace orvane::apiserver::middleware {

// The client address of the request (http::ClientAddress): the connection's
// peer, or what one of `proxies` forwarded in X-Forwarded-For or X-Real-Ip.
std::string ClientIP(const http::Request& request, const http::AddressSet& proxies);

rpc::Middleware SetGrpcInfo(std::shared_ptr<const http::AddressSet> proxies);

// The same for the gateway alone (its MuxOptions::set_headers): the header
// is given to the call's metadata without a copy of the request.
std::function<void(const http::Request&, Metadata&)> GrpcInfoHeaders(std::shared_ptr<const http::AddressSet> proxies);

}  // namespace orvane::apiserver::middleware
