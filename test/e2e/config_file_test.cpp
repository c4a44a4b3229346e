// The issuer addresses of the shipped configuration and of the end-to-end
// one are those the identity server serves: its discovery document answers
// there and names them as issuer, and its tokens carry them in "iss".
#include "test/e2e/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/infra/config/decode.h"
#include "internal/infra/keycloak/testing/transports.h"
#include "pkg/jwt/jwt.h"
#include "standins/identity-server/identity_server.h"

namespace orvane::e2e::config_file_test {
namespace {

using Json = nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class IssuerAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::identity::Options o;
    o.rsa_bits = 1024;
    o.admin_password = kE2EAdminPassword;
    server_ = std::make_unique<standins::identity::IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
  }

  // Sends to the stand-in as if it listened at the URL's host.
  http::Response Send(const std::string& method, const std::string& url, const std::string& form = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = form;
    if (!form.empty()) req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    return server_->Handle(keycloak::testing::ToServerRequest(req));
  }

  // Checks both realms of a configuration against the stand-in.
  void ExpectServed(const config::Config& c) {
    for (const auto& [realm, issuer] : {std::pair<std::string, std::string>{"master", c.oidcProvider.master},
                                        {"orvane", c.oidcProvider.orvane}}) {
      SCOPED_TRACE(realm + " " + issuer);
      EXPECT_EQ(issuer, c.keycloak.url + "/auth/realms/" + realm);
      if (realm != "master") {
        // The product realm exists once the service has set it up.
        auto token = AdminToken(c.keycloak.url);
        http::ClientRequest req;
        req.method = "POST";
        req.url = c.keycloak.url + "/auth/admin/realms/";
        req.headers.Set("Authorization", "Bearer " + token);
        req.headers.Set("Content-Type", "application/json");
        req.body = Json{{"realm", realm}, {"id", realm}, {"enabled", true}}.dump();
        ASSERT_EQ(server_->Handle(keycloak::testing::ToServerRequest(req)).status, 201);
      }
      auto discovery = Send("GET", issuer + "/.well-known/openid-configuration");
      ASSERT_EQ(discovery.status, 200) << discovery.body;
      EXPECT_EQ(Json::parse(discovery.body)["issuer"], issuer);
    }
    auto token = jwt::Parse(AdminToken(c.keycloak.url));
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(token->issuer, c.oidcProvider.master);
  }

  std::string AdminToken(const std::string& base) {
    auto r = Send("POST", base + "/auth/realms/master/protocol/openid-connect/token",
                  "client_id=admin-cli&grant_type=password&username=admin&password=" + std::string(kE2EAdminPassword));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body).value("access_token", "");
  }

  std::unique_ptr<standins::identity::IdentityServer> server_;
};

TEST_F(IssuerAddresses, TheShippedConfiguration) {
  const std::string text = ReadFile("config/config.yaml");
  ASSERT_FALSE(text.empty()) << "config/config.yaml not found from " << std::filesystem::current_path();
  auto c = config::decode::ParseConfig(text);
  ASSERT_TRUE(c) << c.error().text();
  ExpectServed(*c);
}

TEST_F(IssuerAddresses, TheEndToEndConfiguration) {
  ConfigValues v;
  v.keycloak_url = "http://127.0.0.1:18180";
  auto c = config::decode::ParseConfig(ConfigYaml(v));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(OidcIssuer(v, "orvane"), "http://127.0.0.1:18180/auth/realms/orvane");
  ExpectServed(*c);
}

}  // namespace
}  // namespace orvane::e2e::config_file_test
