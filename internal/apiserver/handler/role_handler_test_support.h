// Test frame of the role and group handlers: gmock fakes of the role and
// group services, the verify service fake of the workspace handler's frame
// (callers named by "Bearer <name>", grants set per test) extended by the
// question "held at any node", and a handler served the way the API server
// serves it: one loopback port with the port multiplexer, the gateway routes
// registered through the loopback endpoint, and the gRPC chain of error
// translation, recovery and the direct-call authorization.
#pragma once

#include "internal/apiserver/handler/workspace_handler_test_support.h"
#include "internal/domain/group_service.h"
#include "internal/domain/role_service.h"

namespace orvane::apiserver::handler::testing {

class MockRoleService : public domain::IRoleService {
 public:
  MOCK_METHOD(Result<void>, CreateRole, (const Context&, const domain::roleapi::CreateRoleRequest&), (override));
  MOCK_METHOD(Result<void>, DeleteRole, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<domain::roleapi::GetRoleResponse>, GetRole, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<domain::roleapi::GetRoleMemberCountResponse>, GetRoleMemberCount,
              (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<domain::roleapi::ListAllPermissionsResponse>, ListAllPermissions, (const Context&),
              (override));
  MOCK_METHOD(Result<domain::MembersRolesPage>, ListMembersByPlatformRole,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::MemberRoleFolderDetailPage>, ListMembersFoldersByFolderRole,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::MemberRoleFolderDetailPage>, ListMembersWorkspacesByWorkspaceRole,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::RoleNamePage>, ListRoleNames,
              (const Context&, const std::string&, int64_t, int64_t, const std::string&), (override));
  MOCK_METHOD(Result<domain::RolePage>, ListRoles,
              (const Context&, const std::string&, const std::string&, const std::string&, int64_t, int64_t),
              (override));
  MOCK_METHOD(Result<void>, UpdateRole, (const Context&, const domain::roleapi::UpdateRoleRequest&), (override));
};

class MockGroupService : public domain::IGroupService {
 public:
  MOCK_METHOD(Result<void>, AddUserToGroup, (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, CreateGroup, (const Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, DeleteGroup, (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<void>, DeleteUserFromGroup, (const Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<domain::Group>, GetGroup, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<domain::UserPage>, GroupMembers,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::CheckedGlobalRolePage>, ListGroupRoles,
              (const Context&, const std::string&, const std::string&, const std::string&, bool, int64_t, int64_t),
              (override));
  MOCK_METHOD(Result<domain::RoleSubjectPage>, ListGroupSubjects,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::GroupPage>, ListGroups, (const Context&, const std::string&, int64_t, int64_t),
              (override));
  MOCK_METHOD(Result<void>, UpdateGroup,
              (const Context&, const std::string&, const std::optional<std::string>&,
               const std::optional<std::string>&),
              (override));
  MOCK_METHOD(Result<void>, UpdateGroupRoles,
              (const Context&, const std::string&, const std::vector<std::string>&, const std::vector<std::string>&),
              (override));
};

// The permissions a caller holds through a folder or workspace role at some
// node, beside Grants::global; guarded by Grants::mu.
inline std::set<std::string>& AnyNodeGrants() {
  static std::set<std::string> held;
  return held;
}

// WireVerifier plus the "held at any node" question: platform grants and
// AnyNodeGrants count; "oneOf" needs one of the permissions, any other mode
// all of them.
inline void WireAnyNodeVerifier(MockAuthzVerify& v, Grants& g) {
  using ::testing::Invoke;
  WireVerifier(v, g);
  ON_CALL(v, VerifyMemberRoleFolderAndWorkspacePermissions(_, _, _))
      .WillByDefault(Invoke([&g](const Context& ctx, const types::Permissions& ps,
                                 const types::VerifyMode& mode) -> Result<bool> {
        if (Caller(ctx).empty()) return Fail("bearer token not found or bad format");
        std::lock_guard l(g.mu);
        std::string asked = "anynode " + mode;
        for (const auto& p : ps) asked += " " + p.String();
        g.asked.push_back(asked);
        return types::VerifyPermissions(ps, mode, [&](const types::Permission& p) {
          return g.global.contains(p.String()) || AnyNodeGrants().contains(p.String());
        });
      }));
}

// One handler on one loopback port, as the API server serves it.
class ServedHandler {
 public:
  ServedHandler() : mux_(rpc::PortMuxOptions{std::chrono::milliseconds(2000), nullptr}) {}
  ~ServedHandler() {
    mux_.Close();
    if (http_) http_->Shutdown(std::chrono::milliseconds(1000));
    if (grpc_) grpc_->Shutdown(std::chrono::milliseconds(1000));
  }

  // `verify` answers the direct-call authorization of outside gRPC callers.
  Result<void> Start(std::shared_ptr<IHandler> handler, std::shared_ptr<domain::IAuthzVerifyService> verify) {
    i18n::InitBundle(".");
    methods_ = std::make_shared<rpc::MethodTable>();
    rpc::GrpcServerOptions options;
    middleware::VerifyFunc verifyGlobal = [verify](const Context& ctx, const types::Permission& p) {
      return verify->VerifyGlobalPermission(ctx, p);
    };
    options.interceptors = {GRPCErrorsI18n(), rpc::RecoveryInterceptor(),
                            rpc::AuthorizationInterceptor(DirectCallPermission(verifyGlobal))};
    options.worker_threads = 4;
    grpc_ = std::make_unique<rpc::GrpcServer>(methods_, options);
    if (auto r = mux_.Listen("127.0.0.1", 0); !r) return r;

    gateway::MuxOptions gw;
    gw.translate_error = ErrorsI18n();
    gateway_ = std::make_unique<gateway::ServeMux>(gw);

    ServerOptions opts;
    opts.Router = &router_;
    opts.GatewayMux = gateway_.get();
    opts.GRPCServer = grpc_.get();
    opts.Methods = methods_;
    opts.GRPCAddr = ":" + std::to_string(mux_.port());
    opts.GRPCDialOpt.marker = grpc_->loopback_marker();
    if (auto r = handler->RegisterToServer(opts); !r) return r;
    if (auto r = grpc_->Start(); !r) return r;

    router_.Use(rpc::FailureGuard());
    router_.HandlePrefix("", "/apis/orvane.io/v1alpha1/", gateway_->AsHandler());
    http_ = std::make_unique<http::Server>(router_.AsHandler());
    mux_.OnGrpc([this](int fd) { grpc_->AcceptFd(fd); });
    mux_.OnHttp([this](int fd) { http_->ServeFd(fd); });
    mux_.Start();
    return Ok();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(mux_.port()); }
  const rpc::MethodTable& methods() const { return *methods_; }
  const gateway::ServeMux& gateway() const { return *gateway_; }

  // A REST call as `caller` (no token when empty).
  Reply Call(std::string method, std::string path, std::string body = "", std::string caller = "alice",
             std::string language = "") const {
    http::ClientOptions options;
    options.timeout = std::chrono::milliseconds(10000);
    http::Client client(options);
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://" + address() + "/apis/orvane.io/v1alpha1/" + path;
    req.body = std::move(body);
    if (!caller.empty()) req.headers.Set("Authorization", "Bearer " + caller);
    if (!language.empty()) req.headers.Set("Accept-Language", language);
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp) << path << ": " << (resp ? "" : resp.error().text());
    if (!resp) return {};
    return Reply{resp->status, resp->body};
  }

  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
  }

 private:
  std::shared_ptr<rpc::MethodTable> methods_;
  std::unique_ptr<rpc::GrpcServer> grpc_;
  std::unique_ptr<http::Server> http_;
  rpc::Router router_;
  std::unique_ptr<gateway::ServeMux> gateway_;
  rpc::PortMux mux_;
};

}  // namespace orvane::apiserver::handler::testing
