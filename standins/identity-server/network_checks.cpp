// Routing of the admin calls that reach out to another server. What they need
// from the model is copied here, under the lock; the call itself runs later.
#include "standins/identity-server/network_checks.h"

#include "standins/identity-server/call.h"

namespace orvane::standins::identity {

namespace {

// The admin console sends this in place of a stored secret it does not show.
constexpr char kMaskedSecret[] = "**********";

}  // namespace

std::optional<http::Response> IdentityServer::AdminNetworkChecks(Call& c, Json& realm) {
  const auto& s = c.seg;
  bool import = s.size() == 2 && s[0] == "identity-provider" && s[1] == "import-config";
  bool ldap = s.size() == 1 && s[0] == "testLDAPConnection";
  bool smtp = s.size() == 1 && s[0] == "testSMTPConnection";
  if (!import && !ldap && !smtp) return std::nullopt;
  if (c.method != "POST") return reply::NotServed(c);
  Json body = c.Body();
  if (import) {
    c.deferred = [body] { return ImportConfig(body); };
  } else if (ldap) {
    // A masked credential means "the one stored in the LDAP component".
    std::string component = TextMember(body, "componentId");
    if (TextMember(body, "bindCredential") == kMaskedSecret && realm["components"].contains(component)) {
      const Json& stored = realm["components"][component].value("config", Json::object());
      auto it = stored.find("bindCredential");
      if (it != stored.end() && it->is_array() && !it->empty() && (*it)[0].is_string()) {
        body["bindCredential"] = (*it)[0];
      }
    }
    c.deferred = [body] { return TestLDAPConnection(body); };
  } else {
    if (TextMember(body, "password") == kMaskedSecret) {
      const Json& stored = realm["rep"].value("smtpServer", Json::object());
      body["password"] = TextMember(stored, "password");
    }
    // The test message goes to the calling administrator.
    std::string recipient;
    const Json& admins = db_["realms"]["master"]["users"];
    if (admins.contains(c.admin_user_id)) recipient = TextMember(admins[c.admin_user_id], "email");
    c.deferred = [body, recipient, ca = options_.smtp_ca_pem] { return TestSMTPConnection(body, recipient, ca); };
  }
  return reply::NoContent();
}

}  // namespace orvane::standins::identity
