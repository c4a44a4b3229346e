// HTTP client over libcurl: timeouts, TLS settings, keep-alive through a pool
// of handles, and streaming reads for watches.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/http/message.h"

namespace orvane::http {

struct TLSOptions {
  std::string ca_file;       // PEM bundle to trust; empty: system default
  std::string ca_pem;        // PEM data to trust (instead of a file)
  std::string cert_file;     // client certificate
  std::string key_file;      // client key
  std::string cert_pem;      // client certificate as PEM data
  std::string key_pem;       // client key as PEM data
  bool insecure_skip_verify = false;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};  // whole request; 0: none (the context's deadline still applies)
  std::chrono::milliseconds connect_timeout{10000};
  std::string user_agent;
  // false: never use a proxy named by the environment (http_proxy, ...).
  bool proxy_from_environment = true;
  TLSOptions tls;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // overrides the client's when non-zero
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole response. Transport failures
  // (refused, timeout, TLS) are errors; any HTTP status is a response.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request);

  // Sends the request and hands the body to `on_data` as it arrives, after
  // `on_status` has seen the status and headers. Stops when the body ends,
  // when a callback returns false, or when ctx is done. Returns the status.
  Result<int> Stream(const Context& ctx, const ClientRequest& request,
                     const std::function<bool(int status, const Headers& headers)>& on_status,
                     const std::function<bool(std::string_view data)>& on_data);

  const ClientOptions& options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes `s` for a URL query component.
std::string QueryEscape(std::string_view s);
// Percent-encodes `s` for one path segment.
std::string PathEscape(std::string_view s);
// Decodes %XX (and '+' as blank when `plus_as_space`); invalid escapes fail.
Result<std::string> Unescape(std::string_view s, bool plus_as_space);

}  // namespace orvane::http
