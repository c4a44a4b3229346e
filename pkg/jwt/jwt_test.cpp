#include "pkg/jwt/jwt.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/jwt/base64url.h"

namespace orvane::jwt::jwt_test {
namespace {

const RsaPrivateKey& TestKey() {
  static const RsaPrivateKey key = *RsaPrivateKey::Generate(2048);
  return key;
}
const RsaPrivateKey& OtherKey() {
  static const RsaPrivateKey key = *RsaPrivateKey::Generate(2048);
  return key;
}

KeyLookup KeyFor(const RsaPrivateKey& key, std::string kid = "k1") {
  return [pub = key.PublicKey(), kid](const Token& t) -> Result<RsaPublicKey> {
    if (t.header.kid != kid) return Fail("unknown kid");
    return pub;
  };
}

std::string Unsigned(const std::string& header, const std::string& claims, const std::string& sig = "") {
  return Base64UrlEncode(header) + "." + Base64UrlEncode(claims) + "." + Base64UrlEncode(sig);
}

// A token whose header names `alg` while its signature is made with `digest`.
std::string SignedUnder(const std::string& alg, Digest digest) {
  std::string input =
      Base64UrlEncode(R"({"alg":")" + alg + R"(","kid":"k1"})") + "." + Base64UrlEncode(R"({"sub":"u1"})");
  return input + "." + Base64UrlEncode(TestKey().Sign(digest, input).value());
}

Fault FaultOf(const Error& e) {
  const auto* v = e.As<ValidationError>();
  return v ? v->fault : static_cast<Fault>(-1);
}

TEST(JwtBase64Url, RoundTripsAndRefusesPaddingAndForeignCharacters) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00\x01", 4)}) {
    auto back = Base64UrlDecode(Base64UrlEncode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"Zm8=", "illegal base64 data at input byte 3"},
      {"Zm+v", "illegal base64 data at input byte 2"},
      {"Zm 8", "illegal base64 data at input byte 2"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = Base64UrlDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.error) << c.in;
  }
}

TEST(Jwt, SignedTokenVerifiesAndKeepsClaimsAsSent) {
  const std::string claims = R"({"sub":"u1","exp":2000000000,"iat":1000,"iss":"me","groups":["a"]})";
  auto token = SignRS256(claims, TestKey(), "k1");
  ASSERT_TRUE(token) << token.error().text();

  auto t = Verify(*token, KeyFor(TestKey()), {.now = 1700000000});
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->payload_json, claims);
  EXPECT_EQ(t->header.alg, "RS256");
  EXPECT_EQ(t->header.kid, "k1");
  EXPECT_EQ(t->header.typ, "JWT");
  EXPECT_EQ(t->issuer, "me");
  EXPECT_EQ(t->expires_at, 2000000000);
  EXPECT_EQ(t->issued_at, 1000);
  EXPECT_FALSE(t->not_before);

  auto header = Base64UrlDecode(token->substr(0, token->find('.')));
  EXPECT_EQ(*header, R"({"alg":"RS256","kid":"k1","typ":"JWT"})");
}

TEST(Jwt, EveryRsaAlgorithmSignsAndVerifies) {
  const std::string claims = R"({"sub":"u1","exp":2000000000})";
  for (const char* alg : {"RS256", "RS384", "RS512"}) {
    SCOPED_TRACE(alg);
    auto token = Sign(alg, claims, TestKey(), "k1");
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*Base64UrlDecode(token->substr(0, token->find('.'))),
              std::string(R"({"alg":")") + alg + R"(","kid":"k1","typ":"JWT"})");
    auto t = Verify(*token, KeyFor(TestKey()), {.now = 1700000000});
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->header.alg, alg);
    EXPECT_EQ(t->payload_json, claims);
    // The same algorithm under another key does not pass.
    auto other = Sign(alg, claims, OtherKey(), "k1").value();
    EXPECT_EQ(FaultOf(Verify(other, KeyFor(TestKey()), {.now = 1700000000}).error()), Fault::kBadSignature);
  }
  EXPECT_EQ(Sign("HS256", claims, TestKey(), "k1").error().text(),
            "jwt sign: signing method \"HS256\" is not supported");
  EXPECT_FALSE(Sign("none", claims, TestKey(), "k1"));
}

TEST(Jwt, RefusesForgedAndUnacceptableTokens) {
  const std::string good = *SignRS256(R"({"sub":"u1","exp":2000})", TestKey(), "k1");
  std::string forged_payload = good;
  {
    size_t a = good.find('.'), b = good.rfind('.');
    forged_payload = good.substr(0, a + 1) + Base64UrlEncode(R"({"sub":"admin","exp":2000})") + good.substr(b);
  }
  std::string last_char_flipped = good;
  last_char_flipped[last_char_flipped.size() - 2] = last_char_flipped[last_char_flipped.size() - 2] == 'A' ? 'B' : 'A';
  const std::string hs256_sig = std::string(32, 'x');

  struct Case {
    const char* name;
    std::string token;
    Fault fault;
    int64_t now = 1000;
  } cases[] = {
      {"payload swapped", forged_payload, Fault::kBadSignature},
      {"signature altered", last_char_flipped, Fault::kBadSignature},
      {"signed by another key", *SignRS256(R"({"sub":"u1"})", OtherKey(), "k1"), Fault::kBadSignature},
      {"alg none", Unsigned(R"({"alg":"none","kid":"k1"})", R"({"sub":"u1"})"), Fault::kBadAlgorithm},
      {"alg NONE", Unsigned(R"({"alg":"NONE","kid":"k1"})", R"({"sub":"u1"})"), Fault::kBadAlgorithm},
      {"HS256", Unsigned(R"({"alg":"HS256","kid":"k1"})", R"({"sub":"u1"})", hs256_sig), Fault::kBadAlgorithm},
      {"RS512 with a signature that is no signature",
       Unsigned(R"({"alg":"RS512","kid":"k1"})", R"({"sub":"u1"})", hs256_sig), Fault::kBadSignature},
      {"RS384 header over an RS256 signature", SignedUnder("RS384", Digest::kSha256), Fault::kBadSignature},
      {"RS256 header over an RS512 signature", SignedUnder("RS256", Digest::kSha512), Fault::kBadSignature},
      {"PS256", Unsigned(R"({"alg":"PS256","kid":"k1"})", R"({"sub":"u1"})", hs256_sig), Fault::kBadAlgorithm},
      {"ES384", Unsigned(R"({"alg":"ES384","kid":"k1"})", R"({"sub":"u1"})", hs256_sig), Fault::kBadAlgorithm},
      {"rs384 in lower case", Unsigned(R"({"alg":"rs384","kid":"k1"})", R"({"sub":"u1"})", hs256_sig),
       Fault::kBadAlgorithm},
      {"no alg", Unsigned(R"({"kid":"k1"})", R"({"sub":"u1"})"), Fault::kBadAlgorithm},
      {"missing kid", *SignRS256(R"({"sub":"u1"})", TestKey(), ""), Fault::kMissingKid},
      {"unknown kid", *SignRS256(R"({"sub":"u1"})", TestKey(), "k2"), Fault::kNoKey},
      {"expired", good, Fault::kExpired, 2001},
      {"issued in the future", *SignRS256(R"({"iat":1001})", TestKey(), "k1"), Fault::kUsedBeforeIssued},
      {"not valid yet", *SignRS256(R"({"nbf":1001})", TestKey(), "k1"), Fault::kNotValidYet},
      {"exp not a number", *SignRS256(R"({"exp":"2000"})", TestKey(), "k1"), Fault::kMalformed},
      {"two segments", "a.b", Fault::kMalformed},
      {"four segments", good + ".x", Fault::kMalformed},
      {"empty", "", Fault::kMalformed},
      {"header not JSON", Unsigned("{", R"({})"), Fault::kMalformed},
      {"claims not an object", Unsigned(R"({"alg":"RS256","kid":"k1"})", "[1]"), Fault::kMalformed},
      {"padded segment", good + "=", Fault::kMalformed},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.token, KeyFor(TestKey()), {.now = c.now});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(FaultOf(r.error()), c.fault) << c.name << ": " << r.error().text();
  }
}

TEST(Jwt, TimeBoundariesAndRequiredExpiry) {
  auto token = *SignRS256(R"({"exp":2000,"iat":1000,"nbf":1000})", TestKey(), "k1");
  EXPECT_TRUE(Verify(token, KeyFor(TestKey()), {.now = 2000}));  // exp itself still valid
  EXPECT_TRUE(Verify(token, KeyFor(TestKey()), {.now = 1000}));
  EXPECT_EQ(Verify(token, KeyFor(TestKey()), {.now = 2001}).error().text(), "token is expired");
  EXPECT_EQ(Verify(token, KeyFor(TestKey()), {.now = 999}).error().text(), "token used before issued");

  auto no_exp = *SignRS256(R"({"sub":"u"})", TestKey(), "k1");
  EXPECT_TRUE(Verify(no_exp, KeyFor(TestKey()), {.now = 5}));
  EXPECT_FALSE(Verify(no_exp, KeyFor(TestKey()), {.now = 5, .require_expiry = true}));
  EXPECT_TRUE(Verify(*SignRS256("{}", TestKey(), ""), KeyFor(TestKey(), ""), {.require_kid = false}));
}

TEST(Jwt, SignRefusesClaimsThatAreNotAnObject) {
  EXPECT_FALSE(SignRS256("[]", TestKey(), "k"));
  EXPECT_FALSE(SignRS256("{", TestKey(), "k"));
  EXPECT_FALSE(SignRS256("{}", RsaPrivateKey(), "k"));
  EXPECT_FALSE(SignRS256("{\"a\":\"\xff\"}", TestKey(), "k"));
  EXPECT_TRUE(SignRS256("{}", TestKey(), "k\xff"));  // replaced, not thrown on
}

}  // namespace
}  // namespace orvane::jwt::jwt_test
