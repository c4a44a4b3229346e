// Direct gRPC calls of the user API's SSH-key methods through the server's
// direct-call check, as another platform component makes them: the check of
// a presented key takes the rule of its REST route (reading users), and the
// bulk read, which has no route, is served to readers of users only. Nobody
// without a verified token is served.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>

#include "api/protogen/v1alpha1/user/user.grpc.pb.h"
#include "internal/apiserver/interceptors.h"
#include "internal/infra/types/permission.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/method_table.h"

namespace orvane::apiserver {
namespace ssh_direct_calls_test {
namespace {

namespace us = ::v1alpha1::user;

// Grants what the bearer token lists (comma-separated permissions).
middleware::VerifyFunc GrantsOfToken() {
  // Two kinds of refusal leave this function: a missing or malformed header is an error, a token
  // without the permission is a plain false. The test expects PERMISSION_DENIED for both.
  return [](const Context& ctx, const types::Permission& required) -> Result<bool> {
    const auto& values = rpc::IncomingMetadataOf(ctx).Get("authorization");
    if (values.size() != 1 || !values[0].starts_with("Bearer ")) return Fail("bearer token not found or bad format");
    // Seven is the length of "Bearer ". The comma added at the end closes the last entry like the
    // others, so "a,b" becomes "a,b," and the loop tries "a", then "b", without a special case.
    std::string list = values[0].substr(7) + ",";
    for (size_t from = 0, comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1) {
      if (types::PermissionMatches(list.substr(from, comma - from), required)) return true;
    }
    return false;
  };
}

// Runs a real gRPC server on the loopback interface with two handlers that only count their calls.
// The handlers check nothing, so a PERMISSION_DENIED seen by the client comes from the
// interceptors in front of them.
class SSHDirectCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto methods = std::make_shared<rpc::MethodTable>();
    ASSERT_TRUE((methods->AddTyped<us::VerifyUserSSHPublicKeyRequest, us::VerifyUserSSHPublicKeyResponse>(
        "/v1alpha1.user.Users/VerifyUserSSHPublicKey",
        [this](const Context&, const us::VerifyUserSSHPublicKeyRequest&) -> Result<us::VerifyUserSSHPublicKeyResponse> {
          ++served_;
          return us::VerifyUserSSHPublicKeyResponse{};
        })));
    ASSERT_TRUE((methods->AddTyped<us::ListUsersSSHPublicKeysRequest, us::ListUsersSSHPublicKeysResponse>(
        "/v1alpha1.user.Users/ListUsersSSHPublicKeys",
        [this](const Context&, const us::ListUsersSSHPublicKeysRequest&) -> Result<us::ListUsersSSHPublicKeysResponse> {
          ++served_;
          return us::ListUsersSSHPublicKeysResponse{};
        })));
    rpc::GrpcServerOptions options;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The stub can
    // be built only after Start, when port() names the real one.
    options.listen_address = "127.0.0.1:0";
    options.worker_threads = 2;
    options.interceptors = {rpc::RecoveryInterceptor(), rpc::AuthorizationInterceptor(DirectCallPermission(GrantsOfToken()))};
    server_ = std::make_unique<rpc::GrpcServer>(methods, options);
    ASSERT_TRUE(server_->Start());
    stub_ = us::Users::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { server_->Shutdown(std::chrono::milliseconds(500)); }

  // A ClientContext may be used for one call only, so each call gets a fresh one prepared here.
  // The five-second deadline turns a hang into a failed status, and an empty token sends no
  // authorization header at all.
  static void Prepare(grpc::ClientContext& c, const std::string& token) {
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
  }

  // Atomic because the server's worker threads increment it while the test thread reads it.
  std::atomic<int> served_{0};
  std::unique_ptr<rpc::GrpcServer> server_;
  std::unique_ptr<us::Users::Stub> stub_;
};

TEST_F(SSHDirectCalls, OnlyReadersOfUsersAreServed) {
  struct {
    const char* who;
    std::string token;
    bool allowed;
  } callers[] = {
      {"anonymous", "", false},
      {"other permissions", "orvane.user.update,orvane.group.get", false},
      {"reader of users", "orvane.user.get", true},
      {"user administrator", "orvane.user.*", true},
  };
  for (const auto& c : callers) {
    // The counter runs on across the callers, so each round compares against its own starting
    // value.
    const int before = served_.load();
    {
      grpc::ClientContext ctx;
      Prepare(ctx, c.token);
      us::VerifyUserSSHPublicKeyRequest req;
      req.set_username("ann");
      us::VerifyUserSSHPublicKeyResponse out;
      grpc::Status st = stub_->VerifyUserSSHPublicKey(&ctx, req, &out);
      EXPECT_EQ(st.error_code(), c.allowed ? grpc::OK : grpc::PERMISSION_DENIED) << "verify, " << c.who;
    }
    {
      grpc::ClientContext ctx;
      Prepare(ctx, c.token);
      us::ListUsersSSHPublicKeysRequest req;
      req.add_user_ids("7f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f");
      us::ListUsersSSHPublicKeysResponse out;
      grpc::Status st = stub_->ListUsersSSHPublicKeys(&ctx, req, &out);
      EXPECT_EQ(st.error_code(), c.allowed ? grpc::OK : grpc::PERMISSION_DENIED) << "bulk read, " << c.who;
      if (!c.allowed) {
        EXPECT_EQ(st.error_message(), "permission denied") << c.who;
      }
    }
    // One call of each method makes two for an allowed caller. Zero for the others shows that the
    // refusal came before the handler, which the status code alone would not prove.
    EXPECT_EQ(served_.load() - before, c.allowed ? 2 : 0) << c.who;
  }
}

}  // namespace
}  // namespace ssh_direct_calls_test
}  // namespace orvane::apiserver
