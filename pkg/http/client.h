// HTTP client over libcurl: timeouts, TLS settings, keep-alive through a pool
// of handles, and streaming reads for watches. Redirects are never followed
// (a 3xx is the response) and no cookies are kept between requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // Addresses to use instead of name resolution, "host:port:address" each
  // (an IPv6 address in brackets). A caller that has checked where a name
  // points pins the connection to that address, so a second lookup (DNS
  // rebinding) cannot send it elsewhere.
  std::vector<std::string> resolve;
  // The most response body kept; 0: no limit. A longer body is cut there
  // (body_truncated), the rest is not read and the connection is dropped.
  // Room for a body is taken from its announced length, never beyond this
  // limit (64 MiB without one), whatever length a server announces.
  size_t max_response_bytes = 0;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string proto;   // of the status line: "HTTP/1.1", "HTTP/2"
  std::string reason;  // of the status line; may be empty (HTTP/2 has none)
  bool body_truncated = false;
};

// The parts of a URL as the client reads it (so a check made on them is a
// check of what the client will connect to).
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets for IPv6
  int port = 0;        // the explicit port, else the scheme's default
};
// Fails for a URL the client would not send (no scheme or host, bad syntax).
Result<URLParts> SplitURL(const std::string& url);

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
