#include "internal/apiserver/middleware/grpc_info.h"

#include <arpa/inet.h>

#include "pkg/gateway/header_rules.h"

namespace orvane::apiserver::middleware {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool ValidIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::string ClientIP(const http::Request& request) {
  std::string forwarded = request.headers.First("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string first = Trim(std::string_view(forwarded).substr(0, forwarded.find(',')));
    if (ValidIP(first)) return first;
  }
  std::string real = Trim(request.headers.First("X-Real-Ip"));
  if (ValidIP(real)) return real;
  return gateway::HostOfAddress(request.remote_address);
}

rpc::Middleware SetGrpcInfo() {
  return [](const http::Request& request, http::ResponseWriter& writer, const http::Handler& next) {
    http::Request changed = request;
    changed.headers.Set("Grpc-Metadata-X-Real-Ip", ClientIP(request));
    next(changed, writer);
  };
}

}  // namespace orvane::apiserver::middleware
