// The open-API key set and token check on a running system, as another
// party uses them: it fetches the key set over REST, verifies a personal
// access token's signature with OpenSSL from the published modulus and
// exponent, and asks the token check, which answers success only while the
// token is genuine, unexpired and its record is live (tampered, expired,
// disabled and deleted tokens fail). Direct gRPC calls get the same answers
// as REST.
#include <grpcpp/grpcpp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <ctime>

#include "api/protogen/v1alpha1/openapi/openapi.grpc.pb.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// base64url without padding, decoded here rather than by the system's own
// helpers, so that the published form is checked as an outsider reads it.
std::string FromBase64Url(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) return "<not base64url>";
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Whether `signature` is an RS256 signature of `signed_part` under the RSA
// key of modulus `n` and exponent `e` (big-endian bytes), by OpenSSL alone.
bool VerifyRs256(const std::string& n, const std::string& e, const std::string& signed_part,
                 const std::string& signature) {
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
       EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                        reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return ok;
}

// One answer of the token check: the HTTP status or gRPC code, and the text.
struct Answer {
  int code = -1;
  std::string text;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << a.code << " " << a.text; }

class OpenapiE2E : public SystemFixture {
 protected:
  std::unique_ptr<::v1alpha1::audit::Openapi::Stub> Stub() {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
    return ::v1alpha1::audit::Openapi::NewStub(channel);
  }
  // The check over REST, its status mapped to the gRPC code it stands for.
  Answer RestCheck(const std::string& authorization) {
    std::map<std::string, std::string> headers;
    if (!authorization.empty()) headers["Authorization"] = authorization;
    Reply r = Send("GET", Api("auth-token"), "", "", "application/json", headers);
    const Json body = r.json();
    const std::string text = body.is_object() ? body.value("message", "") : r.body;
    return {r.status == 200 ? 0 : r.status == 400 ? 3 : 1000 + r.status, text};
  }
  Answer GrpcCheck(const std::string& authorization) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    if (!authorization.empty()) c.AddMetadata("authorization", authorization);
    ::v1alpha1::audit::AuthTokenResponse resp;
    grpc::Status st = Stub()->AuthToken(&c, {}, &resp);
    return {static_cast<int>(st.error_code()), st.ok() ? resp.message() : st.error_message()};
  }
  // The check's answer, asserted equal over both ways in.
  Answer Check(const std::string& token) {
    const std::string authorization = token.empty() ? "" : "Bearer " + token;
    Answer rest = RestCheck(authorization);
    EXPECT_EQ(GrpcCheck(authorization), rest) << "direct gRPC answers as REST does";
    return rest;
  }
  static bool StartsWith(const Answer& a, int code, const std::string& prefix) {
    return a.code == code && a.text.starts_with(prefix);
  }
};

TEST_F(OpenapiE2E, PublishedKeyVerifiesIssuedTokensAndTheCheckFollowsTheRecord) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  const std::string tinaId = CreateUser("tina");
  const std::string tina = UserToken("tina");
  ASSERT_FALSE(tina.empty());

  // The key set, read anonymously.
  Reply certs = Send("GET", Api("certs"));
  ASSERT_EQ(certs.status, 200) << certs.body;
  const Json set = certs.json();
  ASSERT_TRUE(set.is_object() && set.size() == 1 && set["keys"].is_array()) << certs.body;
  ASSERT_EQ(set["keys"].size(), 1u) << certs.body;
  const Json key = set["keys"][0];
  EXPECT_EQ(key.size(), 6u) << key.dump();
  EXPECT_EQ(key.value("kty", ""), "RSA");
  EXPECT_EQ(key.value("alg", "?"), "");
  EXPECT_EQ(key.value("use", "?"), "");
  const std::string kid = key.value("kid", "");
  EXPECT_EQ(kid.size(), 43u);
  EXPECT_EQ(kid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const std::string n = FromBase64Url(key.value("n", "")), e = FromBase64Url(key.value("e", ""));
  EXPECT_EQ(n.size(), 256u) << "the fixture's 2048-bit key";
  {
    grpc::ClientContext c;
    ::v1alpha1::audit::CertsResponse direct;
    ASSERT_TRUE(Stub()->Certs(&c, {}, &direct).ok());
    ASSERT_EQ(direct.keys_size(), 1);
    EXPECT_EQ(direct.keys(0).n(), key.value("n", ""));
    EXPECT_EQ(direct.keys(0).kid(), kid);
  }

  // A token from the access-token API verifies under the published key.
  Reply created = Send("POST", Api("current-user/accesstoken"), R"({"name":"ci"})", tina);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string token = created.json().value("token", "");
  const std::string tokenId = created.json().value("id", "");
  const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  ASSERT_NE(dot1, dot2);
  const Json header = Json::parse(FromBase64Url(token.substr(0, dot1)), nullptr, false);
  EXPECT_EQ(header.value("kid", ""), kid);
  EXPECT_EQ(header.value("alg", ""), "RS256");
  const std::string signature = FromBase64Url(token.substr(dot2 + 1));
  EXPECT_TRUE(VerifyRs256(n, e, token.substr(0, dot2), signature));

  EXPECT_EQ(Check(token), (Answer{0, "Hello World"}));

  // Tampered: another subject in the payload under the same signature, and
  // the signed part unchanged under a changed signature.
  Json claims = Json::parse(FromBase64Url(token.substr(dot1 + 1, dot2 - dot1 - 1)), nullptr, false);
  ASSERT_TRUE(claims.is_object());
  EXPECT_EQ(claims.value("id", ""), tokenId);
  EXPECT_EQ(claims.value("sub", ""), tinaId);
  claims["sub"] = "someone-else";
  static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto encode = [](const std::string& bytes) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
      bits = (bits << 8) | c;
      count += 8;
      while (count >= 6) {
        count -= 6;
        out += kB64[(bits >> count) & 63];
      }
    }
    if (count > 0) out += kB64[(bits << (6 - count)) & 63];
    return out;
  };
  const std::string forgedPayload = token.substr(0, dot1 + 1) + encode(claims.dump()) + token.substr(dot2);
  EXPECT_FALSE(VerifyRs256(n, e, forgedPayload.substr(0, forgedPayload.rfind('.')), signature));
  EXPECT_TRUE(StartsWith(Check(forgedPayload), 3, "jwt token cannot be verified: ")) << Check(forgedPayload);
  std::string flipped = signature;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  const std::string forgedSignature = token.substr(0, dot2 + 1) + encode(flipped);
  EXPECT_TRUE(StartsWith(Check(forgedSignature), 3, "jwt token cannot be verified: "));

  // Tokens that are not ours, or no token at all.
  EXPECT_TRUE(StartsWith(Check(tina), 3, "jwt token cannot be verified: ")) << "an identity-server token";
  EXPECT_EQ(Check(""), (Answer{3, "metadata does not have authorization"}));
  EXPECT_EQ(RestCheck("Basic dGluYTp4"), (Answer{3, "bearer token not found or bad format"}));
  EXPECT_EQ(Check("not-a-jwt"), (Answer{3, "jwt token cannot be format"}));

  // Expired when issued.
  const std::string past = std::to_string(static_cast<int64_t>(std::time(nullptr)) * 1000 - 1000);
  Reply expired = Send("POST", Api("current-user/accesstoken"), R"({"name":"old","expired_at":")" + past + R"("})", tina);
  ASSERT_EQ(expired.status, 200) << expired.body;
  EXPECT_TRUE(StartsWith(Check(expired.json().value("token", "")), 3, "jwt token cannot be verified: "));

  // Disabled with its user, back when the user is enabled again; deleted.
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("users/" + tinaId), "", admin).status == 200; }, 30s));
  ASSERT_EQ(Send("PUT", Api("users/" + tinaId), R"({"enabled":false,"email":""})", admin).status, 200);
  EXPECT_EQ(Check(token), (Answer{3, "Jwt token validated failed"}));
  ASSERT_EQ(Send("PUT", Api("users/" + tinaId), R"({"enabled":true,"email":""})", admin).status, 200);
  EXPECT_EQ(Check(token), (Answer{0, "Hello World"}));
  ASSERT_EQ(Send("DELETE", Api("current-user/accesstokens/" + tokenId), "", tina).status, 200);
  EXPECT_EQ(Check(token), (Answer{3, "Jwt token validated failed"}));

  // The published key is the same after all of this: read once at start.
  EXPECT_EQ(Send("GET", Api("certs")).body, certs.body);
}

TEST_F(OpenapiE2E, AKeyFileThatIsNotAPkcs1RsaKeyStopsTheServerAtStart) {
  int run = 0;
  for (const auto& [what, command] :
       {std::pair{"PKCS #8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "},
        std::pair{"no PEM block", "echo 'just some text' > "}}) {
    SCOPED_TRACE(what);
    ++run;
    const std::string path = dir_.path() + "/openapi/jwk.pem";
    ASSERT_EQ(std::system((std::string(command) + path + " 2>/dev/null").c_str()), 0);
    config_path_ = dir_.Write("config.yaml", ConfigYaml(values_) + extra_yaml_);
    ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_path_}, dir_.path() + "/api-bad-key-" + std::to_string(run) + ".log",
                           {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
    auto status = api_.Wait(60s);
    ASSERT_TRUE(status.has_value()) << api_.Log();
    EXPECT_NE(*status, 0);
    EXPECT_NE(api_.Log().find("init openapi jwk failed"), std::string::npos) << api_.Log();
    EXPECT_EQ(api_.Log().find("api server is listening on"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::e2e
