/*
 * Runs RealmKeySource and the token verifier against an in-process identity server. The fixture
 * creates a realm with one client and one user, and the tests then obtain tokens and verify them
 * or look keys up directly. The server's own request record shows how often the key set was
 * fetched, which is how caching and the refetch limit are observed.
 */
#include "internal/infra/keycloak/realm_key_source.h"

#include <gtest/gtest.h>

#include "internal/infra/keycloak/testing/transports.h"
#include "pkg/jwt/jwt.h"

namespace orvane::keycloak {
namespace realm_key_source_test {
namespace {

using Json = nlohmann::json;
const Context ctx = Context::Background();

class RealmKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::identity::Options o;
    o.rsa_bits = 1024;
    // The clock reads skew_ at each call, so a test can move the server's time after it has
    // started.
    o.now = [this] { return jwt::UnixNow() + skew_; };
    server_ = std::make_unique<standins::identity::IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
    client_ = kelvoro::NewClient(testing::kStandinBase,
                                 {kelvoro::WithTransport(std::make_shared<testing::StandinTransport>(*server_))});
    // The order matters: the admin token is needed for the calls that follow, the realm must exist
    // before its client and user, and SetPassword needs the user id that CreateUser returned.
    std::string admin = client_->LoginAdmin(ctx, "admin", "admin", "master").value().AccessToken;
    ASSERT_TRUE(client_->CreateRealm(ctx, admin, kelvoro::RealmRepresentation(Json{{"realm", "prod"}})));
    ASSERT_TRUE(client_->CreateClient(ctx, admin, "prod", kelvoro::Client(Json{{"clientId", "web"}, {"secret", "s"}})));
    auto user = client_->CreateUser(ctx, admin, "prod", kelvoro::User(Json{{"username", "ann"}, {"enabled", true}}));
    ASSERT_TRUE(client_->SetPassword(ctx, admin, *user, "prod", "pw-123456", false));
    // The empty issuer list selects the match on the /realms/prod suffix.
    source_ = std::make_shared<RealmKeySource>(client_, "prod", RealmKeySource::Options{std::chrono::seconds(30), {}});
    verifier_ = std::make_shared<utils::TokenVerifier>(nullptr, source_);
  }
  // Logs ann in with the password grant on each call and returns the ID token, not the access
  // token.
  std::string UserToken() {
    kelvoro::TokenOptions o;
    o.ClientID = "web";
    o.ClientSecret = "s";
    o.GrantType = "password";
    o.Username = "ann";
    o.Password = "pw-123456";
    return client_->GetToken(ctx, "prod", o).value().IDToken;
  }
  // Counts key set requests that reached the server; answers from the client's cache do not
  // appear. The record is read by calling Handle directly, without going through the client.
  int CertFetches() {
    http::Request r;
    r.method = "GET";
    r.path = "/_standin/requests";
    int n = 0;
    for (const auto& e : Json::parse(server_->Handle(r).body)) n += e["path"] == "/auth/realms/prod/protocol/openid-connect/certs";
    return n;
  }

  // Members are destroyed in reverse order, so the client and its transport, which holds a
  // reference to the server, go before server_. The server's clock reads skew_, which therefore
  // stands first.
  int64_t skew_ = 0;
  std::unique_ptr<standins::identity::IdentityServer> server_;
  std::shared_ptr<kelvoro::Kelvoro> client_;
  std::shared_ptr<RealmKeySource> source_;
  std::shared_ptr<utils::TokenVerifier> verifier_;
};

TEST_F(RealmKeys, AStandinTokenVerifiesThroughTheRequestIdentityChecks) {
  auto claims = verifier_->Verify(ctx, UserToken());
  ASSERT_TRUE(claims) << claims.error().text();
  Json c = Json::parse(*claims);
  EXPECT_EQ(c["preferred_username"], "ann");
  EXPECT_TRUE(c.contains("session_state"));
  // This second token is a fresh login, yet the count below stays at 1 because its key comes from
  // the cached set.
  ASSERT_TRUE(verifier_->Verify(ctx, UserToken()));
  EXPECT_EQ(CertFetches(), 1);  // the key set is cached
}

TEST_F(RealmKeys, ForeignSignaturesExpiredTokensAndOtherRealmsAreRefused) {
  std::string good = UserToken();
  auto parsed = jwt::Parse(good).value();
  auto other = jwt::RsaPrivateKey::Generate(1024).value();
  // The forged token keeps the good payload and kid, so its key is found and only the signature is
  // wrong.
  auto forged = jwt::SignRS256(parsed.payload_json, other, parsed.header.kid).value();
  EXPECT_FALSE(verifier_->Verify(ctx, forged));

  skew_ = -100000;  // issued long ago: expired
  EXPECT_FALSE(verifier_->Verify(ctx, UserToken()));
  // The clock is put back so that the master token below is not refused merely for its age.
  skew_ = 0;

  std::string master = client_->LoginAdmin(ctx, "admin", "admin", "master").value().AccessToken;
  // The master token's own kid is passed, but the issuer is checked before any key is read, so the
  // error names the issuer and not a missing key.
  auto refused = source_->Lookup(ctx, "http://127.0.0.1:8080/auth/realms/master", jwt::Parse(master)->header.kid);
  EXPECT_EQ(refused.error().text(),
            "token issuer \"http://127.0.0.1:8080/auth/realms/master\" is not served by realm \"prod\"");
  EXPECT_FALSE(verifier_->Verify(ctx, master));
}

// The first verification makes fetch 1. The kid "rotated" misses in the cached set and forces
// fetch 2. "rotated-again" misses too, but falls within the 30 seconds, so the count stays at 2.
TEST_F(RealmKeys, AnUnknownKidRefetchesOnceWithinTheInterval) {
  ASSERT_TRUE(verifier_->Verify(ctx, UserToken()));
  const std::string iss = "http://127.0.0.1:8080/auth/realms/prod";
  EXPECT_EQ(source_->Lookup(ctx, iss, "rotated").error().text(), "cannot find a key to decode the token");
  EXPECT_EQ(CertFetches(), 2);
  EXPECT_FALSE(source_->Lookup(ctx, iss, "rotated-again"));
  EXPECT_EQ(CertFetches(), 2);
}

}  // namespace
}  // namespace realm_key_source_test
}  // namespace orvane::keycloak
