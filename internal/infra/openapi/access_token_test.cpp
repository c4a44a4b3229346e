#include "internal/infra/openapi/access_token.h"

#include <gtest/gtest.h>

#include "pkg/jwt/jwt.h"

namespace orvane::openapi {
namespace access_token_test {
namespace {

TEST(OpenApiAccessToken, ClaimChecks) {
  AccessToken with_iss;
  with_iss.issuer = "orvane.io";
  AccessToken without;
  EXPECT_TRUE(with_iss.VerifyIssuer("orvane.io", true));
  EXPECT_FALSE(with_iss.VerifyIssuer("orvane.io2", true));
  EXPECT_FALSE(with_iss.VerifyIssuer("orvane.i", false));
  EXPECT_FALSE(without.VerifyIssuer("orvane.io", true));
  EXPECT_TRUE(without.VerifyIssuer("orvane.io", false));
  EXPECT_TRUE(without.VerifyAudience("x", false));
  EXPECT_FALSE(without.VerifyAudience("x", true));

  AccessToken t;
  t.expires_at = 100;
  t.issued_at = 50;
  t.not_before = 60;
  EXPECT_TRUE(t.VerifyExpiresAt(100, true));
  EXPECT_FALSE(t.VerifyExpiresAt(101, true));
  EXPECT_TRUE(t.VerifyIssuedAt(50, true));
  EXPECT_FALSE(t.VerifyIssuedAt(49, true));
  EXPECT_FALSE(t.VerifyNotBefore(59, true));
  EXPECT_TRUE(without.VerifyExpiresAt(1, false));
  EXPECT_FALSE(without.VerifyExpiresAt(1, true));
}

TEST(OpenApiAccessToken, ValidNamesTheFailedCheck) {
  AccessToken t;
  t.expires_at = 100;
  t.issued_at = 50;
  t.not_before = 60;
  EXPECT_TRUE(t.Valid(70));
  struct Case {
    int64_t now;
    const char* text;
    jwt::Fault fault;
  } cases[] = {
      {101, "token is expired", jwt::Fault::kExpired},
      {49, "token used before issued", jwt::Fault::kUsedBeforeIssued},
      {55, "token is not valid yet", jwt::Fault::kNotValidYet},
  };
  for (const auto& c : cases) {
    auto r = t.Valid(c.now);
    ASSERT_FALSE(r) << c.now;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().As<jwt::ValidationError>()->fault, c.fault);
  }
  EXPECT_TRUE(AccessToken{}.Valid(0));
}

TEST(OpenApiAccessToken, JsonRoundTripAndRefusals) {
  AccessToken t;
  t.audience = "a";
  t.expires_at = 2;
  t.jwt_id = "j";
  t.issued_at = 1;
  t.issuer = "orvane.io";
  t.not_before = 1;
  t.subject = "s";
  t.preferred_username = "p";
  t.groups = {"g"};
  t.id = "i";
  EXPECT_EQ(t.ToJson(),
            R"({"aud":"a","exp":2,"jti":"j","iat":1,"iss":"orvane.io","nbf":1,"sub":"s","preferred_username":"p","groups":["g"],"id":"i"})");
  auto back = AccessToken::FromJson(t.ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToJson(), t.ToJson());
  EXPECT_FALSE(AccessToken::FromJson("[]"));
  EXPECT_FALSE(AccessToken::FromJson(R"({"exp":"soon"})"));
  EXPECT_FALSE(AccessToken::FromJson(R"({"groups":[1]})"));
}

}  // namespace
}  // namespace access_token_test
}  // namespace orvane::openapi
