// Admin calls that reach out to another server: importing an identity
// provider's settings from its discovery document, and the LDAP and SMTP
// connection tests. They run outside the stand-in's lock (the peer may be the
// stand-in itself) and take copies of what they need.
#pragma once

#include <string>

#include "pkg/http/message.h"
#include "standins/identity-server/identity_server.h"

namespace orvane::standins::identity {

// POST identity-provider/import-config {"fromUrl", "providerId"}: the
// provider's config map from the OIDC discovery document at fromUrl.
http::Response ImportConfig(const Json& body);

// POST testLDAPConnection: "testConnection" connects to connectionUrl;
// "testAuthentication" also binds with bindDn and bindCredential.
http::Response TestLDAPConnection(const Json& body);

// POST testSMTPConnection: sends a test message from `from` to `recipient`
// as the settings say ("ssl": implicit TLS, "starttls": STARTTLS required,
// "auth": AUTH PLAIN with user and password). The server's certificate must
// chain to `ca_pem` (the system's authorities when empty).
http::Response TestSMTPConnection(const Json& body, const std::string& recipient, const std::string& ca_pem = "");

// A member as text: strings as they are, numbers and booleans printed
// (the admin console sends both forms); "" when absent.
std::string TextMember(const Json& j, const char* key);

}  // namespace orvane::standins::identity
