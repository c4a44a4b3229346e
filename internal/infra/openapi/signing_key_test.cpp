#include "internal/infra/openapi/signing_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"

namespace orvane::openapi {
namespace signing_key_test {
namespace {

namespace fs = std::filesystem;

const jwt::RsaPrivateKey& TestRsaKey() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}

std::shared_ptr<const SigningKey> TestKey() {
  static const auto key = *SigningKey::FromPem(TestRsaKey().ToPkcs1Pem());
  return key;
}

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("openapi-test-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string Segment(const std::string& token, int n) {
  size_t a = token.find('.'), b = token.rfind('.');
  std::string part = n == 0 ? token.substr(0, a) : n == 1 ? token.substr(a + 1, b - a - 1) : token.substr(b + 1);
  return n == 2 ? part : *jwt::Base64UrlDecode(part);
}

TEST(GenJwk, LoadsAPkcs1KeyFileAndComputesItsMembers) {
  TempDir dir;
  std::string pem = TestRsaKey().ToPkcs1Pem();
  auto key = SigningKey::GenJwk(dir.Write("jwk.pem", pem));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ((*key)->PrivateKey(), pem);
  EXPECT_EQ((*key)->JwkKty(), "RSA");
  EXPECT_EQ((*key)->JwkE(), "AQAB");
  EXPECT_EQ((*key)->JwkN(), jwt::Base64UrlEncode(TestRsaKey().PublicKey().Modulus()));
  jwt::Jwk published = (*key)->PublicJwk();
  EXPECT_EQ(published.kid, kKeyId);
  EXPECT_EQ(published.alg, "RS256");
  EXPECT_EQ(kKeyId.size(), 43u);
}

TEST(GenJwk, RefusesMissingUnreadableAndNonPkcs1Files) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing file", (dir.path() / "absent.pem").string()},
      {"no PEM block", dir.Write("text.pem", "just text\n")},
      {"PKCS #8 key", dir.Write("pkcs8.pem", TestRsaKey().ToPkcs8Pem())},
      {"public key", dir.Write("pub.pem", TestRsaKey().PublicKey().ToPem())},
      {"damaged block", dir.Write("bad.pem", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n")},
  };
  for (const auto& c : cases) {
    auto key = SigningKey::GenJwk(c.path);
    EXPECT_FALSE(key) << c.name;
  }
}

TEST(GenJwk, AcceptsAKeyMadeByTheOpensslCommandLine) {
  TempDir dir;
  std::string path = (dir.path() / "jwk.pem").string();
  std::string cmd = "openssl genrsa -traditional -out '" + path + "' 2048 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl command not available";
  EXPECT_TRUE(SigningKey::GenJwk(path));
}

TEST(OpenApiToken, IssuedTokenHasTheHeaderAndClaimsInOrderAndVerifies) {
  auto token = TestKey()->GenOpenApiUserToken("u-1", "ann", "tok-1", {"dev", "ops"}, 1900000000, 1700000000);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(Segment(*token, 0), R"({"alg":"RS256","kid":"b3J2YW5lLW9wZW4tYXBpLXNpZ25pbmcta2V5LXYwMDE","typ":"JWT"})");
  EXPECT_EQ(Segment(*token, 1),
            R"({"exp":1900000,"iat":1700000000,"iss":"orvane.io","sub":"u-1","preferred_username":"ann",)"
            R"("groups":["dev","ops"],"id":"tok-1"})");

  auto claims = TestKey()->Verify(*token, 1700000000);
  ASSERT_FALSE(claims) << "a ten-digit expiry is read as milliseconds, so this one is long past";

  auto lasting = *TestKey()->GenOpenApiUserToken("u-1", "ann", "tok-1", {}, 0, 1700000000);
  EXPECT_EQ(Segment(lasting, 1),
            R"({"iat":1700000000,"iss":"orvane.io","sub":"u-1","preferred_username":"ann","groups":[],"id":"tok-1"})");
  auto ok = TestKey()->Verify(lasting, 1800000000);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->subject, "u-1");
  EXPECT_EQ(ok->id, "tok-1");
  EXPECT_TRUE(ok->groups.empty());

  // Bytes that are not UTF-8 in user data are replaced, never thrown on.
  auto odd = TestKey()->GenOpenApiUserToken("u", "bad\xff", "i", {"\xfe"}, 0, 1700000000);
  ASSERT_TRUE(odd);
  EXPECT_EQ(TestKey()->Verify(*odd, 1700000000)->preferred_username, "bad\uFFFD");
}

TEST(OpenApiToken, ExpiryInSecondsOrMilliseconds) {
  struct Case {
    int64_t in;
    int64_t want;
  } cases[] = {
      {999999999, 999999999},
      {1000000000, 1000000},
      {1735689600123, 1735689600},
      {0, 0},
      {-99999999, -99999999},
      {-999999999, -999999},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpirySeconds(c.in), c.want) << c.in;
}

TEST(OpenApiToken, RefusesForgedAndUnacceptableTokens) {
  const int64_t now = 1700000000;
  auto other = *SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  const std::string good = *TestKey()->GenOpenApiUserToken("u", "n", "i", {}, 0, now);
  auto b64 = [](const std::string& s) { return jwt::Base64UrlEncode(s); };
  const std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string kid = std::string(kKeyId);

  auto signed_claims = [&](const std::string& claims, const std::string& key_id) {
    return *jwt::SignRS256(claims, TestRsaKey(), key_id);
  };
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"signed by another key", *other->GenOpenApiUserToken("u", "n", "i", {}, 0, now)},
      {"payload changed", good.substr(0, good.find('.') + 1) + b64(R"({"iss":"orvane.io","sub":"admin"})") +
                              good.substr(good.rfind('.'))},
      {"alg none", b64(R"({"alg":"none","kid":")" + kid + R"(","typ":"JWT"})") + "." + payload + "."},
      {"HS256", b64(R"({"alg":"HS256","kid":")" + kid + R"(","typ":"JWT"})") + "." + payload + "." + b64("mac")},
      {"missing kid", signed_claims(R"({"iss":"orvane.io","sub":"u"})", "")},
      {"other kid", signed_claims(R"({"iss":"orvane.io","sub":"u"})", "another-key")},
      {"expired", *TestKey()->GenOpenApiUserToken("u", "n", "i", {}, now - 1, now - 100)},
      {"issued in the future", *TestKey()->GenOpenApiUserToken("u", "n", "i", {}, 0, now + 60)},
      {"no issuer", signed_claims(R"({"sub":"u"})", kid)},
      {"other issuer", signed_claims(R"({"iss":"someone-else","sub":"u"})", kid)},
      {"groups not a list", signed_claims(R"({"iss":"orvane.io","groups":"x"})", kid)},
      {"garbage", "not.a.token"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(TestKey()->Verify(c.token, now)) << c.name;
  }
  EXPECT_TRUE(TestKey()->Verify(good, now));
}

TEST(OpenApiToken, KeyIdStaysTheSameWhenTheKeyFileChanges) {
  auto other = *SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  auto a = *TestKey()->GenOpenApiUserToken("u", "n", "i", {}, 0, 1);
  auto b = *other->GenOpenApiUserToken("u", "n", "i", {}, 0, 1);
  EXPECT_EQ(Segment(a, 0), Segment(b, 0));
  EXPECT_EQ(other->PublicJwk().kid, TestKey()->PublicJwk().kid);
  EXPECT_NE(other->JwkN(), TestKey()->JwkN());
}

TEST(GenUuid, IsARandomVersion4Uuid) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = GenUuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace signing_key_test
}  // namespace orvane::openapi
