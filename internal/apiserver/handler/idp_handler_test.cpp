// The identity-provider and OAuth2 provider handlers over their real stores
// and the identity-server stand-in: the rules and their texts, the alias
// rule wherever an alias builds an address, the masked secrets and the
// secret kept on update, the addresses built from the configured
// frontendUrl, refused enumeration numbers, and twenty creates of one alias
// at once.
#include <gtest/gtest.h>

#include <functional>

#include <latch>
#include <thread>
#include <vector>

#include "internal/apiserver/handler/idp_handler.h"
#include "internal/apiserver/handler/oauth2_handler.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/repository/idp_keycloak.h"
#include "internal/repository/oauth2_keycloak.h"
#include "internal/service/idp_service.h"
#include "internal/service/oauth2_service.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

using Json = nlohmann::json;
namespace kv = keycloak::kelvoro;
const Context idpCtx = Context::Background();
// The tail of a rule failure; the expected texts put "invalid <Request>.<Field>: " before it.
// CreateIDP writes the same words itself for an empty alias, so both sources must keep this
// wording.
constexpr char kMin1[] = "value length must be at least 1 runes";
// Spelled out again because the handler's own constant sits in an unnamed namespace of its source
// file. The handler also answers an alias of more than 255 bytes with this text, not just one with
// a refused character.
const std::string kAliasCharacters =
    "alias must not contain blanks, control characters, \".\" or \"..\" alone, or any of :/?#@!$&()*+,;=[]\\";

// No value leaves the realm attribute out, while an empty string stores it as present but empty.
// The handler tells these two apart on reading but refuses both, so the tests pass each of them.
config::Config ConfWithFrontend(const std::optional<std::string>& frontendUrl) {
  config::Config conf;
  conf.keycloak = keycloak::testing::ProductRealmConfig();
  // Writes through the optional realm representation without a check: the product realm
  // configuration has to carry one.
  if (frontendUrl) conf.keycloak.orvaneRealmRepresentation->attributes["frontendUrl"] = *frontendUrl;
  // The tests' discovery documents are served on loopback.
  conf.webhook.allowedHosts = {"127.0.0.1"};
  return conf;
}

// "<Code>: <message>" of a failed call, "OK" of a successful one.
template <class T>
std::string Outcome(const Result<T>& r) {
  // The value of a successful result is dropped here; a test that compares an address builds its
  // own "OK: " text from the result.
  if (r) return "OK";
  const rpc::Status st = rpc::FromError(r.error());
  return rpc::CodeName(st.code) + ": " + st.message;
}

// A request that passes every rule when the alias does. The alias goes in unchecked so that bad
// ones reach the handler. The provider id stays unset, and its default number is the one named
// oidc.
idppb::CreateIDPRequest CreateReq(const std::string& alias) {
  idppb::CreateIDPRequest req;
  req.set_alias(alias);
  req.set_display_name("Corp");
  req.set_client_id("cid");
  req.set_client_secret("s3cret");
  // Deliberately not client_secret_post: FillIdpInfo falls back to that value when a stored name
  // cannot be parsed, so reading it back would not show that the stored name was used.
  req.set_client_authentications(idppb::client_secret_jwt);
  req.set_authorization_url("https://sso.example/auth");
  req.set_user_info_url("https://sso.example/userinfo");
  req.set_token_url("https://sso.example/token");
  req.set_logout_url("https://sso.example/logout");
  req.set_enabled(true);
  return req;
}

// Builds on CreateReq, so the update carries the addresses a create with that request stored, and
// a test changes just the field it is about.
idppb::UpdateIDPRequest UpdateReq(const std::string& alias, const std::string& secret) {
  idppb::UpdateIDPRequest req;
  const auto c = CreateReq(alias);
  // Copying through the wire format works because both messages give these fields the same numbers
  // and types. Parsing clears the target first, so the secret has to be set afterwards.
  req.ParseFromString(c.SerializeAsString());  // the same twelve fields
  req.set_client_secret(secret);
  return req;
}

class IdpHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(idp_.Start());
    idps_ = Handler(ConfWithFrontend("https://console.example.org:8443/portal/"));
    oauth2_ = std::make_shared<Oauth2Handler>(
        std::make_shared<service::Oauth2Service>(std::make_shared<repository::Oauth2Keycloak>(idp_.client)),
        ConfWithFrontend("https://console.example.org:8443/portal/"));
  }
  // The framework calls this even when SetUp failed, so Close also follows an unsuccessful Start.
  void TearDown() override { idp_.Close(); }

  // Each call makes a new chain over the same client: handlers with different configurations still
  // see the same stored providers.
  std::shared_ptr<IDPHandler> Handler(const config::Config& conf) {
    return std::make_shared<IDPHandler>(
        std::make_shared<service::IDPService>(std::make_shared<repository::IDPKeycloak>(idp_.client)), conf);
  }
  // Reads past the handler, so the client secret shows as stored and not as the mask. The result
  // is unwrapped without a check, so use it for providers that exist.
  Json Stored(const std::string& alias) { return idp_.client->GetIdentityProvider(idpCtx, alias).value().json(); }
  // A failed read also counts as 0. Zero therefore means "no mappers" or "no such provider"; a
  // count of 1 proves both are there.
  size_t MapperCount(const std::string& alias) {
    auto m = idp_.client->GetIdentityProviderMappers(idpCtx, alias);
    return m ? m->size() : 0;
  }

  // Declared before the handlers so that it is destroyed after them: members go in reverse order,
  // and the handlers' repositories were given its client.
  keycloak::testing::StandinProductRealm idp_;
  std::shared_ptr<IDPHandler> idps_;
  std::shared_ptr<Oauth2Handler> oauth2_;
};

TEST_F(IdpHandlers, CreateChecksRulesAliasAndEnumerationsBeforeWriting) {
  // Made outside this API, with an alias this API would not accept.
  ASSERT_TRUE(idp_.client->CreateIdentityProvider(
      idpCtx, kv::IdentityProviderRepresentation(Json{{"alias", "corp-sso"}, {"providerId", "oidc"}})));
  // Returns a valid request with one thing changed, so the expected failure can come from that
  // change alone.
  auto with = [](const std::string& alias, auto change) {
    auto req = CreateReq(alias);
    change(req);
    return req;
  };
  const auto same = [](idppb::CreateIDPRequest&) {};
  // Eight failures in one answer: the alias failure that CreateIDP writes itself, then the
  // validator's seven, joined by "; " in field order.
  const std::string all7 = std::string("InvalidArgument: invalid CreateIDPRequest.Alias: ") + kMin1 +
                           "; invalid CreateIDPRequest.DisplayName: " + kMin1 +
                           "; invalid CreateIDPRequest.ClientId: " + kMin1 +
                           "; invalid CreateIDPRequest.ClientSecret: " + kMin1 +
                           "; invalid CreateIDPRequest.AuthorizationUrl: " + kMin1 +
                           "; invalid CreateIDPRequest.UserInfoUrl: " + kMin1 +
                           "; invalid CreateIDPRequest.TokenUrl: " + kMin1 +
                           "; invalid CreateIDPRequest.LogoutUrl: " + kMin1;
  // The rows follow the handler's order: field rules, taken alias, alias characters, enumeration
  // numbers, browser addresses. Numbers 7 and -1 name no value, yet the message type can carry
  // them, so the handler has to refuse them. "CORP" succeeds beside "corp" because aliases are
  // compared exactly.
  struct Case {
    const char* name;
    idppb::CreateIDPRequest req;
    std::string want;
  } cases[] = {
      {"nothing", idppb::CreateIDPRequest(), all7},
      {"taken alias, though not letters", CreateReq("corp-sso"), "InvalidArgument: alias already exists"},
      {"path", CreateReq("../x"), "InvalidArgument: " + kAliasCharacters},
      {"blank", CreateReq("new sso"), "InvalidArgument: " + kAliasCharacters},
      {"dot-dot", CreateReq(".."), "InvalidArgument: " + kAliasCharacters},
      {"empty alias", CreateReq(""), "InvalidArgument: invalid CreateIDPRequest.Alias: value length must be at least 1 runes"},
      {"auth number", with("corp", [](auto& r) { r.set_client_authentications(static_cast<idppb::ClientAuthentications>(7)); }),
       "InvalidArgument: unknown clientAuthentications: 7"},
      {"provider number", with("corp", [](auto& r) { r.set_provider_id(static_cast<idppb::ProviderType>(-1)); }),
       "InvalidArgument: unknown providerId: -1"},
      {"script logout", with("corp", [](auto& r) { r.set_logout_url("javascript://evil.example/%0Aalert(document.domain)"); }),
       "InvalidArgument: logoutUrl must be an absolute http or https address"},
      {"scheme-relative logout", with("corp", [](auto& r) { r.set_logout_url("//evil.example/logout"); }),
       "InvalidArgument: logoutUrl must be an absolute http or https address"},
      {"user-info logout", with("corp", [](auto& r) { r.set_logout_url("https://idp.example@evil.example/"); }),
       "InvalidArgument: logoutUrl must be an absolute http or https address"},
      {"line break in logout", with("corp", [](auto& r) { r.set_logout_url("https://idp.example/\r\nX: y"); }),
       "InvalidArgument: logoutUrl must be an absolute http or https address"},
      {"script authorization", with("corp", [](auto& r) { r.set_authorization_url("data:text/html,x"); }),
       "InvalidArgument: authorizationUrl must be an absolute http or https address"},
      {"ok", with("corp", same), "OK"},
      {"again", with("corp", same), "InvalidArgument: alias already exists"},
      {"other case", with("CORP", same), "OK"},
  };
  // The refused rows for "corp" come before the row that creates it. Had one of them written
  // anything, that row would answer "alias already exists" instead of OK.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(idps_->CreateIDP(idpCtx, c.req)), c.want) << c.name;
  }
  // Enumerations are stored by name, not by number.
  EXPECT_EQ(Stored("corp")["config"]["clientAuthentications"], "client_secret_jwt");
  EXPECT_EQ(Stored("corp")["providerId"], "oidc");
  // The successful create made one mapper, and the refused second create added none.
  EXPECT_EQ(MapperCount("corp"), 1u);
  // The refused "new sso" was not stored under a hyphenated spelling either.
  EXPECT_FALSE(idp_.client->GetIdentityProvider(idpCtx, "new-sso"));
}

// Follows one provider from create to delete, with a second one of another type beside it to show
// where this API stops.
TEST_F(IdpHandlers, ReadsAreMaskedAndAnUpdateWithTheMaskKeepsTheSecret) {
  ASSERT_EQ(Outcome(idps_->CreateIDP(idpCtx, CreateReq("corp"))), "OK");
  ASSERT_TRUE(idp_.client->CreateIdentityProvider(
      idpCtx, kv::IdentityProviderRepresentation(Json{{"alias", "wechatwork"}, {"providerId", "wechatwork"}})));
  idppb::GetIDPRequest get;
  get.set_alias("corp");
  auto got = idps_->GetIDP(idpCtx, get);
  ASSERT_TRUE(got);
  // FillIdpInfo copies the secret it is given, so the mask must already be in the record the
  // service returns.
  EXPECT_EQ(got->idp_info().client_secret(), "**********");
  EXPECT_EQ(got->idp_info().client_authentications(), idppb::client_secret_jwt);
  auto list = idps_->ListIDPs(idpCtx, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items_size(), 1) << "only OIDC providers are listed";
  EXPECT_EQ(list->items(0).alias(), "corp");
  EXPECT_EQ(list->items(0).client_secret(), "**********");

  // Sends back the ten asterisks exactly as a read returned them, as a client does that saves a
  // form without touching the secret.
  auto keep = UpdateReq("corp", "**********");
  keep.set_enable_auto_link_flow(false);
  ASSERT_EQ(Outcome(idps_->UpdateIDP(idpCtx, keep)), "OK");
  EXPECT_EQ(Stored("corp")["config"]["clientSecret"], "s3cret");
  // The mask stands for the stored secret only at the stored addresses.
  const std::string elsewhere =
      "InvalidArgument: the stored client secret is used only with the stored token, authorization and user-info "
      "addresses: enter the client secret to use other addresses";
  // Each function moves one address and leaves the other two as stored, so any one of the three is
  // enough for a refusal.
  for (auto aim : std::vector<std::function<void(idppb::UpdateIDPRequest&)>>{
           [](auto& r) { r.set_token_url("https://evil.example/token"); },
           [](auto& r) { r.set_authorization_url("https://evil.example/auth"); },
           [](auto& r) { r.set_user_info_url("https://evil.example/userinfo"); }}) {
    // Built anew in each round; otherwise the address moved in the round before would still be in
    // the request.
    auto moved = UpdateReq("corp", "**********");
    aim(moved);
    EXPECT_EQ(Outcome(idps_->UpdateIDP(idpCtx, moved)), elsewhere);
    EXPECT_EQ(Stored("corp")["config"]["tokenUrl"], "https://sso.example/token") << "nothing written";
  }
  // This is the secret already stored, typed out. It is accepted at a new address because the
  // refusal depends on the mask being sent, not on the secret being different.
  auto movedWithSecret = UpdateReq("corp", "s3cret");
  movedWithSecret.set_token_url("https://sso2.example/token");
  ASSERT_EQ(Outcome(idps_->UpdateIDP(idpCtx, movedWithSecret)), "OK") << "with the secret entered, any address";
  ASSERT_EQ(Outcome(idps_->UpdateIDP(idpCtx, UpdateReq("corp", "n3w"))), "OK");
  EXPECT_EQ(Stored("corp")["config"]["clientSecret"], "n3w");

  // The OAuth2 provider is no business of this API.
  get.set_alias("wechatwork");
  // The provider exists but reads just like a missing one: success without idpInfo.
  EXPECT_FALSE(idps_->GetIDP(idpCtx, get)->has_idp_info());
  // The request itself says oidc, by default. CheckOidcProvider goes by the type of the stored
  // provider, so a request cannot turn another provider into an OIDC one.
  EXPECT_EQ(Outcome(idps_->UpdateIDP(idpCtx, UpdateReq("wechatwork", "x"))),
            "InvalidArgument: identity provider wechatwork is not an OIDC provider");
  idppb::DeleteIDPRequest delOther;
  delOther.set_alias("wechatwork");
  EXPECT_EQ(Outcome(idps_->DeleteIDP(idpCtx, delOther)),
            "InvalidArgument: identity provider wechatwork is not an OIDC provider");
  // Still stored with its own type after the refused update and the refused delete.
  EXPECT_EQ(Stored("wechatwork")["providerId"], "wechatwork");

  get.set_alias("gone");
  auto missing = idps_->GetIDP(idpCtx, get);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_idp_info());
  // A refused update makes no mapper.
  EXPECT_EQ(Outcome(idps_->UpdateIDP(idpCtx, UpdateReq("gone", "x"))), "Internal: 404 Not Found: HTTP 404 Not Found");
  // CheckOidcProvider fails on its read before the update is attempted. Its not-found error
  // becomes Internal here, while GetIDP turns the same error into an empty answer.
  EXPECT_EQ(MapperCount("gone"), 0u);

  // Every method that puts an alias into an address checks it.
  for (const std::string bad : std::vector<std::string>{"", "a/b", "..", ".", "x y", "a?b", "a#b", "a\tb", std::string(256, 'a')}) {
    SCOPED_TRACE("alias '" + bad + "'");
    // Only the empty alias has its own text. The last alias is 256 bytes, one over the limit of
    // 255, and gets the character text although each of its characters is allowed.
    const std::string want =
        bad.empty() ? "InvalidArgument: alias must not be empty" : "InvalidArgument: " + kAliasCharacters;
    get.set_alias(bad);
    EXPECT_EQ(Outcome(idps_->GetIDP(idpCtx, get)), want);
    idppb::DeleteIDPRequest del;
    del.set_alias(bad);
    EXPECT_EQ(Outcome(idps_->DeleteIDP(idpCtx, del)), want);
    // The other fields are filled, so the validator passes and the alias check is the one that
    // answers.
    EXPECT_EQ(Outcome(idps_->UpdateIDP(idpCtx, UpdateReq(bad, "x"))), want);
    idppb::GetRedirectUrlRequest redirect;
    redirect.set_alias(bad);
    EXPECT_EQ(Outcome(idps_->GetRedirectUrl(idpCtx, redirect)), want);
  }
  idppb::DeleteIDPRequest del;
  del.set_alias("corp");
  EXPECT_EQ(Outcome(idps_->DeleteIDP(idpCtx, del)), "OK");
  // A repeated delete is an error: the provider type is read first, and that read finds nothing.
  EXPECT_EQ(Outcome(idps_->DeleteIDP(idpCtx, del)), "Internal: 404 Not Found: HTTP 404 Not Found");
}

// The redirect address is parsed and its path cleaned; the discovery address is made by cutting
// trailing slashes from the text and appending to it. One base can therefore pass one method and
// fail the other.
TEST_F(IdpHandlers, AddressesAreBuiltFromTheConfiguredFrontendUrl) {
  // Traced for the third row's redirect: the path /a/../b// joined with
  // /realms/orvane/broker/corp/endpoint cleans to /b/realms/orvane/broker/corp/endpoint, and the
  // query and fragment follow it unchanged. A missing and an empty frontendUrl give the same
  // refusals.
  struct Case {
    std::optional<std::string> frontendUrl;
    std::string redirect, wellKnown;
  } cases[] = {
      {"https://console.example.org:8443/portal/", "OK: https://console.example.org:8443/portal/realms/orvane/broker/corp/endpoint",
       "OK: https://console.example.org:8443/portal/realms/orvane/.well-known/openid-configuration"},
      {"https://c.example", "OK: https://c.example/realms/orvane/broker/corp/endpoint",
       "OK: https://c.example/realms/orvane/.well-known/openid-configuration"},
      {"https://c.example/a/../b//?x=1#f", "OK: https://c.example/b/realms/orvane/broker/corp/endpoint?x=1#f",
       "OK: https://c.example/a/../b//?x=1#f/realms/orvane/.well-known/openid-configuration"},
      {"https://c.example//", "OK: https://c.example/realms/orvane/broker/corp/endpoint",
       "OK: https://c.example/realms/orvane/.well-known/openid-configuration"},
      {std::nullopt, "InvalidArgument: failed to format frontendUrl", "InvalidArgument: frontendUrl does not exist"},
      {"", "InvalidArgument: failed to format frontendUrl", "InvalidArgument: frontendUrl does not exist"},
      {"http://[::1", "Internal: parse \"http://[::1\": ", "OK: http://[::1/realms/orvane/.well-known/openid-configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frontendUrl.value_or("(none)"));
    // A new handler for each row, because the constructor copies frontendUrl out of the
    // configuration and later changes would not reach it.
    auto h = Handler(ConfWithFrontend(c.frontendUrl));
    idppb::GetRedirectUrlRequest req;
    req.set_alias("corp");
    auto redirect = h->GetRedirectUrl(idpCtx, req);
    const std::string got = redirect ? "OK: " + redirect->url() : Outcome(redirect);
    // What follows this prefix is the URL parser's own message, so the test does not depend on its
    // wording.
    if (c.redirect.starts_with("Internal")) {
      EXPECT_TRUE(got.starts_with(c.redirect)) << got;
    } else {
      EXPECT_EQ(got, c.redirect);
    }
    auto wk = h->GetWellKnownUrl(idpCtx, {});
    EXPECT_EQ(wk ? "OK: " + wk->url() : Outcome(wk), c.wellKnown);
  }
}

TEST_F(IdpHandlers, ImportRefusesBadAddressesAndPassesTheServersVerdict) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"", std::string("InvalidArgument: invalid ImportIDPConfigRequest.FromUrl: ") + kMin1},
      {"ftp://x.example/doc", "InvalidArgument: fromUrl must be an http or https URL"},
      {"/.well-known/openid-configuration", "InvalidArgument: fromUrl must be an http or https URL"},
      {"http:///nohost", "InvalidArgument: fromUrl must be an http or https URL"},
      {"http://10.0.0.1:1/.well-known/openid-configuration",
       "InvalidArgument: fromUrl refused: 10.0.0.1, a private address (allow it in webhook.allowedHosts)"},
      {"http://127.0.0.1:1/.well-known/openid-configuration",
       "InvalidArgument: 400 Bad Request: Could not import the identity provider configuration: the discovery "
       "document could not be read"},
  };
  for (const auto& c : cases) {
    idppb::ImportIDPConfigRequest req;
    req.set_from_url(c.url);
    EXPECT_EQ(Outcome(idps_->ImportIDPConfig(idpCtx, req)), c.want) << c.url;
  }
}

// Twenty creates of one alias released together: one provider, one
// mapper, and every other caller told the alias is taken.
TEST_F(IdpHandlers, TwentySimultaneousCreatesOfOneAliasMakeOneProvider) {
  constexpr int kCallers = 20;
  // Sized before the threads start: each one writes its own element and nothing reallocates, so no
  // lock is needed.
  std::vector<std::string> outcomes(kCallers);
  {
    // Declared before the threads so that it outlives them. Leaving this block joins every
    // jthread, so the outcomes are complete when they are read below.
    std::latch go(kCallers);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      callers.emplace_back([&, i] {
        auto req = CreateReq("race");
        req.set_client_secret("secret-" + std::to_string(i));
        // The request is ready before the wait, so what runs at the same time is CreateIDP itself.
        go.arrive_and_wait();
        outcomes[i] = Outcome(idps_->CreateIDP(idpCtx, req));
      });
    }
  }
  int ok = 0;
  for (const auto& o : outcomes) {
    if (o == "OK") {
      ++ok;
    } else {
      // A caller may lose at the handler's list check or at the identity server's write. Both give
      // this text, so the test holds whatever the interleaving.
      EXPECT_EQ(o, "InvalidArgument: alias already exists");
    }
  }
  EXPECT_EQ(ok, 1);
  // The losing creates left no extra mapper behind.
  EXPECT_EQ(MapperCount("race"), 1u);
}

// The steps form one sequence over a single stored provider, so their order matters.
TEST_F(IdpHandlers, TheOauth2ProviderFromFirstReadToDelete) {
  // Nothing is stored yet, and the read still succeeds, with the provider type set and the text
  // fields blank.
  auto first = oauth2_->GetOauth2(idpCtx, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->provider_type(), oauthpb::wechatwork);
  // The joined text is empty only if all four fields are.
  EXPECT_EQ(first->display_name() + first->client_id() + first->client_secret() + first->agent_id(), "");

  oauthpb::CreateOauth2Request create;
  EXPECT_EQ(Outcome(oauth2_->CreateOauth2(idpCtx, create)),
            std::string("InvalidArgument: invalid CreateOauth2Request.DisplayName: ") + kMin1 +
                "; invalid CreateOauth2Request.ClientId: " + kMin1 + "; invalid CreateOauth2Request.ClientSecret: " +
                kMin1);
  create.set_display_name("WeCom");
  create.set_client_id("cid");
  create.set_client_secret("s3cret");
  // The required fields were filled first, so the refusal below comes from the number and not from
  // a field rule.
  create.set_provider_type(static_cast<oauthpb::ProviderType>(7));
  EXPECT_EQ(Outcome(oauth2_->CreateOauth2(idpCtx, create)), "InvalidArgument: unknown providerType: 7");
  create.set_provider_type(oauthpb::wechatwork);
  ASSERT_EQ(Outcome(oauth2_->CreateOauth2(idpCtx, create)), "OK");
  // Unlike CreateIDP, a second create here passes on the identity server's conflict as Internal.
  EXPECT_TRUE(Outcome(oauth2_->CreateOauth2(idpCtx, create)).starts_with("Internal: 409 Conflict: "));
  EXPECT_EQ(MapperCount("wechatwork"), 1u);

  auto got = oauth2_->GetOauth2(idpCtx, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->display_name(), "WeCom");
  EXPECT_EQ(got->client_secret(), "**********");

  oauthpb::UpdateOauth2Request update;
  // The secret is not among the required fields of an update, since leaving it empty has a meaning
  // of its own.
  EXPECT_EQ(Outcome(oauth2_->UpdateOauth2(idpCtx, update)),
            std::string("InvalidArgument: invalid UpdateOauth2Request.DisplayName: ") + kMin1 +
                "; invalid UpdateOauth2Request.ClientId: " + kMin1);
  update.set_display_name("WeCom 2");
  update.set_client_id("cid2");
  update.set_agent_id("1000");
  ASSERT_EQ(Outcome(oauth2_->UpdateOauth2(idpCtx, update)), "OK");
  // Read past the handler, because a read through it would show the mask and could not prove which
  // secret was kept.
  Json stored = Stored("wechatwork");
  EXPECT_EQ(stored["displayName"], "WeCom 2");
  EXPECT_EQ(stored["config"]["clientSecret"], "s3cret") << "an empty secret keeps the stored one";
  EXPECT_EQ(stored["config"]["agentId"], "1000");

  EXPECT_EQ(Outcome(oauth2_->DeleteOauth2(idpCtx, {})), "OK");
  EXPECT_TRUE(Outcome(oauth2_->DeleteOauth2(idpCtx, {})).starts_with("Internal: 404 Not Found"));
  // The request still satisfies the field rules, so this failure comes from the missing provider.
  EXPECT_TRUE(Outcome(oauth2_->UpdateOauth2(idpCtx, update)).starts_with("Internal: 404 Not Found"));
}

// The answer is the host with its port, if one is written, and without scheme, path or query. A
// missing frontendUrl, or one without a host, gives an empty domain and not an error.
TEST_F(IdpHandlers, TheOauth2RedirectDomainIsTheFrontendHost) {
  struct Case {
    std::optional<std::string> frontendUrl;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"https://console.example.org:8443/portal/x?y=1", "console.example.org:8443"},
      {"https://console.example.org/", "console.example.org"},
      {"console/path", ""},
  };
  for (const auto& c : cases) {
    Oauth2Handler h(std::make_shared<service::Oauth2Service>(std::make_shared<repository::Oauth2Keycloak>(idp_.client)),
                    ConfWithFrontend(c.frontendUrl));
    auto r = h.GetOauth2RedirectDomain(idpCtx, {});
    ASSERT_TRUE(r) << c.frontendUrl.value_or("(none)");
    EXPECT_EQ(r->redirect_domain(), c.want);
  }
  // Built without a service: the domain comes from the configuration alone, so this method must
  // not start to use the service.
  Oauth2Handler bad(nullptr, ConfWithFrontend("http://[::1"));
  auto r = bad.GetOauth2RedirectDomain(idpCtx, {});
  ASSERT_FALSE(r);
  // The same unclosed bracket makes GetRedirectUrl answer Internal; here the code is Unknown.
  EXPECT_EQ(rpc::FromError(r.error()).code, rpc::Code::kUnknown);
}

}  // namespace
}  // namespace orvane::apiserver::handler
