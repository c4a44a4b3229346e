#include "pkg/jwt/jwk.h"

#include <gtest/gtest.h>

#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"

namespace orvane::jwt::jwk_test {
namespace {

const RsaPrivateKey& JwkTestKey() {
  static const RsaPrivateKey key = *RsaPrivateKey::Generate(2048);
  return key;
}

TEST(Jwk, PublicKeyRoundTripsThroughJsonAndChecksSignatures) {
  Jwk jwk = JwkFromPublicKey(JwkTestKey().PublicKey(), "kid-1", "RS256", "sig");
  EXPECT_EQ(jwk.kty, "RSA");
  EXPECT_EQ(jwk.e, "AQAB");
  EXPECT_EQ(Base64UrlDecode(jwk.n)->size(), 256u);

  std::string json = EncodeJwk(jwk);
  EXPECT_EQ(json.rfind(R"({"kty":"RSA","kid":"kid-1","use":"sig","alg":"RS256","n":")", 0), 0u) << json;
  auto back = DecodeJwk(json);
  ASSERT_TRUE(back);
  auto pub = PublicKeyFromJwk(*back);
  ASSERT_TRUE(pub) << pub.error().text();

  auto token = *SignRS256(R"({"a":1})", JwkTestKey(), "kid-1");
  auto ok = Verify(token, [&](const Token&) -> Result<RsaPublicKey> { return *pub; });
  EXPECT_TRUE(ok);
}

TEST(Jwk, SetRoundTripAndRefusals) {
  Jwk a = JwkFromPublicKey(JwkTestKey().PublicKey(), "a");
  Jwk b{"EC", "b", "", "", "", ""};
  auto set = DecodeJwkSet(EncodeJwkSet({a, b}));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ((*set)[0].n, a.n);
  EXPECT_EQ((*set)[1].kty, "EC");
  EXPECT_FALSE(PublicKeyFromJwk((*set)[1]));  // not RSA

  EXPECT_FALSE(DecodeJwkSet("{}"));
  EXPECT_FALSE(DecodeJwkSet("not json"));
  EXPECT_FALSE(DecodeJwkSet(R"({"keys":[{"kty":1}]})"));
  EXPECT_FALSE(PublicKeyFromJwk(Jwk{"RSA", "", "", "", "AQ==", "AQAB"}));
  EXPECT_FALSE(PublicKeyFromJwk(Jwk{"RSA", "", "", "", "", "AQAB"}));
}

TEST(RsaKeyPem, Pkcs1AndPkcs8Forms) {
  std::string pkcs1 = JwkTestKey().ToPkcs1Pem();
  std::string pkcs8 = JwkTestKey().ToPkcs8Pem();
  ASSERT_EQ(pkcs1.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u) << pkcs1;
  ASSERT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  auto from1 = RsaPrivateKey::FromPkcs1Pem(pkcs1);
  ASSERT_TRUE(from1) << from1.error().text();
  EXPECT_EQ(from1->PublicKey().Modulus(), JwkTestKey().PublicKey().Modulus());
  EXPECT_FALSE(RsaPrivateKey::FromPkcs1Pem(pkcs8));  // PKCS #8 is not PKCS #1
  EXPECT_TRUE(RsaPrivateKey::FromPem(pkcs1));
  EXPECT_TRUE(RsaPrivateKey::FromPem(pkcs8));

  // The type line of the block is not what decides.
  std::string relabelled = pkcs1;
  relabelled.replace(relabelled.find("RSA PRIVATE KEY"), 15, "SOMETHING ELSE!");
  relabelled.replace(relabelled.rfind("RSA PRIVATE KEY"), 15, "SOMETHING ELSE!");
  EXPECT_TRUE(RsaPrivateKey::FromPkcs1Pem(relabelled));

  EXPECT_FALSE(RsaPrivateKey::FromPkcs1Pem("no pem here"));
  EXPECT_FALSE(RsaPrivateKey::FromPem("no pem here"));
  EXPECT_FALSE(RsaPrivateKey::FromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));

  auto pub = RsaPublicKey::FromPem(JwkTestKey().PublicKey().ToPem());
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_EQ(pub->Exponent(), std::string("\x01\x00\x01", 3));
}

}  // namespace
}  // namespace orvane::jwt::jwk_test
