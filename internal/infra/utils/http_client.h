// The HTTP client handed to the OIDC discovery, OAuth2 token exchange and
// key-set requests of the login code.
#pragma once

#include <memory>

#include "pkg/base/context.h"
#include "pkg/http/client.h"

namespace orvane::utils {

// The context value under which OIDC and OAuth2 code finds its HTTP client.
struct OIDCHttpClient {
  std::shared_ptr<http::Client> client;
};

// A new client: 2 seconds for a whole request, certificates verified.
std::shared_ptr<http::Client> DefaultHttpClient();

// A child of `c` carrying a DefaultHttpClient as its OIDCHttpClient.
Context GetOIDCClientContext(const Context& c);

}  // namespace orvane::utils
