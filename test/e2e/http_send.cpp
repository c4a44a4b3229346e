/*
 * Makes one blocking HTTP exchange per call, with a client built for that call alone. Both
 * outcomes come back as a Reply: a transport failure becomes status 0 with the error text as body,
 * so callers need only check the status.
 */
#include "test/e2e/http_send.h"

#include <cctype>
#include <chrono>

#include "pkg/base/context.h"
#include "pkg/http/client.h"

namespace orvane::e2e {

Reply Send(const std::string& method, const std::string& url, const std::string& body, const std::string& token,
           const std::string& contentType, const std::map<std::string, std::string>& headers) {
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(10000);
  http::Client client(options);
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers.Set("Content-Type", contentType);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  // Runs last, so a caller's own Content-Type or Authorization is set after the two above.
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return Reply{0, resp.error().text(), {}};
  Reply reply{resp->status, resp->body, {}};
  for (const auto& [k, values] : resp->headers.map()) {
    std::string name = k;
    // The key "Location" becomes "location", which CreateProductUser looks up.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!values.empty()) reply.headers[name] = values.front();
  }
  return reply;
}

}  // namespace orvane::e2e
