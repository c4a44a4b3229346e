/*
 * Answers a request to import an identity provider's settings: ImportConfig checks the request,
 * fetches the OpenID discovery document from its fromUrl and returns the document's endpoints
 * under the configuration's own key names. Request and document are both read through TextMember,
 * so a missing member and an empty one count the same. Each check that fails ends the import at
 * once with a 400 reply.
 */
#include <chrono>

#include "pkg/base/context.h"
#include "pkg/http/client.h"
#include "standins/identity-server/call.h"
#include "standins/identity-server/network_checks.h"

namespace orvane::standins::identity {

// Scalars become text: true gives "true" and 443 gives "443". A missing member, null, an array or
// an object gives "".
std::string TextMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean() || it->is_number()) return it->dump();
  return "";
}

http::Response ImportConfig(const Json& body) {
  std::string provider = TextMember(body, "providerId");
  std::string url = TextMember(body, "fromUrl");
  if (provider != "oidc" && provider != "keycloak-oidc") {
    return reply::Error(400, "errorMessage", "Importing the configuration is served for providerId \"oidc\" only");
  }
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return reply::Error(400, "errorMessage", "fromUrl must be an http or https URL");
  }
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.connect_timeout = std::chrono::seconds(5);
  options.proxy_from_environment = false;
  http::Client client(options);
  http::ClientRequest request;
  request.url = url;
  request.headers.Set("Accept", "application/json");
  auto got = client.Do(Context::Background(), request);
  const char* failed = "Could not import the identity provider configuration: the discovery document could not be read";
  if (!got || got->status != 200) return reply::Error(400, "errorMessage", failed);
  Json doc;
  try {
    doc = Json::parse(got->body);
  } catch (...) {
    return reply::Error(400, "errorMessage", failed);
  }
  // Valid JSON such as [] or {} parses but stops here.
  if (!doc.is_object() || TextMember(doc, "authorization_endpoint").empty() ||
      TextMember(doc, "token_endpoint").empty()) {
    return reply::Error(400, "errorMessage", "Could not import the identity provider configuration: not an OpenID discovery document");
  }
  Json config = Json::object();
  const std::pair<const char*, const char*> fields[] = {{"issuer", "issuer"},
                                                        {"authorizationUrl", "authorization_endpoint"},
                                                        {"tokenUrl", "token_endpoint"},
                                                        {"userInfoUrl", "userinfo_endpoint"},
                                                        {"jwksUrl", "jwks_uri"},
                                                        {"logoutUrl", "end_session_endpoint"}};
  for (const auto& [name, member] : fields) {
    std::string value = TextMember(doc, member);
    // A member the document lacks leaves its key out instead of storing "".
    if (!value.empty()) config[name] = value;
  }
  // Signature checking is switched on only when there is a key set to check against; the values
  // are the text "true", not JSON booleans.
  if (config.contains("jwksUrl")) {
    config["validateSignature"] = "true";
    config["useJwksUrl"] = "true";
  }
  return reply::JSON(200, config);
}

}  // namespace orvane::standins::identity
