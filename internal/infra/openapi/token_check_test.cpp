// Reading the access-token id of a presented open-API token: what counts as
// a token of ours (signature, key id, issuer, expiry) and the failure text
// of every way a request can present something else.
#include "internal/infra/openapi/token_check.h"

#include <gtest/gtest.h>

#include "pkg/base/metadata.h"
#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"

namespace orvane::openapi {
namespace token_check_test {
namespace {

constexpr int64_t kNow = 1'700'000'000;

const jwt::RsaPrivateKey& OurRsa() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}
const SigningKey& Ours() {
  static const auto key = *SigningKey::FromPem(OurRsa().ToPkcs1Pem());
  return *key;
}
const SigningKey& Theirs() {
  static const auto key = *SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  return *key;
}

Context WithAuthorization(std::initializer_list<std::string> values) {
  IncomingMetadata md;
  for (const auto& v : values) md.md.Append("authorization", v);
  return Context::Background().WithValue(std::move(md));
}

// `token` with its payload replaced by `claims`, the signature kept.
std::string WithPayload(const std::string& token, const std::string& claims) {
  const size_t a = token.find('.'), b = token.rfind('.');
  return token.substr(0, a + 1) + jwt::Base64UrlEncode(claims) + token.substr(b);
}

TEST(AccessTokenIdOfRequest, OnlyOurUnexpiredTokensGiveTheirId) {
  const std::string good = *Ours().GenOpenApiUserToken("u-1", "ann", "tok-1", {"dev"}, 0, kNow - 10);
  EXPECT_EQ(*AccessTokenIdOfRequest(WithAuthorization({"Bearer " + good}), Ours(), kNow), "tok-1");
  const std::string later = *Ours().GenOpenApiUserToken("u-1", "ann", "tok-2", {}, (kNow + 60) * 1000, kNow - 10);
  EXPECT_EQ(*AccessTokenIdOfRequest(WithAuthorization({"Bearer  " + later + " "}), Ours(), kNow), "tok-2");
  // Only the first value counts.
  EXPECT_EQ(*AccessTokenIdOfRequest(WithAuthorization({"Bearer " + good, "Bearer x"}), Ours(), kNow), "tok-1");

  const std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  std::string flipped = good;
  flipped[good.rfind('.') + 5] = flipped[good.rfind('.') + 5] == 'A' ? 'B' : 'A';
  const std::string realm =
      *jwt::SignRS256(R"({"iss":"https://idp/realms/orvane","sub":"u-1","id":"tok-1"})", OurRsa(), "realm-1");

  const struct {
    const char* what;
    std::string token;
    std::string starts;  // of the failure text
  } refused[] = {
      {"another user's id in the payload", WithPayload(good, R"({"iss":"orvane.io","sub":"u-1","id":"tok-9"})"),
       "jwt token cannot be verified: "},
      {"a changed signature", flipped, "jwt token cannot be verified: "},
      {"signed by another key", *Theirs().GenOpenApiUserToken("u-1", "ann", "tok-1", {}, 0, kNow - 10),
       "jwt token cannot be verified: "},
      {"our key under another key id", realm, "jwt token cannot be verified: "},
      {"expired", *Ours().GenOpenApiUserToken("u-1", "ann", "tok-1", {}, kNow - 1, kNow - 100),
       "jwt token cannot be verified: "},
      {"not of our issuer",
       *jwt::SignRS256(R"({"iss":"elsewhere","sub":"u-1","id":"tok-1"})", OurRsa(), kKeyId),
       "jwt token cannot be verified: "},
      {"unsigned", good.substr(0, good.rfind('.') + 1), "jwt token cannot be verified: "},
      {"no id", *jwt::SignRS256(R"({"iss":"orvane.io","sub":"u-1"})", OurRsa(), kKeyId),
       "jwt token does not exist id"},
      // The claims of our tokens are typed: a numeric id is no token of ours.
      {"a numeric id", *jwt::SignRS256(R"({"iss":"orvane.io","sub":"u-1","id":7})", OurRsa(), kKeyId),
       "jwt token cannot be verified: "},
      {"two parts", good.substr(0, good.rfind('.')), "jwt token cannot be format"},
      {"four parts", good + ".x", "jwt token cannot be format"},
      {"a payload that is not base64url", "a.!!!.c", ""},
      {"a payload that is not JSON", "a." + jwt::Base64UrlEncode("{not json") + ".c", ""},
      {"a payload that is a list", "a." + jwt::Base64UrlEncode("[1]") + ".c", "json: cannot unmarshal array"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = AccessTokenIdOfRequest(WithAuthorization({"Bearer " + c.token}), Ours(), kNow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error().text();
    EXPECT_FALSE(r.error().text().empty());
  }
}

TEST(AccessTokenIdOfRequest, RequestsWithoutAUsableBearerToken) {
  const struct {
    const char* what;
    Context ctx;
    const char* text;
  } cases[] = {
      {"no metadata", Context::Background(), "metadata does not exist"},
      {"no authorization", WithAuthorization({}), "metadata does not have authorization"},
      {"empty value", WithAuthorization({""}), "bearer token not found or bad format"},
      {"lower-case scheme", WithAuthorization({"bearer a.b.c"}), "bearer token not found or bad format"},
      {"scheme only", WithAuthorization({"Bearer"}), "bearer token not found or bad format"},
      {"three fields", WithAuthorization({"Bearer a.b.c d"}), "bearer token not found or bad format"},
      {"basic", WithAuthorization({"Basic YTpi"}), "bearer token not found or bad format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = AccessTokenIdOfRequest(c.ctx, Ours(), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace token_check_test
}  // namespace orvane::openapi
