/*
 * Signs tokens in the process and passes them through the readers of token.h, to pin down which
 * claims come back and which error each bad input gives. The fixture installs a verifier built
 * from a fixed clock, a generated open-API key, a fake realm key source and a fake record source;
 * the helpers sign with those same keys, so a token verifies unless a test spoils it. A token then
 * goes into the "authorization" metadata of a context, or straight to the readers that take raw
 * text. The installed verifier is shared state: the readers find it without being handed it, so it
 * has to be set before they run and is removed after each test.
 */
#include "internal/infra/utils/token.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/infra/utils/claims.h"
#include "internal/infra/utils/token_verifier.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"
#include "pkg/rpc/status.h"

namespace orvane::utils {
namespace token_test {
namespace {

// The verifier's clock returns this value, so a token's times are judged against it and not
// against the day the tests run.
constexpr int64_t kNow = 1700000000;
// The claims literals below spell this issuer out again; the two must stay equal, or Lookup
// answers "unknown issuer" and good tokens fail.
constexpr const char* kRealm = "https://idp.example/realms/product";

// Made once and then reused, because generating an RSA key is slow and because the signer and
// FakeRealmKeys have to use the same pair.
const jwt::RsaPrivateKey& RealmKey() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}
// A separate pair from RealmKey, so that a realm signature cannot pass as an open-API one. It goes
// through PEM text because SigningKey is loaded from that form.
std::shared_ptr<const openapi::SigningKey> OpenApiKey() {
  static const auto key = *openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  return key;
}

// The identity server's realm keys, as the live key set would answer.
class FakeRealmKeys : public IKeySource {
 public:
  // Only the pair of kRealm and "realm-1" yields a key. The "other issuer" and "unknown kid" cases
  // rely on the two refusals.
  Result<jwt::RsaPublicKey> Lookup(const Context&, std::string_view issuer, std::string_view kid) override {
    if (issuer != kRealm) return Fail("unknown issuer");
    if (kid != "realm-1") return Fail("no key with this id");
    return RealmKey().PublicKey();
  }
};

// The records of the open-API tokens these tests issue: every one is live.
class LiveRecords : public IOpenApiTokenRecords {
 public:
  // The record repeats the token's own subject, so a refused open-API token in these tests was not
  // refused for want of a record.
  Result<std::optional<OpenApiTokenRecord>> Find(const Context&, const openapi::AccessToken& token) override {
    return std::optional<OpenApiTokenRecord>(OpenApiTokenRecord{token.subject, true, std::nullopt});
  }
};

// Signed by the realm; an ID token issued just now and valid for an hour,
// unless the claims give their own kind or times.
std::string RealmToken(const std::string& claims, const std::string& kid = "realm-1") {
  // Only missing claims are filled in: a token given exp 1699999999 keeps it and is expired, while
  // one without exp gets kNow + 3600 = 1700003600.
  nlohmann::json c = nlohmann::json::parse(claims);
  // The first pair spells out its type because the element type of the braced list is deduced from
  // it; the other two convert to it.
  for (const auto& [name, value] : {std::pair<const char*, nlohmann::json>{"typ", "ID"},
                                    {"iat", kNow - 10},
                                    {"exp", kNow + 3600}}) {
    if (!c.contains(name)) c[name] = value;
  }
  return *jwt::SignRS256(c.dump(), RealmKey(), kid);
}
std::string UserToken() {
  // The exp given here lies well past kNow, so RealmToken keeps it and adds only typ and iat. The
  // 7 among the groups is there to be skipped by the group reader. RS256 signatures are
  // deterministic, so repeated calls return the same text and may be compared.
  return RealmToken(R"({"iss":"https://idp.example/realms/product","exp":1800000000,"sub":"u-1",)"
                    R"("preferred_username":"ann","session_state":"s-1","groups":["dev",7,"ops"]})");
}

// Each value is appended under the same key in the order given, so two values stand for a repeated
// header.
Context WithAuthorization(std::initializer_list<std::string> values) {
  IncomingMetadata md;
  for (const auto& v : values) md.md.Append("authorization", v);
  return Context::Background().WithValue(std::move(md));
}

class IdentityTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new verifier for each test, so nothing one instance has remembered about a token reaches
    // the next test.
    SetTokenVerifier(std::make_shared<TokenVerifier>(OpenApiKey(), std::make_shared<FakeRealmKeys>(),
                                                     [] { return kNow; }, std::make_shared<LiveRecords>()));
  }
  void TearDown() override { SetTokenVerifier(nullptr); }
};

TEST_F(IdentityTokenTest, BearerTokenFormsAndStatusErrors) {
  // GetBearerToken only splits the value and verifies nothing, so "abc" will do as a token.
  EXPECT_EQ(*GetBearerToken(WithAuthorization({"Bearer abc"})), "abc");
  EXPECT_EQ(*GetBearerToken(WithAuthorization({"Bearer  abc"})), "abc");  // runs of blanks separate fields
  EXPECT_EQ(*GetBearerToken(WithAuthorization({"Bearer a", "Bearer b"})), "a");

  // Metadata without the authorization key, to tell that error apart from the one for a context
  // with no metadata at all.
  IncomingMetadata other;
  other.md.Append("x-other", "1");
  struct Case {
    const char* name;
    Context ctx;
    const char* message;
  } cases[] = {
      {"no metadata", Context::Background(), "metadata does not exist"},
      {"no key", Context::Background().WithValue(other), "metadata does not have authorization"},
      {"lower-case word", WithAuthorization({"bearer abc"}), "bearer token not found or bad format"},
      {"word alone", WithAuthorization({"Bearer"}), "bearer token not found or bad format"},
      {"third field", WithAuthorization({"Bearer abc def"}), "bearer token not found or bad format"},
      {"other scheme", WithAuthorization({"Basic abc"}), "bearer token not found or bad format"},
  };
  for (const auto& c : cases) {
    auto r = GetBearerToken(c.ctx);
    ASSERT_FALSE(r) << c.name;
    // The code is checked as well as the text, since callers receive these errors as gRPC
    // statuses. The ASSERT has to come first because st is dereferenced below.
    const rpc::Status* st = rpc::StatusOf(r.error());
    ASSERT_NE(st, nullptr) << c.name;
    EXPECT_EQ(st->code, rpc::Code::kInvalidArgument) << c.name;
    EXPECT_EQ(st->message, c.message) << c.name;
  }
}

TEST_F(IdentityTokenTest, PayloadFormatErrors) {
  const std::string good = UserToken();
  // Header and signature come from a genuine token, so in the cases built from them the payload is
  // the only part at fault. In the padded one, 16 characters long, the "=" stands at offset 15,
  // counted from 0, which is the byte the error names.
  const std::string header = good.substr(0, good.find('.'));
  const std::string sig = good.substr(good.rfind('.') + 1);
  struct Case {
    const char* name;
    std::string authorization;
    std::string error;
  } cases[] = {
      {"two parts", "Bearer a.b", "jwt token cannot be format"},
      {"four parts", "Bearer " + good + ".x", "jwt token cannot be format"},
      {"padded payload", "Bearer " + header + "." + "eyJzdWIiOiJ1In0=" + "." + sig, "illegal base64 data at input byte 15"},
      {"not bearer", "Token " + good, "bearer token not found or bad format"},
  };
  for (const auto& c : cases) {
    auto r = FormatPayload(c.authorization);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // Both payloads decode as base64url, but one is a JSON array and the other breaks off, so
  // neither gives an object of claims.
  EXPECT_FALSE(FormatPayload("Bearer " + header + "." + jwt::Base64UrlEncode("[1]") + "." + sig));
  EXPECT_FALSE(FormatPayload("Bearer " + header + "." + jwt::Base64UrlEncode("{") + "." + sig));
  auto claims = FormatPayload("Bearer " + good);
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ((*claims)["sub"], "u-1");
}

TEST_F(IdentityTokenTest, ClaimReadersOfAVerifiedToken) {
  Context ctx = WithAuthorization({"Bearer " + UserToken()});
  EXPECT_EQ(*GetUidByJwtToken(ctx), "u-1");
  EXPECT_EQ(*GetSessionStateByJwtToken(ctx), "s-1");
  auto who = GetUserNameAndGroupByJwt(ctx);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->username, "ann");
  EXPECT_EQ(who->groups, (std::vector<std::string>{"dev", "ops"}));  // the number is skipped

  // A claim of the wrong type counts as missing: the token verifies, yet its numeric sub gives the
  // same error as no sub.
  Context numeric = WithAuthorization({"Bearer " + RealmToken(R"({"iss":"https://idp.example/realms/product","sub":12})")});
  EXPECT_EQ(GetUidByJwtToken(numeric).error().text(), "jwt token does not exist sub");
  EXPECT_EQ(GetUserNameAndGroupByJwt(numeric).error().text(), "jwt token does not exist username");
  EXPECT_EQ(GetSessionStateByJwtToken(numeric).error().text(), "jwt token does not exist session_state");
  // The claim looked for here is "id", though the message names sub, as token.h states.
  EXPECT_EQ(GetJwtIdFromOpenApiJwtToken(numeric).error().text(), "jwt token does not exist sub");

  // A "groups" that is a string and not a list gives an empty list and no error, unlike a missing
  // username.
  Context no_groups = WithAuthorization(
      {"Bearer " + RealmToken(R"({"iss":"https://idp.example/realms/product","preferred_username":"bo","groups":"x"})")});
  EXPECT_TRUE(GetUserNameAndGroupByJwt(no_groups)->groups.empty());

  // Failures to get at a token keep their own messages; they are not turned into "metadata does
  // not have authorization".
  EXPECT_EQ(GetUidByJwtToken(Context::Background()).error().text(), "metadata does not exist");
  EXPECT_EQ(GetUidByJwtToken(WithAuthorization({"bearer x"})).error().text(), "bearer token not found or bad format");
}

TEST_F(IdentityTokenTest, OpenApiTokensAreCheckedAgainstTheOpenApiKey) {
  // The 0 in the fifth place does not make the token expired, whereas the "expired open-api" case
  // further down passes kNow - 1 there and is refused.
  auto token = *OpenApiKey()->GenOpenApiUserToken("u-9", "carl", "tok-9", {"g"}, 0, kNow - 10);
  Context ctx = WithAuthorization({"Bearer " + token});
  EXPECT_EQ(*GetJwtIdFromOpenApiJwtToken(ctx), "tok-9");
  EXPECT_EQ(*GetUidByJwtToken(ctx), "u-9");

  // A realm-signed token claiming the open-API issuer is not an open-API token.
  Context spoofed = WithAuthorization({"Bearer " + RealmToken(R"({"iss":"orvane.io","id":"x","sub":"admin"})",
                                                              std::string(openapi::kKeyId))});
  // The token names the open-API issuer and key id but carries a realm signature, so it fails
  // verification and counts as absent. Choosing the key by issuer must not let a realm token speak
  // for an open-API one.
  EXPECT_EQ(GetJwtIdFromOpenApiJwtToken(spoofed).error().text(), "metadata does not have authorization");
}

TEST_F(IdentityTokenTest, TokensThatFailVerificationCountAsAbsent) {
  const std::string good = UserToken();
  // The text between the first and the last dot: for "h.p.s" these are at 1 and 3, so it takes 3 -
  // 1 - 1 = 1 character from offset 2.
  const std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  auto b64 = [](const std::string& s) { return jwt::Base64UrlEncode(s); };
  // The forged token names "realm-1", so the key look-up succeeds and it is the signature that
  // does not match.
  auto other_key = *jwt::RsaPrivateKey::Generate(2048);
  // The cases made with RealmToken carry a real realm signature and are wrong only in kid, issuer
  // or time; "expired" ends one second before kNow. The "alg none" and HS256 cases keep the good
  // payload and change the header and signature around it.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"forged signature", *jwt::SignRS256(R"({"iss":"https://idp.example/realms/product","sub":"u-1"})", other_key, "realm-1")},
      {"payload swapped", good.substr(0, good.find('.') + 1) +
                              b64(R"({"iss":"https://idp.example/realms/product","sub":"admin"})") + good.substr(good.rfind('.'))},
      {"alg none", b64(R"({"alg":"none","kid":"realm-1"})") + "." + payload + "."},
      {"HS256", b64(R"({"alg":"HS256","kid":"realm-1","typ":"JWT"})") + "." + payload + "." + b64("mac-bytes")},
      {"missing kid", RealmToken(R"({"iss":"https://idp.example/realms/product","sub":"u-1"})", "")},
      {"unknown kid", RealmToken(R"({"iss":"https://idp.example/realms/product","sub":"u-1"})", "realm-2")},
      {"expired", RealmToken(R"({"iss":"https://idp.example/realms/product","sub":"u-1","exp":1699999999})")},
      {"other issuer", RealmToken(R"({"iss":"https://elsewhere/realms/x","sub":"u-1"})")},
      {"no issuer", RealmToken(R"({"sub":"u-1"})")},
      {"expired open-api", *OpenApiKey()->GenOpenApiUserToken("u", "n", "i", {}, kNow - 1, kNow - 100)},
  };
  // Each token is tried both ways: the context reader reports it as absent, while the raw reader
  // returns an error that callers can recognise as TokenNotVerified.
  for (const auto& c : cases) {
    auto r = GetUidByJwtToken(WithAuthorization({"Bearer " + c.token}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "metadata does not have authorization") << c.name;
    auto raw = GetUserIdAndSessionStateByJwt(c.token);
    ASSERT_FALSE(raw) << c.name;
    EXPECT_TRUE(raw.error().Is(TokenNotVerified())) << c.name << ": " << raw.error().text();
  }

  // The token is genuine and within its times, so the missing verifier alone causes the refusal.
  // This has to stay after the loop, which needs the verifier installed.
  SetTokenVerifier(nullptr);  // nothing installed: nothing is trusted
  EXPECT_FALSE(GetUidByJwtToken(WithAuthorization({"Bearer " + good})));
}

TEST_F(IdentityTokenTest, RawTokenReadersKeepThePartialResult) {
  auto both = GetUserNameAndIdByJwt(UserToken());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->username, "ann");
  EXPECT_EQ(both->id, "u-1");
  auto session = GetUserIdAndSessionStateByJwt(UserToken());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_state, "s-1");

  // The username is read first and is present, so the error about sub carries it as payload.
  auto name_only = GetUserNameAndIdByJwt(RealmToken(R"({"iss":"https://idp.example/realms/product","preferred_username":"ann"})"));
  ASSERT_FALSE(name_only);
  EXPECT_EQ(name_only.error().text(), "jwt token does not exist sub");
  EXPECT_EQ(name_only.error().As<UserNameAndId>()->username, "ann");

  // With the first claim missing there is no partial result: As gives null even though the token
  // does have a sub.
  auto nothing = GetUserNameAndIdByJwt(RealmToken(R"({"iss":"https://idp.example/realms/product","sub":"u"})"));
  EXPECT_EQ(nothing.error().text(), "jwt token does not exist username");
  EXPECT_EQ(nothing.error().As<UserNameAndId>(), nullptr);

  // Here the id is the first claim read, so it survives a missing session_state.
  auto id_only = GetUserIdAndSessionStateByJwt(RealmToken(R"({"iss":"https://idp.example/realms/product","sub":"u"})"));
  EXPECT_EQ(id_only.error().text(), "jwt token does not exist session_state");
  EXPECT_EQ(id_only.error().As<UserIdAndSessionState>()->id, "u");
  // Text without three parts gets the format error, not one about a claim.
  EXPECT_EQ(GetUserNameAndIdByJwt("a.b").error().text(), "jwt token cannot be format");
}

TEST_F(IdentityTokenTest, SetTokenToCtxReplacesTheAuthorization) {
  IncomingMetadata md;
  md.md.Append("authorization", "Bearer old-token");
  md.md.Append("x-request-id", "r1");
  Context old = Context::Background().WithValue(md);

  // The metadata holds an old token on purpose. Were the new value appended instead of set, the
  // readers would still take the old one, since they use the first value; hence the check for a
  // single value below.
  Context fresh = SetTokenToCtx(old, UserToken());
  EXPECT_EQ(*GetBearerToken(fresh), UserToken());
  EXPECT_EQ(fresh.Value<IncomingMetadata>()->md.Get("authorization").size(), 1u);
  EXPECT_EQ(fresh.Value<IncomingMetadata>()->md.First("x-request-id"), "r1");
  EXPECT_EQ(*GetUidByJwtToken(fresh), "u-1");
  EXPECT_EQ(*GetBearerToken(old), "old-token");  // the parent is untouched

  // A context without metadata gets its own, so a caller need not prepare any.
  Context from_nothing = SetTokenToCtx(Context::Background(), "t");
  EXPECT_EQ(*GetBearerToken(from_nothing), "t");
}

}  // namespace
}  // namespace token_test
}  // namespace orvane::utils
