// The router step that tells the handlers who called: the request header
// Grpc-Metadata-X-Real-Ip (the metadata "x-real-ip" behind the gateway) is
// set to the client's address, replacing whatever the client sent.
#pragma once

#include <string>

#include "pkg/http/message.h"
#include "pkg/rpc/http_router.h"

namespace orvane::apiserver::middleware {

// The first address of X-Forwarded-For when it is a valid IP address, else
// X-Real-Ip when valid, else the IP of the connection's peer.
std::string ClientIP(const http::Request& request);

rpc::Middleware SetGrpcInfo();

}  // namespace orvane::apiserver::middleware
