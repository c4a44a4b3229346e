#include "internal/apiserver/middleware/grpc_info.h"

namespace orvane::apiserver::middleware {

std::string ClientIP(const http::Request& request, const http::AddressSet& proxies) {
  return http::ClientAddress(request.remote_address, request.headers.Get("X-Forwarded-For"),
                             request.headers.Get("X-Real-Ip"), proxies);
}

rpc::Middleware SetGrpcInfo(std::shared_ptr<const http::AddressSet> proxies) {
  return [proxies = std::move(proxies)](const http::Request& request, http::ResponseWriter& writer,
                                        const http::Handler& next) {
    http::Request changed = request;
    changed.headers.Set("Grpc-Metadata-X-Real-Ip", ClientIP(request, *proxies));
    next(changed, writer);
  };
}

}  // namespace orvane::apiserver::middleware
