// The message-publishing API schema: its one method and route through the
// gateway, the request's fields and rules with their exact texts, counted in
// code points.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "api/protogen/v1alpha1/publish/publish.grpc.pb.h"
#include "api/protogen/v1alpha1/publish/publish.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/method_table.h"
#include "pkg/validate/validate.h"
#include "test/support/schema_test_support.h"

namespace orvane::publish_schema_test {
namespace {

namespace pb = v1alpha1::publish;
// Used both to find the descriptor and to set up the gateway fixture, so the two kinds of test
// look at the same service.
constexpr const char* kService = "v1alpha1.publish.Publish";
constexpr const char* kRoute = "/apis/orvane.io/v1alpha1/publish/messages";

// n characters of a three-byte script.
std::string Wide(int n) {
  // The result has 3 * n bytes but n code points, which separates a limit in characters from one
  // in bytes. For n = 0 it is empty.
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xe6\xb6\x88";  // U+6D88
  return s;
}

TEST(PublishSchema, OneMethodOnOneRoute) {
  const auto* sd = testsupport::FindService(kService);
  ASSERT_NE(sd, nullptr);
  // Fatal, because method(0) is taken next and needs at least one method.
  ASSERT_EQ(sd->method_count(), 1);
  const auto* m = sd->method(0);
  EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.publish.Publish/PublishMessage");
  const auto& rule = m->options().GetExtension(google::api::http);
  EXPECT_EQ(testsupport::HttpVerb(rule), "POST");
  EXPECT_EQ(testsupport::HttpPath(rule), kRoute);
  // The star binds the whole JSON body to the request message; the route tests below rely on it.
  EXPECT_EQ(rule.body(), "*");
  EXPECT_EQ(testsupport::FieldSignature(pb::PublishMessageRequest::descriptor()),
            "user_id=1:string type=2:string subject=3:string message=4:string message_uid=5:string");
  EXPECT_EQ(testsupport::FieldSignature(pb::PublishMessageResponse::descriptor()), "");
}

// Hands the service name to the shared fixture, whose Serve() sends a request through the gateway
// and whose calls_ holds what reached the method.
class PublishRoutes : public testsupport::GatewayRoutesTest {
 protected:
  PublishRoutes() : GatewayRoutesTest(kService) {}
};

// Unknown members are dropped, and message_uid is read although it is written back as messageUid.
// An empty body gives a request of empty texts. An array, or a number where a text belongs, is
// answered with 400 before the method is called.
TEST_F(PublishRoutes, TheBodyIsTheRequestUnderEitherName) {
  struct Case {
    const char* body;
    int status;
    const char* request;  // "" when the method is not reached
  } cases[] = {
      {R"({"userId":"u1","type":"t","subject":"s","message":"m","message_uid":"x","unknown":1})", 200,
       R"({"userId":"u1","type":"t","subject":"s","message":"m","messageUid":"x"})"},
      {"", 200, R"({"userId":"","type":"","subject":"","message":"","messageUid":""})"},
      {"[1]", 400, ""},
      {R"({"userId":5})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // One fixture object serves all rows, so calls left from an earlier row would break both the
    // count of one and the check for none.
    calls_.clear();
    http::Response r = Serve("POST", kRoute, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      // Must be fatal: calls_[0] on an empty list would be undefined behaviour.
      ASSERT_EQ(calls_.size(), 1u);
      EXPECT_EQ(calls_[0].request_json, c.request);
      EXPECT_EQ(r.body, "{}");
    } else {
      EXPECT_TRUE(calls_.empty());
    }
  }
  // The path exists for POST alone; another verb on it gets 501, not 404.
  EXPECT_EQ(Serve("GET", kRoute).status, 501);
}

// One request is changed step by step, so each check depends on the values set before it.
TEST(PublishValidation, LengthsInCodePointsAndEveryBreachJoined) {
  constexpr const char* kMin1 = "value length must be at least 1 runes";
  auto check = [](const pb::PublishMessageRequest& m) {
    auto r = validate::ValidateAll(&m);
    return r ? std::string() : r.error().text();
  };
  // An untouched request breaks four rules, reported in field order. message_uid is empty too but
  // adds nothing to the text.
  pb::PublishMessageRequest req;
  EXPECT_EQ(check(req), std::string("invalid PublishMessageRequest.UserId: ") + kMin1 +
                            "; invalid PublishMessageRequest.Type: value length must be between 1 and 64 runes, "
                            "inclusive; invalid PublishMessageRequest.Subject: value length must be between 1 and "
                            "255 runes, inclusive; invalid PublishMessageRequest.Message: " + kMin1);
  req.set_user_id("u");
  req.set_type(std::string(64, 't'));
  req.set_subject(Wide(255));  // 765 bytes, 255 characters
  req.set_message("m");
  EXPECT_EQ(check(req), "");  // an empty uid is allowed
  // 64 characters passed above, so this is the first length beyond the upper bound.
  req.set_type(std::string(65, 't'));
  EXPECT_EQ(check(req),
            "invalid PublishMessageRequest.Type: value length must be between 1 and 64 runes, inclusive");
  // Type has to be valid again, or its text would be joined in front of the one for Subject.
  req.set_type("t");
  req.set_subject(Wide(256));
  EXPECT_EQ(check(req),
            "invalid PublishMessageRequest.Subject: value length must be between 1 and 255 runes, inclusive");
}

}  // namespace
}  // namespace orvane::publish_schema_test
