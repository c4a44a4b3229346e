// The identity-provider stores (external OIDC providers and the OAuth2
// provider) against the identity-server stand-in: the records they write,
// secrets read back masked and kept when the mask (or, for the OAuth2
// provider, an empty secret) comes back, the source mapper made once and
// repaired by an update, and concurrent updates that never lose a secret or
// write the mask.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/repository/idp_keycloak.h"
#include "internal/repository/oauth2_keycloak.h"

namespace orvane::repository {
namespace {

using Json = nlohmann::json;
namespace kv = keycloak::kelvoro;
const Context idpCtx = Context::Background();

// The name and client id follow from the alias: "corp" gives "Corp corp" and "orvane-at-corp". The
// addresses are the same for every alias, so a masked update built here passes the address
// comparison in UpdateIdentityProvider.
domain::IDP Provider(const std::string& alias, const std::string& secret) {
  domain::IDP idp;
  idp.Alias = alias;
  idp.DisplayName = "Corp " + alias;
  idp.ClientId = "orvane-at-" + alias;
  idp.ClientSecret = secret;
  idp.ClientAuthentications = "client_secret_basic";
  idp.ProviderId = "oidc";
  idp.Enabled = true;
  idp.AuthorizationUrl = "https://sso.example/auth";
  idp.UserInfoUrl = "https://sso.example/userinfo";
  idp.TokenUrl = "https://sso.example/token";
  idp.LogoutUrl = "https://sso.example/logout";
  idp.EnableAutoLinkFlow = true;
  return idp;
}

class IdpStores : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(idp_.Start());
    oidc_ = std::make_unique<IDPKeycloak>(idp_.client);
    oauth2_ = std::make_unique<Oauth2Keycloak>(idp_.client);
  }
  void TearDown() override { idp_.Close(); }

  http::Response Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return keycloak::testing::StandinControl(*idp_.server, method, path, body);
  }
  // With the default of one, the fault is used up by the first matching request and the next one
  // goes through.
  void Fault(const std::string& method, const std::string& path, int status, int times = 1) {
    Control("POST", "/_standin/faults",
            {{"method", method}, {"path", path}, {"status", status}, {"body", R"({"errorMessage":"injected"})"},
             {"times", times}});
  }
  // Goes through the client and not through a store, so it shows the secret as stored instead of
  // the mask.
  Json Stored(const std::string& alias) { return idp_.client->GetIdentityProvider(idpCtx, alias).value().json(); }
  std::vector<kv::IdentityProviderMapper> Mappers(const std::string& alias) {
    return idp_.client->GetIdentityProviderMappers(idpCtx, alias).value();
  }
  // Faults are registered under this path, so it has to equal the one the client requests: "corp"
  // with "/mappers" ends in "/instances/corp/mappers".
  static std::string PathOf(const std::string& alias, const std::string& rest = "") {
    return "/auth/admin/realms/orvane/identity-provider/instances/" + alias + rest;
  }

  // Declared before the stores, so it is destroyed after them.
  keycloak::testing::StandinProductRealm idp_;
  std::unique_ptr<IDPKeycloak> oidc_;
  std::unique_ptr<Oauth2Keycloak> oauth2_;
};

TEST_F(IdpStores, AnOidcProviderIsWrittenWholeReadMaskedAndGetsOneSourceMapper) {
  ASSERT_TRUE(oidc_->CreateIdentityProvider(idpCtx, Provider("corp", "s3cret")));
  Json stored = Stored("corp");
  EXPECT_EQ(stored["providerId"], "oidc");
  EXPECT_EQ(stored["displayName"], "Corp corp");
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_EQ(stored["firstBrokerLoginFlowAlias"], "auto_link_flow");
  // The config is compared as a whole, so a setting too many fails the test just like a missing
  // one.
  EXPECT_EQ(stored["config"], (Json{{"syncMode", "IMPORT"},
                                    {"userInfoUrl", "https://sso.example/userinfo"},
                                    {"tokenUrl", "https://sso.example/token"},
                                    {"clientId", "orvane-at-corp"},
                                    {"authorizationUrl", "https://sso.example/auth"},
                                    {"logoutUrl", "https://sso.example/logout"},
                                    {"clientSecret", "s3cret"},
                                    {"clientAuthentications", "client_secret_basic"}}));
  auto mappers = Mappers("corp");
  ASSERT_EQ(mappers.size(), 1u);
  EXPECT_EQ(mappers[0].Name(), "ORVANE_SOURCE");
  EXPECT_EQ(mappers[0].IdentityProviderMapperType(), "hardcoded-attribute-idp-mapper");
  EXPECT_EQ(mappers[0].Config()->at("attribute.value"), "OIDC");
  EXPECT_EQ(mappers[0].Config()->at("are.claim.values.regex"), "false");

  // Equal to what was created except for the secret, so comparing whole structs checks the round
  // trip of the other fields too.
  domain::IDP want = Provider("corp", "**********");
  EXPECT_EQ(oidc_->GetIdentityProvider(idpCtx, "corp").value(), want);
  auto listed = oidc_->ListIdentityProvider(idpCtx).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], want);

  // Updates write everything again and find the mapper in place.
  domain::IDP changed = Provider("corp", "**********");
  // Three changes for three paths: the choice of flow, the fallback to the alias and a setting
  // written empty. The addresses that go with a kept secret stay as they were, otherwise the
  // masked update would be refused.
  changed.EnableAutoLinkFlow = false;
  changed.DisplayName = "";
  changed.LogoutUrl = "";
  ASSERT_TRUE(oidc_->UpdateIdentityProvider(idpCtx, changed));
  stored = Stored("corp");
  EXPECT_EQ(stored["firstBrokerLoginFlowAlias"], "first broker login");
  EXPECT_EQ(stored["config"]["clientSecret"], "s3cret") << "the mask keeps the stored secret";
  EXPECT_EQ(stored["config"]["logoutUrl"], "");
  EXPECT_EQ(oidc_->GetIdentityProvider(idpCtx, "corp")->DisplayName, "corp") << "an empty name reads as the alias";
  EXPECT_EQ(Mappers("corp").size(), 1u);
  // A secret other than the mask skips the read of the stored record and is written as sent.
  ASSERT_TRUE(oidc_->UpdateIdentityProvider(idpCtx, Provider("corp", "n3w")));
  EXPECT_EQ(Stored("corp")["config"]["clientSecret"], "n3w");

  ASSERT_TRUE(oidc_->DeleteIdentityProvider(idpCtx, "corp"));
  EXPECT_TRUE(keycloak::IsNotFound(oidc_->GetIdentityProvider(idpCtx, "corp").error()));
  // With the mask, the update starts by reading the stored record, so the deleted provider is
  // reported by that read and nothing is written.
  EXPECT_TRUE(keycloak::IsNotFound(oidc_->UpdateIdentityProvider(idpCtx, Provider("corp", "**********")).error()));
}

TEST_F(IdpStores, AFailedMapperStepLeavesTheProviderAndTheNextUpdateRepairsIt) {
  // Wraps each store's create and update in callables of one type, so that a single loop can run
  // the same steps on both. The alias and the expected source value are what differs in the
  // checks.
  struct Case {
    const char* name;
    std::function<Result<void>()> create, update;
    std::string alias, value;
  } cases[] = {
      {"oidc",
       [&]() -> Result<void> {
         // The new id is dropped here to fit the common Result<void>.
         if (auto r = oidc_->CreateIdentityProvider(idpCtx, Provider("corp", "s")); !r) return Fail(r.error());
         return Ok();
       },
       [&] { return oidc_->UpdateIdentityProvider(idpCtx, Provider("corp", "**********")); }, "corp", "OIDC"},
      {"oauth2",
       [&]() -> Result<void> {
         if (auto r = oauth2_->CreateOauth2Provider(idpCtx, {"wechatwork", "WeCom", "cid", "s", "1000"}); !r) {
           return Fail(r.error());
         }
         return Ok();
       },
       [&] { return oauth2_->UpdateOauth2Provider(idpCtx, {"wechatwork", "WeCom", "cid", "", "1000"}); }, "wechatwork",
       "WeChatWork"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Used up by the mapper creation inside create, so the mapper request of the later update is
    // answered normally.
    Fault("POST", PathOf(c.alias, "/mappers"), 400);
    auto created = c.create();
    ASSERT_FALSE(created);
    // Just the beginning is compared; the text after the status is left open.
    EXPECT_TRUE(created.error().text().starts_with("create IDP mapper failed: 400 Bad Request")) << created.error().text();
    // The provider is written before its mapper and is not rolled back, so it is still there after
    // the failed create.
    EXPECT_EQ(Stored(c.alias)["alias"], c.alias);
    EXPECT_TRUE(Mappers(c.alias).empty());
    // Sends the mask for the OIDC store and an empty secret for the OAuth2 one, so this update has
    // to repair the mapper and keep the secret at once.
    ASSERT_TRUE(c.update());
    auto mappers = Mappers(c.alias);
    ASSERT_EQ(mappers.size(), 1u);
    EXPECT_EQ(mappers[0].Config()->at("attribute.value"), c.value);
    EXPECT_EQ(Stored(c.alias)["config"]["clientSecret"], "s") << "the update kept the secret";
    // A mapper of that exact name, whatever its type, counts; another does not.
    ASSERT_TRUE(c.update());
    EXPECT_EQ(Mappers(c.alias).size(), 1u);
  }
  // Made directly through the client, so it has neither a source mapper nor any settings.
  ASSERT_TRUE(idp_.client->CreateIdentityProvider(idpCtx, kv::IdentityProviderRepresentation(
                                                           Json{{"alias", "other"}, {"providerId", "oidc"}})));
  // Differs from the expected name in letter case alone.
  ASSERT_TRUE(idp_.client->CreateIdentityProviderMapper(idpCtx, "other",
                                                        kv::IdentityProviderMapper(Json{{"name", "orvane_source"}})));
  // Needs a secret of its own: the record has no addresses, so sending the mask would fail the
  // address comparison before the mapper step is reached.
  ASSERT_TRUE(oidc_->UpdateIdentityProvider(idpCtx, Provider("other", "x")));
  EXPECT_EQ(Mappers("other").size(), 2u) << "the name is matched exactly";
}

TEST_F(IdpStores, TheOauth2ProviderReadsMaskedAndKeepsItsSecretOnAnEmptyOrMaskedUpdate) {
  // The two stores differ here: the OIDC store answers a missing provider with a not-found error.
  EXPECT_EQ(oauth2_->GetOauth2Provider(idpCtx, "wechatwork").value(), domain::Oauth2{}) << "none yet: empty, no error";
  ASSERT_TRUE(oauth2_->CreateOauth2Provider(idpCtx, {"wechatwork", "", "cid", "s3cret", ""}));
  Json stored = Stored("wechatwork");
  EXPECT_EQ(stored["providerId"], "wechatwork");
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_EQ(stored["firstBrokerLoginFlowAlias"], "first broker login");
  EXPECT_EQ(stored["config"], (Json{{"syncMode", "IMPORT"}, {"useJwksUrl", "true"}, {"clientId", "cid"},
                                    {"clientSecret", "s3cret"}, {"agentId", ""}}));
  // The name was created empty and reads back as "wechatwork", while the empty agent id stays
  // empty.
  EXPECT_EQ(oauth2_->GetOauth2Provider(idpCtx, "wechatwork").value(),
            (domain::Oauth2{"wechatwork", "wechatwork", "cid", "**********", ""}));
  // Both rounds also send a new name, client id and agent id, so the secret is kept by an update
  // that does write; the agent id is checked after the loop.
  for (const char* kept : {"", "**********"}) {
    ASSERT_TRUE(oauth2_->UpdateOauth2Provider(idpCtx, {"wechatwork", "WeCom", "cid2", kept, "1000"}));
    EXPECT_EQ(Stored("wechatwork")["config"]["clientSecret"], "s3cret") << "sent: '" << kept << "'";
  }
  EXPECT_EQ(Stored("wechatwork")["config"]["agentId"], "1000");
  ASSERT_TRUE(oauth2_->UpdateOauth2Provider(idpCtx, {"wechatwork", "WeCom", "cid2", "n3w", "1000"}));
  EXPECT_EQ(Stored("wechatwork")["config"]["clientSecret"], "n3w");
  // A second create is refused with an error that IsAlreadyExists still recognizes, so callers can
  // tell it from other failures.
  auto again = oauth2_->CreateOauth2Provider(idpCtx, {"wechatwork", "x", "y", "z", ""});
  ASSERT_FALSE(again);
  EXPECT_TRUE(keycloak::IsAlreadyExists(again.error())) << again.error().text();
  ASSERT_TRUE(oauth2_->DeleteOauth2Provider(idpCtx, "wechatwork"));
  // Even with a secret of its own, an update does not create a provider that is gone.
  EXPECT_FALSE(oauth2_->UpdateOauth2Provider(idpCtx, {"wechatwork", "WeCom", "cid", "new", ""}));
  EXPECT_FALSE(oauth2_->DeleteOauth2Provider(idpCtx, "wechatwork"));
}

// Twenty updates at once, one with a new secret and the others sending the
// mask back, while every write takes a while to land: the new secret is the
// one in force at the end (no update writes back the secret it replaced),
// the mask is never written, and the provider ends with one source mapper.
TEST_F(IdpStores, SimultaneousUpdatesNeverWriteTheMaskOrAnOutdatedSecret) {
  // Made without its mapper, so that the updates also race to add it.
  ASSERT_TRUE(idp_.client->CreateIdentityProvider(idpCtx, IDPKeycloak::RecordOf(Provider("corp", "first"))));
  // The count of 1000 is far above the 20 updates, so the delay does not run out midway. The 20 ms
  // stretch the time between reading the stored secret and writing it, which is where an unlocked
  // update would go wrong.
  Control("POST", "/_standin/faults",
          {{"method", "PUT"}, {"path", PathOf("corp")}, {"status", 0}, {"delayMs", 20}, {"times", 1000}});
  constexpr int kCallers = 20;
  {
    std::latch go(kCallers);
    // The threads join at the end of this block, so every update has finished before the fault is
    // removed and the result checked. The latch is declared first and therefore outlives them.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // Nobody passes until all 20 have arrived, so the updates start together.
        go.arrive_and_wait();
        // The new secret comes 5 ms after the others have set off, while the first delayed write
        // is still under way. Without the lock, the other updates would by then have read "first"
        // and could write it after "fresh".
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(oidc_->UpdateIdentityProvider(idpCtx, Provider("corp", i == 0 ? "fresh" : "**********")));
      });
    }
  }
  Control("DELETE", "/_standin/faults");
  // Holds for any order of the updates: masked ones that run before the new secret write "first"
  // again, and those after it read "fresh" and write that.
  EXPECT_EQ(Stored("corp")["config"]["clientSecret"], "fresh");
  EXPECT_EQ(Mappers("corp").size(), 1u);
}

}  // namespace
}  // namespace orvane::repository
