// The open-API service as the API server serves it (in process, public): the
// key set over REST and gRPC, and the token check's answer for every kind of
// presented token, the same over REST and direct gRPC, with the record store
// read only for a token that is genuinely ours.
#include "internal/apiserver/handler/openapi_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "api/protogen/v1alpha1/openapi/openapi.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/infra/errs/code_error.h"
#include "internal/service/openapi_service.h"
#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"
#include "test/support/access_token_rows_fake.h"

namespace orvane::apiserver::handler {
namespace {

using testing::Reply;
using testing::ServedHandler;

// Unix seconds. The handler's clock and the times in the tokens all come from this value, so
// expiry does not depend on when the test runs.
constexpr int64_t kOpenApiNow = 1'700'000'000;

std::shared_ptr<const openapi::SigningKey> OpenApiSigningKey() {
  // Made once and kept, since generating an RSA key is slow and the handler must hold the very key
  // that signs the tests' tokens.
  static const auto key = *openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  return key;
}

using CountingRecords = testsupport::AccessTokenRowsFake;

class OpenapiServed : public ::testing::Test {
 protected:
  void SetUp() override {
    records_ = std::make_shared<CountingRecords>();
    // Reading this id fails with an error, which is a different case from an id that has no row.
    records_->broken["unreadable"] = "connection refused";
    // Two rows that differ only in Enabled. "gone", used further down, has no row and stands for
    // an unknown record.
    for (auto [id, enabled] : {std::pair{"live", true}, std::pair{"off", false}}) {
      domain::AccessTokenInfo r;
      r.Id = id;
      r.UserId = "u-1";
      r.Enabled = enabled;
      records_->rows[id] = r;
    }
    // The service's clock counts in milliseconds and the handler's in seconds, hence the factor of
    // 1000 on the same moment.
    auto service = std::make_shared<service::OpenApiService>(records_, [] { return kOpenApiNow * 1000; });
    auto handler = std::make_shared<OpenapiHandler>(service, OpenApiSigningKey(), [] { return kOpenApiNow; });
    ASSERT_TRUE(served_.Start(handler));
    stub_ = openapipb::Openapi::NewStub(served_.Channel());
  }

  // With the default `exp` of 0 the token passes as unexpired at kOpenApiNow; kOpenApiNow - 1
  // makes it expired by one second. It is issued a minute earlier, so it does not lie in the
  // future.
  static std::string Token(const std::string& id, int64_t exp = 0) {
    return *OpenApiSigningKey()->GenOpenApiUserToken("u-1", "ann", id, {"dev"}, exp, kOpenApiNow - 60);
  }
  // The gRPC answer as "code message".
  std::string GrpcAuthToken(const std::string& authorization) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (!authorization.empty()) c.AddMetadata("authorization", authorization);
    openapipb::AuthTokenResponse resp;
    grpc::Status st = stub_->AuthToken(&c, openapipb::AuthTokenRequest(), &resp);
    // Puts code and text into one string, such as "0 Hello World" or "3 Jwt token validated
    // failed", for a single comparison with the REST answer.
    return std::to_string(st.error_code()) + " " + (st.ok() ? resp.message() : st.error_message());
  }

  std::shared_ptr<CountingRecords> records_;
  ServedHandler served_;
  std::unique_ptr<openapipb::Openapi::Stub> stub_;
};

TEST_F(OpenapiServed, TheKeySetHoldsTheOneKeyThatVerifiesOurTokens) {
  Reply r = served_.Call("GET", "certs", "", "");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = r.Json();
  ASSERT_TRUE(body.is_object());
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["keys"].size(), 1u);
  const auto& key = body["keys"][0];
  std::vector<std::string> members;
  for (const auto& [k, v] : key.items()) members.push_back(k);
  // alg, use, kty, e, n and kid. The two that hold "" are still written out.
  EXPECT_EQ(members.size(), 6u) << key.dump();
  EXPECT_EQ(key["alg"], "");
  EXPECT_EQ(key["use"], "");
  EXPECT_EQ(key["kty"], "RSA");
  // Base64url of the bytes 01 00 01, the common RSA exponent 65537.
  EXPECT_EQ(key["e"], "AQAB");
  EXPECT_EQ(key["kid"].get<std::string>().size(), 43u);

  // The published members verify a freshly issued token, whose header names
  // the published key id.
  const std::string token = Token("live");
  auto parsed = jwt::Parse(token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.kid, key["kid"].get<std::string>());
  // The key is rebuilt from the published n and e alone, as a client would do it, so a wrong
  // encoding of either makes the verification fail.
  auto published = jwt::RsaPublicKey::FromComponents(jwt::Base64UrlDecode(key["n"].get<std::string>()).value(),
                                                          jwt::Base64UrlDecode(key["e"].get<std::string>()).value());
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_TRUE(jwt::Verify(token, [&](const jwt::Token&) -> Result<jwt::RsaPublicKey> { return *published; },
                          {.now = kOpenApiNow}));

  // Direct gRPC: the same key.
  grpc::ClientContext c;
  openapipb::CertsResponse resp;
  ASSERT_TRUE(stub_->Certs(&c, openapipb::CertsRequest(), &resp).ok());
  ASSERT_EQ(resp.keys_size(), 1);
  EXPECT_EQ(resp.keys(0).n(), key["n"]);
  EXPECT_EQ(resp.keys(0).kid(), key["kid"]);
}

TEST_F(OpenapiServed, TheTokenCheckAnswersAlikeOverRestAndGrpc) {
  const std::string live = Token("live");
  std::string tampered = live;
  // Changes the third character after the first dot, which lies in the payload. Choosing 'y' when
  // it is already 'x' makes sure that the token really differs.
  tampered[live.find('.') + 3] = tampered[live.find('.') + 3] == 'x' ? 'y' : 'x';
  auto other = *openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());

  // An empty message accepts any text that is not empty, as for the tampered token, where the
  // change may spoil the decoding or just the signature. The token signed by another key names the
  // "live" record, so its signature is what keeps it out.
  const struct {
    const char* what;
    std::string authorization;  // "" for none
    int status;
    std::string message;  // exact, or a prefix ending in ": "
    bool reads_store;
  } cases[] = {
      {"live", "Bearer " + live, 200, "Hello World", true},
      {"no header", "", 400, "metadata does not have authorization", false},
      {"another scheme", "Basic YTpi", 400, "bearer token not found or bad format", false},
      {"not a token", "Bearer abc", 400, "jwt token cannot be format", false},
      {"tampered", "Bearer " + tampered, 400, "", false},
      {"expired", "Bearer " + Token("live", kOpenApiNow - 1), 400, "jwt token cannot be verified: ", false},
      {"signed by another key", "Bearer " + *other->GenOpenApiUserToken("u-1", "ann", "live", {}, 0, kOpenApiNow - 60), 400,
       "jwt token cannot be verified: ", false},
      {"disabled record", "Bearer " + Token("off"), 400, "Jwt token validated failed", true},
      {"unknown record", "Bearer " + Token("gone"), 400, "Jwt token validated failed", true},
      {"unreadable record", "Bearer " + Token("unreadable"), 400, "Jwt token validated failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter runs on through all cases, so the difference is what counts. It is checked
    // before the gRPC call below, which may read the store again.
    const int before = records_->reads;
    http::Headers h;
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    Reply rest = served_.CallWithHeaders("GET", "auth-token", "", h);
    EXPECT_EQ(rest.status, c.status) << rest.body;
    const std::string text = rest.status == 200 ? rest.Json().value("message", "") : rest.message();
    if (c.message.empty() || c.message.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.message)) << text;
      EXPECT_FALSE(text.empty());
    } else {
      EXPECT_EQ(text, c.message);
    }
    EXPECT_EQ(records_->reads - before, c.reads_store ? 1 : 0);

    const std::string grpc = GrpcAuthToken(c.authorization);
    // 3 is the gRPC number of INVALID_ARGUMENT, which REST shows as 400. The text must be the one
    // REST gave, even where the table holds only a prefix.
    EXPECT_EQ(grpc, (c.status == 200 ? "0 " : "3 ") + text);
  }
  // What the record store said is not passed on.
  Reply unreadable = served_.Call("GET", "auth-token", "", Token("unreadable"));
  EXPECT_EQ(unreadable.body.find("connection refused"), std::string::npos) << unreadable.body;
}

}  // namespace
}  // namespace orvane::apiserver::handler
