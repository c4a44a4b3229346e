#include "internal/infra/keycloak/kelvoro/transport.h"

#include "pkg/base/dependency_notes.h"

#include <map>
#include <mutex>

namespace orvane::keycloak::kelvoro {

namespace {

// A small cookie store: name=value pairs the server set, sent back on every
// later request of the same client. Attributes (path, expiry) are not
// tracked; the identity server's admin API does not depend on them.
class CookieJar {
 public:
  void Remember(const http::Headers& headers) {
    std::lock_guard lock(mu_);
    for (const auto& line : headers.Get("set-cookie")) {
      auto end = line.find(';');
      std::string pair = line.substr(0, end);
      auto eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (value.empty()) {
        cookies_.erase(name);
      } else {
        cookies_[name] = value;
      }
    }
  }
  std::string Header() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [k, v] : cookies_) out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> cookies_;
};

class HTTPTransport final : public Transport {
 public:
  HTTPTransport(const TrustSettings& trust, std::chrono::milliseconds timeout) : client_(Options(trust, timeout)) {}

  Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& request) override {
    http::ClientRequest req = request;
    if (std::string cookies = jar_.Header(); !cookies.empty() && !req.headers.Has("cookie")) {
      req.headers.Set("Cookie", cookies);
    }
    auto resp = client_.Do(ctx, req);
    if (resp) {
      jar_.Remember(resp->headers);
    } else if (!ctx.Done()) {
      // The client's text names the server's address: for the log only.
      NoteUnavailable(ctx, kIdentityServerUnreachable);
      NoteRawText(ctx, resp.error().text());
    }
    return resp;
  }

 private:
  static http::ClientOptions Options(const TrustSettings& trust, std::chrono::milliseconds timeout) {
    http::ClientOptions o;
    o.timeout = timeout;
    if (timeout.count() > 0) o.connect_timeout = timeout;
    o.proxy_from_environment = false;  // the identity server is reached directly
    o.tls.ca_file = trust.ca_file;
    o.tls.ca_pem = trust.ca_pem;
    return o;
  }

  http::Client client_;
  CookieJar jar_;
};

}  // namespace

std::shared_ptr<Transport> NewHTTPTransport(const TrustSettings& trust, std::chrono::milliseconds timeout) {
  return std::make_shared<HTTPTransport>(trust, timeout);
}

}  // namespace orvane::keycloak::kelvoro
