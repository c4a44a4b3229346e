// The batch intake schema as its callers see it: the one method, its
// message shapes and its REST route served by the gateway in process.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"
#include "api/protogen/v1alpha1/batchaudit/batchaudit.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/gateway/mux.h"
#include "pkg/rpc/method_table.h"

namespace orvane {
namespace {

namespace pb = v1alpha1::batchaudit;

TEST(BatchAuditSchema, OneMethodWithItsRoute) {
  const auto* sd = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("v1alpha1.batchaudit.BatchAudits");
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->method_count(), 1);
  const auto* m = sd->method(0);
  EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.batchaudit.BatchAudits/BatchInsertAudits");
  EXPECT_EQ(m->input_type(), pb::BatchInsertAuditsRequest::descriptor());
  EXPECT_EQ(m->output_type(), pb::BatchInsertAuditsResponse::descriptor());
  const auto& rule = m->options().GetExtension(google::api::http);
  EXPECT_EQ(rule.post(), "/apis/orvane.io/v1alpha1/audits/batch");
  EXPECT_EQ(rule.body(), "*");

  const auto* req = pb::BatchInsertAuditsRequest::descriptor();
  ASSERT_EQ(req->field_count(), 1);
  EXPECT_EQ(req->field(0)->name(), "audits");
  EXPECT_EQ(req->field(0)->number(), 1);
  EXPECT_EQ(req->field(0)->json_name(), "audits");
  EXPECT_EQ(req->field(0)->type(), google::protobuf::FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(pb::BatchInsertAuditsResponse::descriptor()->field_count(), 0);
}

class Recorder : public http::ResponseWriter {
 public:
  void Reply(int status, std::string_view content_type, std::string body) override {
    response.status = status;
    response.body = std::move(body);
  }
  void Reply(http::Response r) override { response = std::move(r); }
  bool WriteHeader(int, const http::Headers&) override { return false; }
  bool Write(std::string_view) override { return false; }
  bool Stopping() const override { return false; }
  http::Response response;
};

TEST(BatchAuditSchema, RestBodyIsTheRequestAndTheReplyIsEmpty) {
  std::vector<std::string> got;
  auto table = std::make_shared<rpc::MethodTable>();
  ASSERT_TRUE((table->AddTyped<pb::BatchInsertAuditsRequest, pb::BatchInsertAuditsResponse>(
      "/v1alpha1.batchaudit.BatchAudits/BatchInsertAudits",
      [&](const Context&, const pb::BatchInsertAuditsRequest& r) -> Result<pb::BatchInsertAuditsResponse> {
        got.push_back(r.audits());
        return pb::BatchInsertAuditsResponse{};
      })));
  gateway::ServeMux mux;
  ASSERT_TRUE(mux.RegisterInProcess("v1alpha1.batchaudit.BatchAudits", table));

  struct Case {
    std::string body, audits;
  };
  const Case cases[] = {
      {R"({"audits":"{\"kind\":\"Event\"}\n{\"kind\":\"Event\"}\n"})", "{\"kind\":\"Event\"}\n{\"kind\":\"Event\"}\n"},
      {R"({"audits":"x","unknown":1})", "x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/apis/orvane.io/v1alpha1/audits/batch";
    req.body = c.body;
    req.headers.Set("Content-Type", "application/json");
    req.remote_address = "127.0.0.1:1000";
    Recorder w;
    mux.ServeHTTP(req, w);
    EXPECT_EQ(w.response.status, 200) << c.body << ": " << w.response.body;
    EXPECT_EQ(w.response.body, "{}");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.audits);
  }
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace orvane
