// Test frame shared by the handler tests: the gmock fake of the verify
// service with the grants it answers from, and one handler served the way the
// API server serves it (one loopback port: port multiplexer, router, gateway
// registered through the in-process path, gRPC server with the translation
// and recovery interceptors).
//
// The fake verify service reads the caller from the metadata "authorization"
// ("Bearer <name>"); a call without it fails as the real one does. Grants are
// set per test: platform permissions, and permissions at folder or workspace
// ids.
#pragma once

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/apiserver/server_options.h"
#include "internal/domain/authz_verify.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/http/message.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/direct_grpc.h"
#include "pkg/rpc/http_router.h"
#include "pkg/rpc/port_mux.h"

namespace orvane::gateway {
class ServeMux;
}  // namespace orvane::gateway
namespace orvane::http {
class Server;
}  // namespace orvane::http
namespace orvane::rpc {
class GrpcServer;
class MethodTable;
}  // namespace orvane::rpc

namespace orvane::apiserver::handler::testing {

using ::testing::_;
using ::testing::NiceMock;
using json = nlohmann::json;

// The context of the calls a test makes on its own behalf.
inline const Context bg = Context::Background();

class MockAuthzVerify : public domain::IAuthzVerifyService {
 public:
  // Defined in the support source, so the mock's methods are compiled once.
  MockAuthzVerify();
  ~MockAuthzVerify() override;

  MOCK_METHOD(Result<types::Permissions>, GetFolderPermissions, (const Context&, int64_t, const types::Permissions&),
              (override));
  MOCK_METHOD(Result<types::Permissions>, GetWorkspacePermissions,
              (const Context&, int64_t, const types::Permissions&), (override));
  MOCK_METHOD(Result<std::vector<domain::Member>>, ListFolderAuthorizedMembers,
              (const Context&, int64_t, const std::vector<domain::Member>&), (override));
  MOCK_METHOD(Result<domain::AuthzFoldersByPermission>, ListFoldersByPermissions,
              (const Context&, const types::Permissions&), (override));
  MOCK_METHOD(Result<std::vector<domain::AuthzFolder>>, ListVisibleFolders, (const Context&), (override));
  MOCK_METHOD(Result<domain::AuthzFoldersByPermission>, ListWorkspacesByPermissions,
              (const Context&, const types::Permissions&), (override));
  MOCK_METHOD(Result<bool>, VerifyFolderPermission, (const Context&, int64_t, const types::Permission&),
              (override));
  MOCK_METHOD(Result<bool>, VerifyGlobalPermission, (const Context&, const types::Permission&), (override));
  MOCK_METHOD(Result<bool>, VerifyGlobalRoles,
              (const Context&, const std::vector<domain::GlobalRole>&, const types::VerifyMode&), (override));
  MOCK_METHOD(Result<bool>, VerifyMemberRoleFolderAndWorkspacePermissions,
              (const Context&, const types::Permissions&, const types::VerifyMode&), (override));
  MOCK_METHOD(Result<bool>, VerifyWorkspacesPermission, (const Context&, int64_t, const types::Permission&),
              (override));
};

// Who holds what, for the fake verify service.
struct Grants {
  std::mutex mu;
  std::set<std::string> global;
  std::set<std::pair<int64_t, std::string>> folder;
  std::set<std::pair<int64_t, std::string>> workspace;
  std::vector<std::string> asked;  // "kind id permission" of each check

  void Reset() {
    std::lock_guard l(mu);
    global.clear();
    folder.clear();
    workspace.clear();
    asked.clear();
  }
};

// The caller of the call: "" when the metadata carries no bearer token.
inline std::string Caller(const Context& ctx) {
  std::string auth = rpc::IncomingMetadataOf(ctx).First("authorization");
  return auth.starts_with("Bearer ") ? auth.substr(7) : "";
}

// Answers the verify service's platform, folder and workspace checks from `g`.
void WireVerifier(MockAuthzVerify& v, Grants& g);


struct Reply {
  int status = 0;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
  std::string message() const {
    json j = Json();
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "";
  }
};

// One handler on one loopback port, as the API server serves it: the port
// multiplexer, the gateway routes registered through the in-process path,
// and the gRPC chain of error translation, recovery and, when a verify
// service is given, the direct-call authorization of outside gRPC callers.
class ServedHandler {
 public:
  ServedHandler();
  ~ServedHandler();

  Result<void> Start(std::shared_ptr<IHandler> handler,
                     std::shared_ptr<domain::IAuthzVerifyService> verify = nullptr);

  std::string address() const { return "127.0.0.1:" + std::to_string(mux_.port()); }
  const rpc::MethodTable& methods() const { return *methods_; }
  const gateway::ServeMux& gateway() const { return *gateway_; }

  // A REST call as `caller` (no token when empty).
  Reply Call(std::string method, std::string path, std::string body = "", std::string caller = "alice",
             std::string language = "") const;
  // A REST call with exactly these headers.
  Reply CallWithHeaders(std::string method, std::string path, std::string body, http::Headers headers) const;

  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
  }

 private:
  std::shared_ptr<rpc::MethodTable> methods_;
  std::unique_ptr<rpc::GrpcServer> grpc_;
  std::unique_ptr<rpc::DirectGrpc> direct_;
  std::unique_ptr<http::Server> http_;
  rpc::Router router_;
  std::unique_ptr<gateway::ServeMux> gateway_;
  rpc::PortMux mux_;
};

// The nice fake is instantiated once, in the support source.
}  // namespace orvane::apiserver::handler::testing
extern template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockAuthzVerify>;
