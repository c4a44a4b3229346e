// The batch intake schema as its callers see it: the one method, its
// message shapes and its REST route served by the gateway in process.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/method_table.h"
#include "test/support/schema_test_support.h"

namespace orvane::batchaudit_schema_test {
namespace {

namespace pb = v1alpha1::batchaudit;

// Pins the batch intake in two steps: descriptors fix the one method, its POST route and its
// fields, then JSON bodies go through a gateway run in process to a typed handler. The handler
// keeps each audits text in got for comparison and returns an empty response. The method table is
// filled and registered before the first request is served.
TEST(BatchAuditSchema, OneMethodWithItsRoute) {
  const auto* sd = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("v1alpha1.batchaudit.BatchAudits");
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->method_count(), 1);
  const auto* m = sd->method(0);
  EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.batchaudit.BatchAudits/BatchInsertAudits");
  EXPECT_EQ(m->input_type(), pb::BatchInsertAuditsRequest::descriptor());
  EXPECT_EQ(m->output_type(), pb::BatchInsertAuditsResponse::descriptor());
  // Without the annotation this would be a default rule, whose empty post() fails the next check.
  const auto& rule = m->options().GetExtension(google::api::http);
  EXPECT_EQ(rule.post(), "/apis/orvane.io/v1alpha1/audits/batch");
  // The asterisk maps the whole HTTP body onto the request message.
  EXPECT_EQ(rule.body(), "*");

  const auto* req = pb::BatchInsertAuditsRequest::descriptor();
  ASSERT_EQ(req->field_count(), 1);
  EXPECT_EQ(req->field(0)->name(), "audits");
  EXPECT_EQ(req->field(0)->number(), 1);
  EXPECT_EQ(req->field(0)->json_name(), "audits");
  // A single string, not a list: the first REST case carries two events in it, separated by
  // newlines.
  EXPECT_EQ(req->field(0)->type(), google::protobuf::FieldDescriptor::TYPE_STRING);
  const auto* resp = pb::BatchInsertAuditsResponse::descriptor();
  ASSERT_EQ(resp->field_count(), 2);
  EXPECT_EQ(resp->field(0)->json_name(), "refused");
  EXPECT_TRUE(resp->field(0)->is_repeated());
  EXPECT_EQ(resp->field(1)->json_name(), "refusedCount");
}

TEST(BatchAuditSchema, RestBodyIsTheRequestAndTheReplyListsNoRefusal) {
  std::vector<std::string> got;
  auto table = std::make_shared<rpc::MethodTable>();
  ASSERT_TRUE((table->AddTyped<pb::BatchInsertAuditsRequest, pb::BatchInsertAuditsResponse>(
      "/v1alpha1.batchaudit.BatchAudits/BatchInsertAudits",
      [&](const Context&, const pb::BatchInsertAuditsRequest& r) -> Result<pb::BatchInsertAuditsResponse> {
        got.push_back(r.audits());
        return pb::BatchInsertAuditsResponse{};
      })));
  testsupport::InProcessGateway gateway;
  ASSERT_TRUE(gateway.Register("v1alpha1.batchaudit.BatchAudits", table));

  struct Case {
    std::string body, audits;
  };
  // JSON escapes are resolved on the way, an unknown member is dropped, and an empty body becomes
  // an empty request.
  const Case cases[] = {
      {R"({"audits":"{\"kind\":\"Event\"}\n{\"kind\":\"Event\"}\n"})", "{\"kind\":\"Event\"}\n{\"kind\":\"Event\"}\n"},
      {R"({"audits":"x","unknown":1})", "x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    http::Response r = gateway.Serve("POST", "/apis/orvane.io/v1alpha1/audits/batch", c.body);
    EXPECT_EQ(r.status, 200) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, R"({"refused":[],"refusedCount":0})");
    // Calling back() on an empty vector is undefined, so this check has to be fatal.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.audits);
  }
  // Three cases, one handler call each.
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace orvane::batchaudit_schema_test
