// How the admin client sends its requests. The default transport is the
// shared libcurl client with a cookie store; tests may hand in another one
// (for instance one that calls an in-process server directly).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/http/client.h"

namespace orvane::keycloak::kelvoro {

// What a caller is told when the identity server could not be reached
// (noted on the request's context by the HTTP transport).
inline constexpr const char* kIdentityServerUnreachable = "the identity server is not reachable";

class Transport {
 public:
  virtual ~Transport() = default;
  // Transport failures are errors; every HTTP status is a response.
  virtual Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& request) = 0;
};

// The trust settings of the connection to the identity server: the server's
// certificate is always verified, against the system roots plus, when given,
// the certificate authorities of a PEM bundle (a file path or PEM text).
struct TrustSettings {
  std::string ca_file;
  std::string ca_pem;
};

// libcurl underneath; keeps the cookies the server sets and sends them back.
// Direct connections (no proxy from the environment). A positive `timeout`
// bounds each exchange, connecting included, so that a server that accepts
// and never answers cannot hold the caller; zero leaves only the context's
// deadline.
std::shared_ptr<Transport> NewHTTPTransport(const TrustSettings& trust,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace orvane::keycloak::kelvoro
