// Message publishing served as the API server serves it (REST in process,
// gRPC through the server): only verified callers holding the publishing
// permission reach the publishing service; then the request's rules; then
// the service's own refusals, all with their texts.
#include "internal/apiserver/handler/publish_handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "api/protogen/v1alpha1/publish/publish.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/handler/realm_keys_test_support.h"
#include "internal/infra/utils/token.h"
#include "internal/infra/utils/token_verifier.h"
#include "pkg/jwt/jwt.h"

namespace orvane::apiserver::handler {
namespace {

using json = nlohmann::json;
using ::testing::_;
using ::testing::Invoke;
using testing::Reply;
namespace pp = ::v1alpha1::publish;

using testing::kNow;
using testing::kRealm;
using testing::RealmKey;
using testing::RealmKeys;

// Signs a token for `name` with the test realm's key, valid for an hour after the fixed kNow.
// Subject and user name differ on purpose: "module" gives sub "id-module" and preferred_username
// "module", and the grants below go by the latter.
std::string PublishTokenOf(const std::string& name) {
  json claims{{"iss", kRealm},          {"exp", kNow + 3600}, {"iat", kNow - 10},
              {"typ", "ID"},           {"sub", "id-" + name}, {"preferred_username", name}};
  return *jwt::SignRS256(claims.dump(), RealmKey(), "realm-1");
}

// Stands in for the publishing service and keeps each call as one line, its arguments joined by
// "|" in parameter order. The call is recorded before a set failure is returned, so a refused
// publish still counts in `calls`.
class RecordingPublisher : public domain::IMessagePublishService {
 public:
  Result<void> PublishMessage(const Context&, const std::string& userId, const std::string& type,
                              const std::string& messageUid, const std::string& subject,
                              const std::string& message) override {
    std::lock_guard l(mu);
    calls.push_back(userId + "|" + type + "|" + messageUid + "|" + subject + "|" + message);
    if (fail) return Fail(*fail);
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> calls;
  // Empty means success; once set, each later call returns this error.
  std::optional<Error> fail;
};

class PublishHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verifier is process-wide, so TearDown must clear it again. Its clock stands still at
    // kNow, which keeps the tokens' expiry independent of the real time.
    utils::SetTokenVerifier(
        std::make_shared<utils::TokenVerifier>(nullptr, std::make_shared<RealmKeys>(), [] { return kNow; }));
    // Grants by the verified token's user name, as the real service reads it.
    ON_CALL(verify_, VerifyGlobalPermission(_, _))
        .WillByDefault(Invoke([this](const Context& ctx, const types::Permission& p) -> Result<bool> {
          auto caller = utils::GetUserNameAndGroupByJwt(ctx);
          if (!caller) return std::unexpected(caller.error());
          std::lock_guard l(mu_);
          // Noted before the "broken" exit, so look-ups that end in an error are listed too.
          asked_.push_back(p.String());
          // An error instead of `false`, to reach the handler's branch for a check that could not
          // be made.
          if (caller->username == "broken") return Fail("authorization cache unavailable");
          return holders_.contains(caller->username) && p.String() == kPublishMessagePermission;
        }));
    publisher_ = std::make_shared<RecordingPublisher>();
    // The deleter does nothing because verify_ is a member of the fixture; a normal shared_ptr
    // would delete memory it doesn't own.
    auto handler = std::make_shared<PublishHandler>(
        publisher_, std::shared_ptr<domain::IAuthzVerifyService>(&verify_, [](auto*) {}));
    auto r = server_.Start(handler);
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override { utils::SetTokenVerifier(nullptr); }

  Reply Publish(const std::string& token, const std::string& body) {
    return server_.Call("POST", "publish/messages", body, token);
  }

  ::testing::NiceMock<testing::MockAuthzVerify> verify_;
  std::mutex mu_;
  std::set<std::string> holders_ = {"module"};
  std::vector<std::string> asked_;
  std::shared_ptr<RecordingPublisher> publisher_;
  // Declared last so that it is destroyed first, while the mock and the publisher its handler uses
  // still exist.
  testing::ServedHandler server_;
};

// A body that passes the rules. Its messageUid stands last here but third in the recorded line,
// which shows that fields are mapped by name.
const char kValid[] = R"({"userId":"u1","type":"alert","subject":"Disk","message":"Disk is full","messageUid":"m-1"})";

TEST_F(PublishHandlerTest, OnlyVerifiedHoldersOfThePermissionPublish) {
  // Names the right issuer, the permission holder "module" and the key id "realm-1", and hasn't
  // expired at kNow, but is signed with a freshly generated key. The signature is what gives it
  // away.
  const std::string foreign = [] {
    auto other = *jwt::RsaPrivateKey::Generate(2048);
    json claims{{"iss", kRealm}, {"exp", kNow + 60}, {"sub", "id-module"}, {"preferred_username", "module"}};
    return *jwt::SignRS256(claims.dump(), other, "realm-1");
  }();
  struct Case {
    std::string name, token;
    int status;
    std::string message;
  } cases[] = {
      {"anonymous", "", 401, "metadata does not have authorization"},
      {"not a token", "module", 401, "jwt token cannot be format"},
      {"signed by another key", foreign, 401, "metadata does not have authorization"},
      {"without the permission", PublishTokenOf("reader"), 403, "permission denied"},
      {"check failed", PublishTokenOf("broken"), 403, "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Even a broken body is refused for who sends it, not for what it holds.
    for (const char* body : {kValid, "", "{"}) {
      Reply r = Publish(c.token, body);
      if (std::string(body) == "{") {
        EXPECT_EQ(r.status, 400) << r.body;  // the gateway decodes before the handler runs
        continue;
      }
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.message(), c.message);
    }
  }
  // Five callers with three bodies each make 15 requests, and not one got through to the
  // publisher.
  EXPECT_TRUE(publisher_->calls.empty());

  Reply ok = Publish(PublishTokenOf("module"), kValid);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{}");
  ASSERT_EQ(publisher_->calls.size(), 1u);
  EXPECT_EQ(publisher_->calls[0], "u1|alert|m-1|Disk|Disk is full");
  // Callers whose token fails don't get this far: the list holds two entries each for "reader" and
  // "broken" (the "{" body stops at the gateway) and one for "module".
  for (const auto& p : asked_) EXPECT_EQ(p, kPublishMessagePermission);
}

TEST_F(PublishHandlerTest, RulesThenTheServiceRefusals) {
  const std::string token = PublishTokenOf("module");
  // With nothing set, four rules fail at once and their texts are joined by "; " in one answer.
  // messageUid isn't among them, so it may be left empty.
  Reply empty = Publish(token, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.message(),
            "invalid PublishMessageRequest.UserId: value length must be at least 1 runes; "
            "invalid PublishMessageRequest.Type: value length must be between 1 and 64 runes, inclusive; "
            "invalid PublishMessageRequest.Subject: value length must be between 1 and 255 runes, inclusive; "
            "invalid PublishMessageRequest.Message: value length must be at least 1 runes");
  // One broken rule gives its text alone, without a separator.
  Reply blank = Publish(token, R"({"userId":"u1","type":"t","subject":"s","message":""})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.message(), "invalid PublishMessageRequest.Message: value length must be at least 1 runes");
  EXPECT_TRUE(publisher_->calls.empty());

  // The service's text must arrive unchanged, even with "404 Not Found" inside it: the status
  // stays 400, since the handler maps each service failure to InvalidArgument.
  publisher_->fail = Error("Code: MS001, Message: , Detail: invalid user: 404 Not Found");
  Reply unknown = Publish(token, kValid);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.message(), "Code: MS001, Message: , Detail: invalid user: 404 Not Found");
}

TEST_F(PublishHandlerTest, DirectGrpcCallersAreAdmittedTheSameWay) {
  auto stub = pp::Publish::NewStub(server_.Channel());
  pp::PublishMessageRequest req;
  req.set_user_id("u1");
  req.set_type("t");
  req.set_subject("s");
  req.set_message("m");
  pp::PublishMessageResponse resp;
  // A grpc::ClientContext serves a single call, hence one for each caller.
  grpc::ClientContext anonymous;
  EXPECT_EQ(stub->PublishMessage(&anonymous, req, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  grpc::ClientContext reader;
  // gRPC metadata keys must be lower case, unlike the HTTP header name.
  reader.AddMetadata("authorization", "Bearer " + PublishTokenOf("reader"));
  EXPECT_EQ(stub->PublishMessage(&reader, req, &resp).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(publisher_->calls.empty());
  grpc::ClientContext module;
  module.AddMetadata("authorization", "Bearer " + PublishTokenOf("module"));
  auto status = stub->PublishMessage(&module, req, &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // Exactly one entry: the two refused calls before it left no trace.
  EXPECT_EQ(publisher_->calls.size(), 1u);
}

}  // namespace
}  // namespace orvane::apiserver::handler
