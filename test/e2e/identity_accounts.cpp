/*
 * Obtains tokens and creates users through the identity server's REST API, each step being one
 * Send call. The administrator's token comes first, because creating a user and reading the
 * product client's secret both send it as their bearer token. Status checks are non-fatal
 * expectations, so a function carries on after one fails.
 */
#include "test/e2e/identity_accounts.h"

#include <gtest/gtest.h>

#include "pkg/http/client.h"
#include "test/e2e/http_send.h"

namespace orvane::e2e {
namespace identity_accounts {

const std::string kForm = "application/x-www-form-urlencoded";

}  // namespace identity_accounts

std::string IdentityMasterToken(const std::string& identityUrl, const std::string& adminPassword) {
  Reply master = Send("POST", identityUrl + "/auth/realms/master/protocol/openid-connect/token",
                      "grant_type=password&client_id=admin-cli&username=admin&password=" +
                          http::QueryEscape(adminPassword),
                      "", identity_accounts::kForm);
  EXPECT_EQ(master.status, 200) << master.body;
  return master.json().value("access_token", "");
}

std::string CreateProductUser(const std::string& identityUrl, const std::string& masterToken, const std::string& name,
                              const std::string& password) {
  // The extra braces around the credential make "credentials" an array holding one object, not an
  // object.
  Json account{{"username", name},
               {"enabled", true},
               {"credentials", {{{"type", "password"}, {"value", password}, {"temporary", false}}}}};
  Reply created = Send("POST", identityUrl + "/auth/admin/realms/orvane/users", account.dump(), masterToken);
  EXPECT_EQ(created.status, 201) << created.body;
  // The new account's address ends with its id.
  const std::string location = created.headers.count("location") ? created.headers["location"] : "";
  // ".../users/42" gives "42". Without a slash, find_last_of returns npos, and npos + 1 wraps to
  // 0, so an absent header gives an empty id.
  return location.substr(location.find_last_of('/') + 1);
}

std::string ProductUserToken(const std::string& identityUrl, const std::string& masterToken, const std::string& name,
                             const std::string& password) {
  // Through the product client, whose tokens carry the user's groups (the
  // realm set-up gives that client the groups mapper); only its tokens open
  // the console.
  Reply clients = Send("GET", identityUrl + "/auth/admin/realms/orvane/clients?clientId=orvane", "", masterToken);
  EXPECT_EQ(clients.status, 200) << clients.body;
  const Json list = clients.json();
  // The expectation above does not stop the function; this does, before list[0] is read. A body
  // that failed to parse is not an array either, so it also ends here.
  if (!list.is_array() || list.empty()) return "";
  // The secret's path takes this id from the lookup, not the clientId "orvane" used to search.
  const std::string id = list[0].value("id", "");
  Reply secret =
      Send("GET", identityUrl + "/auth/admin/realms/orvane/clients/" + id + "/client-secret", "", masterToken);
  EXPECT_EQ(secret.status, 200) << secret.body;
  // The secret, name and password are escaped since a raw "&" would end the form field early:
  // "a&b" must travel as "a%26b".
  Reply token = Send("POST", identityUrl + "/auth/realms/orvane/protocol/openid-connect/token",
                     "grant_type=password&client_id=orvane&client_secret=" +
                         http::QueryEscape(secret.json().value("value", "")) + "&username=" + http::QueryEscape(name) +
                         "&password=" + http::QueryEscape(password),
                     "", identity_accounts::kForm);
  EXPECT_EQ(token.status, 200) << token.body;
  return token.json().value("access_token", "");
}

}  // namespace orvane::e2e
