// Routes registered through the loopback are real gRPC calls: the server's
// interceptor chain sees and may refuse every REST call, and metadata goes
// both ways, whether the call travels over a TCP connection to the server's
// port or through the server's in-process call path.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "pkg/gateway/mux.h"
#include "pkg/gateway/testdata/binding_test.pb.h"
#include "pkg/http/reply_capture_test_support.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/grpc_server.h"

namespace orvane::gateway::loopback_test {
namespace {

using http::testsupport::ReplyCapture;

// What the chain saw of one call.
struct Seen {
  std::string method;
  bool from_gateway = false;
  bool refused = false;
};

// A server whose chain authenticates every call, gateway calls included
// ("authorization: Bearer t0k"), and records each call it sees. GetRole
// answers the name and sends "x-served-by" back; "plain" fails without a
// status, "boom" throws.
class LoopbackServer {
 public:
  LoopbackServer() {
    auto table = std::make_shared<rpc::MethodTable>();
    EXPECT_TRUE((table->AddTyped<gatewaytest::NameRequest, gatewaytest::NameResponse>(
        "/gatewaytest.Roles/GetRole",
        [this](const Context& ctx, const gatewaytest::NameRequest& req) -> Result<gatewaytest::NameResponse> {
          rpc::SetHeader(ctx, "x-served-by", "roles");
          rpc::SetHeader(ctx, "x-unsendable", "line\nbreak");  // no gRPC client would receive it
          if (req.name() == "plain") return Fail("plain failure");
          if (req.name() == "boom") throw std::runtime_error("boom: the handler failed");
          gatewaytest::NameResponse r;
          r.set_name(req.name());
          return r;
        })));
    rpc::GrpcServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.interceptors.push_back([this](const Context& ctx, const rpc::Message& req,
                                          const rpc::UnaryServerInfo& info,
                                          const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
      bool refused = rpc::IncomingMetadataOf(ctx).First("authorization") != "Bearer t0k";
      {
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(info.full_method), info.from_gateway, refused});
      }
      if (refused) return Fail(rpc::StatusError(rpc::Code::kUnauthenticated, "missing token"));
      return next(ctx, req);
    });
    server_ = std::make_unique<rpc::GrpcServer>(table, options);
  }

  rpc::GrpcServer& server() { return *server_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<rpc::GrpcServer> server_;
};

http::Response Get(const ServeMux& mux, const std::string& token, const std::string& name = "r1") {
  http::Request req;
  req.method = "GET";
  req.target = req.path = "/apis/x/v1/roles/" + name;
  req.remote_address = "127.0.0.1:1000";
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  ReplyCapture w;
  mux.ServeHTTP(req, w);
  return w.response;
}

enum class Way { kTcp, kInProcess };

class LoopbackRoute : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    LoopbackOptions options;
    options.marker = backend_.server().loopback_marker();
    if (GetParam() == Way::kInProcess) options.server = &backend_.server();
    ASSERT_TRUE(backend_.server().Start());
    auto ok = mux_.RegisterFromEndpoint("gatewaytest.Roles", "127.0.0.1:" + std::to_string(backend_.server().port()),
                                        options);
    ASSERT_TRUE(ok) << ok.error().text();
  }
  void TearDown() override { backend_.server().Shutdown(std::chrono::milliseconds(1000)); }

  LoopbackServer backend_;
  ServeMux mux_;
};

TEST_P(LoopbackRoute, TheChainAuthenticatesRestCalls) {
  struct Case {
    const char* name;
    std::string token;
    std::string role;
    int status;
    std::string body_has;
  };
  const Case cases[] = {
      {"no token", "", "r1", 401, R"("message":"missing token")"},
      {"a wrong token", "nope", "r1", 401, R"("message":"missing token")"},
      {"the token", "t0k", "r1", 200, R"("name":"r1")"},
      // Handler failures reach the gateway as a client receives them.
      {"a failure without a status", "t0k", "plain", 500, R"({"code":2,"message":"plain failure","details":[]})"},
      {"a handler that throws", "t0k", "boom", 500, R"({"code":13,"message":"boom: the handler failed","details":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = backend_.seen().size();
    http::Response resp = Get(mux_, c.token, c.role);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    EXPECT_NE(resp.body.find(c.body_has), std::string::npos) << resp.body;
    // Response metadata comes back as headers only from a call that reached
    // the handler, and only what a gRPC client could receive.
    EXPECT_EQ(resp.headers.First("Grpc-Metadata-X-Served-By"), c.status == 401 ? "" : "roles");
    EXPECT_FALSE(resp.headers.Has("Grpc-Metadata-X-Unsendable"));
    auto seen = backend_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "/gatewaytest.Roles/GetRole");
    EXPECT_TRUE(seen.back().from_gateway);
    EXPECT_EQ(seen.back().refused, c.status == 401);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, LoopbackRoute, ::testing::Values(Way::kTcp, Way::kInProcess),
                         [](const auto& info) { return info.param == Way::kTcp ? "OverTcp" : "InProcess"; });

TEST(InProcessLoopback, UnavailableUntilTheServerStartsAndAfterItStops) {
  LoopbackServer backend;
  ServeMux mux;
  LoopbackOptions options;
  options.marker = backend.server().loopback_marker();
  options.server = &backend.server();
  // The API server registers its routes before its gRPC server starts.
  ASSERT_TRUE(mux.RegisterFromEndpoint("gatewaytest.Roles", ":1", options));
  http::Response early = Get(mux, "t0k");
  EXPECT_EQ(early.status, 503) << early.body;
  EXPECT_TRUE(backend.seen().empty());

  ASSERT_TRUE(backend.server().Start());
  EXPECT_EQ(Get(mux, "t0k").status, 200);

  backend.server().Shutdown(std::chrono::milliseconds(1000));
  http::Response late = Get(mux, "t0k");
  EXPECT_NE(late.status, 200) << late.body;
  EXPECT_EQ(backend.seen().size(), 1u);
}

}  // namespace
}  // namespace orvane::gateway::loopback_test
