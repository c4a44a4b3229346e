/*
 * Works out the effective settings from the raw ones: the gateway and the time limit fall back to
 * the header's constants when unset, and the notify address is made by cutting NotifyHost apart
 * and putting another path between the pieces. Nothing is cached, so a changed field counts from
 * the next call.
 */
#include "internal/infra/certify/ali/config.h"

#include "pkg/base/gofmt.h"

namespace orvane::certify::ali {

std::string Config::Gateway() const {
  if (!GatewayURL.empty()) return GatewayURL;
  return IsProduction ? kProductionGateway : kSandboxGateway;
}

std::chrono::milliseconds Config::CallTimeout() const {
  return Timeout.count() > 0 ? Timeout : std::chrono::milliseconds(kDefaultCallTimeout);
}

Result<std::string> Config::GenNotifyUrl(const std::string& path) const {
  auto invalid = [&] { return Fail(gofmt::Sprintf("invalid NotifyHost URL: %v", NotifyHost)); };
  const size_t scheme_end = NotifyHost.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return invalid();
  for (size_t i = 0; i < scheme_end; ++i) {
    const char c = NotifyHost[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return invalid();
  }
  const size_t host_begin = scheme_end + 3;
  const size_t host_end = NotifyHost.find_first_of("/?#", host_begin);
  const std::string host = NotifyHost.substr(host_begin, host_end == std::string::npos ? std::string::npos
                                                                                      : host_end - host_begin);
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return invalid();
  std::string rest;  // query and fragment
  if (host_end != std::string::npos) {
    const size_t tail = NotifyHost.find_first_of("?#", host_end);
    if (tail != std::string::npos) rest = NotifyHost.substr(tail);
  }
  // No slash is added here, so path has to begin with one, as kNotifyPath does.
  return NotifyHost.substr(0, host_begin) + host + path + rest;
}

}  // namespace orvane::certify::ali
