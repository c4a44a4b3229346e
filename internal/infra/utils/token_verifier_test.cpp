// The record check of open-API tokens: a token is honoured only while its
// record exists, belongs to its subject, is enabled and has not expired; its
// groups are the ones the record source gives now, not the ones it was
// issued with; and every reader of the request identity sees the same
// answer.
#include "internal/infra/utils/token_verifier.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/infra/utils/claims.h"
#include "internal/infra/utils/token.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/jwt.h"

namespace orvane::utils {
namespace token_verifier_test {
namespace {

constexpr int64_t kVerifierNow = 1700000000;

std::shared_ptr<const openapi::SigningKey> VerifierSigningKey() {
  static const auto key = *openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  return key;
}

// The store as the verifier sees it; records change between checks.
class FakeRecords : public IOpenApiTokenRecords {
 public:
  Result<std::optional<OpenApiTokenRecord>> Find(const Context&, const openapi::AccessToken& token) override {
    std::lock_guard lock(mu_);
    ++lookups;
    if (failing) return Fail("connection refused");
    auto it = rows.find(token.id);
    if (it == rows.end()) return std::optional<OpenApiTokenRecord>();
    return std::optional<OpenApiTokenRecord>(it->second);
  }
  std::map<std::string, OpenApiTokenRecord> rows;
  bool failing = false;
  int lookups = 0;

 private:
  std::mutex mu_;
};

Context Bearer(const std::string& token) {
  IncomingMetadata md;
  md.md.Append("authorization", "Bearer " + token);
  return Context::Background().WithValue(std::move(md));
}

class OpenApiRecordCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records_ = std::make_shared<FakeRecords>();
    verifier_ = std::make_shared<TokenVerifier>(VerifierSigningKey(), nullptr, [] { return kVerifierNow; }, records_);
    SetTokenVerifier(verifier_);
  }
  void TearDown() override { SetTokenVerifier(nullptr); }

  static std::string Token(const std::string& sub, const std::string& id, int64_t exp = 0) {
    return *VerifierSigningKey()->GenOpenApiUserToken(sub, "name-" + sub, id, {}, exp, kVerifierNow - 60);
  }

  std::shared_ptr<FakeRecords> records_;
  std::shared_ptr<TokenVerifier> verifier_;
};

TEST_F(OpenApiRecordCheckTest, OnlyALiveRecordOfTheSubjectVouchesForTheToken) {
  struct Case {
    const char* name;
    std::optional<OpenApiTokenRecord> record;  // none: no row
    bool accepted;
  } cases[] = {
      {"live, never expires", OpenApiTokenRecord{"u-1", true, std::nullopt}, true},
      {"live, expires later", OpenApiTokenRecord{"u-1", true, (kVerifierNow + 1) * 1000}, true},
      {"deleted", std::nullopt, false},
      {"disabled", OpenApiTokenRecord{"u-1", false, std::nullopt}, false},
      {"record expired", OpenApiTokenRecord{"u-1", true, (kVerifierNow - 1) * 1000}, false},
      {"record expires now", OpenApiTokenRecord{"u-1", true, kVerifierNow * 1000}, false},
      {"record expired before 1970", OpenApiTokenRecord{"u-1", true, -1}, false},
      {"record of another user", OpenApiTokenRecord{"u-2", true, std::nullopt}, false},
      {"record without owner", OpenApiTokenRecord{"", true, std::nullopt}, false},
  };
  const std::string token = Token("u-1", "tok-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records_->rows.clear();
    if (c.record) records_->rows["tok-1"] = *c.record;
    EXPECT_EQ(verifier_->Verify(Context::Background(), token).has_value(), c.accepted);
    // The request identity reads through the same check.
    auto uid = GetUidByJwtToken(Bearer(token));
    EXPECT_EQ(uid.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(uid.error().text(), "metadata does not have authorization");
    }
    EXPECT_EQ(GetUserNameAndGroupByJwt(Bearer(token)).has_value(), c.accepted);
    EXPECT_EQ(GetUserNameAndIdByJwt(token).has_value(), c.accepted);
  }
}

TEST_F(OpenApiRecordCheckTest, RevocationTakesEffectAtTheNextCheck) {
  const std::string token = Token("u-1", "tok-1");
  records_->rows["tok-1"] = {"u-1", true, std::nullopt};
  ASSERT_TRUE(GetUidByJwtToken(Bearer(token)));
  records_->rows["tok-1"].enabled = false;
  EXPECT_FALSE(GetUidByJwtToken(Bearer(token)));
  records_->rows["tok-1"].enabled = true;
  EXPECT_TRUE(GetUidByJwtToken(Bearer(token)));
  records_->rows.erase("tok-1");
  EXPECT_FALSE(GetUidByJwtToken(Bearer(token)));
  EXPECT_EQ(records_->lookups, 4);
  // The token was verified once and kept: the record is read all the same.
  EXPECT_EQ(verifier_->signature_checks(), 1u);
  EXPECT_EQ(verifier_->cache().size(), 1u);
}

TEST_F(OpenApiRecordCheckTest, AKeptTokenIsRefusedOnceItsExpiryHasPassed) {
  int64_t now = kVerifierNow;
  TokenVerifier verifier(VerifierSigningKey(), nullptr, [&now] { return now; }, records_);
  records_->rows["tok-1"] = {"u-1", true, std::nullopt};
  const std::string token = Token("u-1", "tok-1", (kVerifierNow + 60) * 1000);  // exp given in milliseconds
  ASSERT_TRUE(verifier.Check(Context::Background(), token));
  now = kVerifierNow + 60;
  ASSERT_TRUE(verifier.Check(Context::Background(), token));
  EXPECT_EQ(verifier.signature_checks(), 1u);
  now = kVerifierNow + 61;
  EXPECT_FALSE(verifier.Check(Context::Background(), token));
  EXPECT_EQ(verifier.cache().size(), 0u) << "a refusal is not kept";
}

TEST_F(OpenApiRecordCheckTest, RefusedWhenTheRecordCannotBeConsulted) {
  records_->rows["tok-1"] = {"u-1", true, std::nullopt};
  records_->rows[""] = {"u-1", true, std::nullopt};

  records_->failing = true;
  auto r = verifier_->Verify(Context::Background(), Token("u-1", "tok-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the access-token record cannot be read");
  records_->failing = false;

  // A token naming no record is no personal access token of ours.
  EXPECT_FALSE(verifier_->Verify(Context::Background(), Token("u-1", "")));

  // Without the records nothing vouches for an open-API token.
  TokenVerifier keyOnly(VerifierSigningKey(), nullptr, [] { return kVerifierNow; });
  EXPECT_FALSE(keyOnly.Verify(Context::Background(), Token("u-1", "tok-1")));
}

TEST_F(OpenApiRecordCheckTest, TheGroupsAreTheUsersCurrentOnesNotTheIssuedOnes) {
  const std::string token = *VerifierSigningKey()->GenOpenApiUserToken("u-1", "ann", "tok-1", {"dev", "ops"}, 0, kVerifierNow - 60);
  auto groupsNow = [&] { return GetUserNameAndGroupByJwt(Bearer(token)).value().groups; };

  records_->rows["tok-1"] = {"u-1", true, std::nullopt, {"dev", "ops"}};
  EXPECT_EQ(groupsNow(), (std::vector<std::string>{"dev", "ops"}));
  records_->rows["tok-1"].groups = {"ops"};
  EXPECT_EQ(groupsNow(), (std::vector<std::string>{"ops"})) << "removed from dev";
  records_->rows["tok-1"].groups = {};
  EXPECT_TRUE(groupsNow().empty()) << "in no group: the token names none";
  records_->rows["tok-1"].groups = {"admins"};
  EXPECT_EQ(groupsNow(), (std::vector<std::string>{"admins"})) << "joined later";

  // Every other claim stays as signed, and every reader sees the same claims.
  auto verified = verifier_->Verify(Context::Background(), token);
  ASSERT_TRUE(verified);
  auto claims = nlohmann::json::parse(*verified);
  EXPECT_EQ(claims["groups"], nlohmann::json({"admins"}));
  EXPECT_EQ(claims["sub"], "u-1");
  EXPECT_EQ(claims["id"], "tok-1");
  EXPECT_EQ(claims["iss"], "orvane.io");
  EXPECT_EQ(claims["preferred_username"], "ann");
  EXPECT_EQ(claims["iat"], kVerifierNow - 60);
  EXPECT_FALSE(claims.contains("exp"));
  auto formatted = FormatPayload("Bearer " + token);
  ASSERT_TRUE(formatted);
  EXPECT_EQ(*formatted, claims);
}

TEST_F(OpenApiRecordCheckTest, TheTokensOwnChecksComeFirst) {
  records_->rows["tok-1"] = {"u-1", true, std::nullopt};
  // Expired by its own claim, or signed by another key: refused before the
  // store is asked.
  const std::string expired = *VerifierSigningKey()->GenOpenApiUserToken("u-1", "n", "tok-1", {}, kVerifierNow - 1, kVerifierNow - 100);
  auto other = *openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  const std::string forged = *other->GenOpenApiUserToken("u-1", "n", "tok-1", {}, 0, kVerifierNow - 100);
  EXPECT_FALSE(verifier_->Verify(Context::Background(), expired));
  EXPECT_FALSE(verifier_->Verify(Context::Background(), forged));
  EXPECT_EQ(records_->lookups, 0);
}

// The product realm's key; tokens of any other issuer are refused by the
// source, as the identity server's key source refuses them.
constexpr const char* kProductRealm = "https://idp.example/auth/realms/orvane";
const jwt::RsaPrivateKey& ProductRealmKey() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}
class ProductRealmKeys : public IKeySource {
 public:
  Result<jwt::RsaPublicKey> Lookup(const Context&, std::string_view issuer, std::string_view) override {
    if (issuer != kProductRealm) return Fail("unknown issuer");
    return ProductRealmKey().PublicKey();
  }
};

TEST(RealmTokenAudience, OnlyTokensIssuedToTheProductClientOpenTheConsole) {
  auto verifier = std::make_shared<TokenVerifier>(nullptr, std::make_shared<ProductRealmKeys>(),
                                                  [] { return kVerifierNow; }, nullptr, "orvane");
  SetTokenVerifier(verifier);
  struct Case {
    const char* name;
    nlohmann::json claims;  // merged over a valid ID token of the product realm
    bool console;           // accepted on the console's routes
    bool facade;            // accepted on the facade's routes
  };
  const Case cases[] = {
      {"ID token of the product client", {{"azp", "orvane"}}, true, true},
      {"access token of the product client", {{"typ", "Bearer"}, {"aud", "account"}, {"azp", "orvane"}}, true, true},
      {"ID token, no azp, audience the product", {{"aud", "orvane"}}, true, true},
      {"ID token, no azp, audience list with the product", {{"aud", {"shop-app", "orvane"}}}, true, true},
      {"ID token of another client", {{"azp", "shop-app"}, {"aud", "shop-app"}}, false, true},
      {"another client's token naming the product in aud", {{"azp", "shop-app"}, {"aud", {"orvane"}}}, false, true},
      {"access token without azp, audience the product", {{"typ", "Bearer"}, {"aud", "orvane"}}, false, true},
      {"no azp and no audience", nlohmann::json::object(), false, true},
      {"azp that is not a text", {{"azp", {"orvane"}}}, false, true},
      {"audience that is a number", {{"aud", 7}}, false, true},
      {"another realm's issuer", {{"azp", "orvane"}, {"iss", "https://idp.example/auth/realms/master"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json claims{{"iss", kProductRealm}, {"sub", "u-1"}, {"preferred_username", "ann"},
                          {"exp", kVerifierNow + 300}, {"iat", kVerifierNow - 10}, {"typ", "ID"},
                          {"session_state", "s-1"}};
    claims.merge_patch(c.claims);
    const std::string token = *jwt::SignRS256(claims.dump(), ProductRealmKey(), "k1");
    EXPECT_EQ(verifier->Verify(Context::Background(), token).has_value(), c.console);
    EXPECT_EQ(verifier->Verify(AcceptAnyRealmClient(Context::Background()), token).has_value(), c.facade);
    // The identity readers see the same answer: a refused token is absent.
    auto uid = GetUidByJwtToken(Bearer(token));
    EXPECT_EQ(uid.has_value(), c.console);
    if (!c.console) {
      EXPECT_EQ(uid.error().text(), "metadata does not have authorization");
    }
    EXPECT_EQ(GetSessionStateByJwtToken(AcceptAnyRealmClient(Bearer(token))).has_value(), c.facade);
    // Kept after the facade accepted it, another client's token still does
    // not open the console.
    EXPECT_EQ(verifier->Check(Context::Background(), token).has_value(), c.console);
    EXPECT_EQ(GetUidByJwtToken(Bearer(token)).has_value(), c.console);
  }
  SetTokenVerifier(nullptr);
}

// A genuine realm token opens a route only as an ID or access token with an
// issue time and an expiry; any other is refused with the reason the caller
// is told, and a token that is not genuine carries no reason.
TEST(RealmTokenKindsAndTimes, OnlyBearerKindsWithALifetimePass) {
  auto verifier = std::make_shared<TokenVerifier>(nullptr, std::make_shared<ProductRealmKeys>(),
                                                  [] { return kVerifierNow; }, nullptr, "orvane");
  struct Case {
    const char* name;
    nlohmann::json claims;  // merged over an ID token of the product client
    std::vector<const char*> drop;
    std::string why;  // empty: accepted
  };
  const Case cases[] = {
      {"ID token", nlohmann::json::object(), {}, ""},
      {"access token", {{"typ", "Bearer"}}, {}, ""},
      {"expiry far ahead", {{"exp", int64_t{4102444800}}}, {}, ""},
      {"no kind", nlohmann::json::object(), {"typ"}, kNotBearerToken},
      {"kind not a text", {{"typ", 1}}, {}, kNotBearerToken},
      {"refresh token", {{"typ", "Refresh"}}, {}, kNotBearerToken},
      {"offline token", {{"typ", "Offline"}}, {}, kNotBearerToken},
      {"logout token", {{"typ", "Logout"}}, {}, kNotBearerToken},
      {"ID in lower case", {{"typ", "id"}}, {}, kNotBearerToken},
      {"bearer in lower case", {{"typ", "bearer"}}, {}, kNotBearerToken},
      {"no expiry", nlohmann::json::object(), {"exp"}, kTokenWithoutExpiry},
      {"expiry zero", {{"exp", 0}}, {}, kTokenExpired},
      {"negative expiry", {{"exp", -5}}, {}, kTokenExpired},
      {"expired", {{"exp", kVerifierNow - 1}}, {}, kTokenExpired},
      {"no issue time", nlohmann::json::object(), {"iat"}, kTokenWithoutIssueTime},
      {"issued in the future", {{"iat", kVerifierNow + 60}}, {}, kTokenNotValidYet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json claims{{"iss", kProductRealm}, {"sub", "u-1"}, {"azp", "orvane"}, {"typ", "ID"},
                          {"iat", kVerifierNow - 10}, {"exp", kVerifierNow + 300}};
    claims.merge_patch(c.claims);
    for (const char* d : c.drop) claims.erase(d);
    const std::string token = *jwt::SignRS256(claims.dump(), ProductRealmKey(), "k1");
    for (const Context& ctx : {Context::Background(), AcceptAnyRealmClient(Context::Background())}) {
      auto checked = verifier->Check(ctx, token);
      ASSERT_EQ(checked.has_value(), c.why.empty());
      if (checked) continue;
      const BearerRefused* refused = BearerRefusalIn(checked.error());
      ASSERT_NE(refused, nullptr) << checked.error().text();
      EXPECT_EQ(refused->why, c.why);
    }
  }
  // Not genuine: refused, with no reason to tell.
  const auto other = *jwt::RsaPrivateKey::Generate(2048);
  auto forged = verifier->Check(
      Context::Background(),
      *jwt::SignRS256(nlohmann::json{{"iss", kProductRealm}, {"sub", "u-1"}, {"azp", "orvane"}, {"typ", "Refresh"},
                                     {"iat", kVerifierNow}, {"exp", kVerifierNow - 5}}
                          .dump(),
                      other, "k1"));
  ASSERT_FALSE(forged);
  EXPECT_EQ(BearerRefusalIn(forged.error()), nullptr);
}

// The check a server makes on a request's head, before its body: made-up,
// forged, expired and non-bearer tokens are not genuine; a genuine one is
// kept, so that neither its next head check nor the request's own Check
// verifies its signature again.
TEST(GenuineTokens, OnlyTokensAnIssuerSignedPassAndAreVerifiedOnce) {
  auto verifier = std::make_shared<TokenVerifier>(VerifierSigningKey(), std::make_shared<ProductRealmKeys>(),
                                                  [] { return kVerifierNow; }, nullptr, "orvane");
  const nlohmann::json id{{"iss", kProductRealm}, {"sub", "u-1"},       {"azp", "orvane"},
                          {"typ", "ID"},          {"iat", kVerifierNow - 10}, {"exp", kVerifierNow + 300}};
  auto with = [&](nlohmann::json patch) {
    nlohmann::json claims = id;
    claims.merge_patch(patch);
    return *jwt::SignRS256(claims.dump(), ProductRealmKey(), "k1");
  };
  const auto other = *jwt::RsaPrivateKey::Generate(2048);
  struct Case {
    const char* name;
    std::string token;
  };
  const Case refused[] = {
      {"garbage", "garbage"},
      {"empty", ""},
      {"three parts of nothing", ".."},
      {"64 KiB", std::string(64 * 1024, 'a')},
      {"forged", *jwt::SignRS256(id.dump(), other, "k1")},
      {"expired", with({{"exp", kVerifierNow - 1}})},
      {"refresh token", with({{"typ", "Refresh"}})},
  };
  for (const auto& c : refused) EXPECT_FALSE(verifier->Genuine(Context::Background(), c.token)) << c.name;
  EXPECT_EQ(verifier->cache().size(), 0u);

  const std::string realm = with(nlohmann::json::object());
  const std::string personal = *VerifierSigningKey()->GenOpenApiUserToken("u-2", "name-u-2", "rec-1", {}, 0,
                                                                           kVerifierNow - 60);
  for (const std::string& token : {realm, personal}) {
    const uint64_t before = verifier->signature_checks();
    EXPECT_TRUE(verifier->Genuine(Context::Background(), token));
    EXPECT_TRUE(verifier->Genuine(Context::Background(), token));
    EXPECT_EQ(verifier->signature_checks(), before + 1);
  }
  // The request's own check takes the kept signature.
  const uint64_t before = verifier->signature_checks();
  EXPECT_TRUE(verifier->Check(Context::Background(), realm));
  EXPECT_EQ(verifier->signature_checks(), before);
}

}  // namespace
}  // namespace token_verifier_test
}  // namespace orvane::utils
