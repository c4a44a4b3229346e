/*
 * Builds clients with a two-second timeout and attaches a fresh one to a child context on each
 * call.
 */
#include "internal/infra/utils/http_client.h"

namespace orvane::utils {

std::shared_ptr<http::Client> DefaultHttpClient() {
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(2);
  return std::make_shared<http::Client>(options);
}

Context GetOIDCClientContext(const Context& c) { return c.WithValue(OIDCHttpClient{DefaultHttpClient()}); }

}  // namespace orvane::utils
