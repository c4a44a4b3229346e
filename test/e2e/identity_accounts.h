// Accounts of the identity stand-in as the end-to-end tests make and sign
// them in, over its REST API at `identityUrl` ("http://127.0.0.1:<port>").
// A failed step is a test failure; the value is then empty.
#pragma once

#include <string>

namespace orvane::e2e {

// The password every user made by CreateProductUser gets by default (meets
// the realm's policy).
inline constexpr const char* kE2EUserPassword = "E2e-Passw0rd!";

// A token of the identity server's own administrator (master realm,
// password `adminPassword`), for its admin REST API.
std::string IdentityMasterToken(const std::string& identityUrl, const std::string& adminPassword);

// Creates an enabled user of the product realm; its id.
std::string CreateProductUser(const std::string& identityUrl, const std::string& masterToken, const std::string& name,
                              const std::string& password = kE2EUserPassword);

// A password sign-in of `name` through the product client, as the console
// signs in; its access token (which carries the user's groups).
std::string ProductUserToken(const std::string& identityUrl, const std::string& masterToken, const std::string& name,
                             const std::string& password = kE2EUserPassword);

}  // namespace orvane::e2e
