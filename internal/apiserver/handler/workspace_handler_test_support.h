// Test frame of the workspace handler: gmock fakes of the folder, resource
// and verify services, and the handler served the way the API server serves
// it (one loopback port: port multiplexer, router, gateway registered through
// the loopback endpoint, gRPC server with the translation and recovery
// interceptors).
//
// The fake verify service reads the caller from the metadata "authorization"
// ("Bearer <name>"); a call without it fails as the real one does. Grants are
// set per test: platform permissions, and permissions at folder or workspace
// ids.
#pragma once

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>

#include "api/protogen/v1alpha1/workspace/workspace.grpc.pb.h"
#include "internal/apiserver/handler/workspace_handler.h"
#include "internal/apiserver/interceptors.h"
#include "internal/infra/i18n/bundle.h"
#include "pkg/gateway/mux.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/http_router.h"
#include "pkg/rpc/port_mux.h"

namespace orvane::apiserver::handler::testing {

using ::testing::_;
using ::testing::NiceMock;
using json = nlohmann::json;

class MockFolderService : public domain::IFolderService {
 public:
  MOCK_METHOD(Result<void>, Authorize, (const Context&, const domain::MemberRoles&), (override));
  MOCK_METHOD(Result<domain::Folder>, CreateFolder, (const Context&, const domain::Folder&, int64_t), (override));
  MOCK_METHOD(Result<void>, Deauthorize, (const Context&, const domain::MemberRoleFolder&), (override));
  MOCK_METHOD(Result<void>, DeleteFolder, (const Context&, const domain::Folder&), (override));
  MOCK_METHOD(Result<domain::Folder>, GetFolder, (const Context&, const domain::Folder&), (override));
  MOCK_METHOD(Result<domain::FolderTree>, GetFolderTree, (const Context&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<int64_t>, GetParentFolder, (const Context&, int64_t), (override));
  MOCK_METHOD(Result<domain::MemberRoleFolderPage>, ListAllMembersByAncestor,
              (const Context&, int64_t, const std::string&, const std::string&, int, int), (override));
  MOCK_METHOD(Result<domain::FullFolderTreePage>, ListFolderTree, (const Context&), (override));
  MOCK_METHOD(Result<domain::FolderPage>, ListFolders, (const Context&, int, int, const domain::Folder&), (override));
  MOCK_METHOD(Result<domain::FolderPage>, ListFoldersByIds,
              (const Context&, const std::vector<int64_t>&, int, int, int32_t), (override));
  MOCK_METHOD(Result<domain::FolderWithParentPage>, ListFoldersWithParent,
              (const Context&, const std::vector<int64_t>&, const std::string&, int, int), (override));
  MOCK_METHOD(Result<domain::MemberRoleFolderPage>, ListMembersRoles,
              (const Context&, int, int, const domain::MemberRoleFolder&, const std::string&), (override));
  MOCK_METHOD(Result<void>, MoveFolder, (const Context&, const domain::Folder&, int64_t), (override));
  MOCK_METHOD(Result<void>, MoveWorkspace, (const Context&, int64_t, int64_t, int64_t), (override));
  MOCK_METHOD(Result<void>, Reauthorize, (const Context&, const domain::MemberRoleFolder&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, SyncEmptyMemberId, (const Context&), (override));
  MOCK_METHOD(Result<void>, UpdateFolder, (const Context&, const domain::Folder&), (override));
};

using QuotaTypesPtr = std::unique_ptr<::v1alpha1::workspace::ListWorkspaceShareResourceQuotaTypesResponse>;

class MockResourceService : public domain::IResourceService {
 public:
  MOCK_METHOD(Result<void>, BindResourceAndSetQuotaHardToWorkspace,
              (const Context&, const domain::WorkspaceResource&, const types::QuotaList&), (override));
  MOCK_METHOD(Result<void>, BindResourceQuotaCheck,
              (const Context&, const domain::WorkspaceResource&, const types::QuotaList&), (override));
  MOCK_METHOD(Result<void>, BindResourceToWorkspace, (const Context&, const domain::WorkspaceResource&), (override));
  MOCK_METHOD(Result<bool>, CheckResourceRegistered,
              (const Context&, const std::string&, const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<domain::ClusterStatus>, GetClusterStatus, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<domain::WorkspaceResource>, GetWorkspaceResource,
              (const Context&, const domain::WorkspaceResource&), (override));
  MOCK_METHOD(Result<domain::WorkspaceResourceQuotas>, GetWorkspaceResourceQuota,
              (const Context&, const std::string&, const std::string&, int64_t), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, ListExclusiveResourceTypes, (const Context&), (override));
  MOCK_METHOD(Result<domain::WorkspaceResourcePage>, ListExclusiveResourcesByWorkspaceId,
              (const Context&, int, int, int64_t, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, ListResourceQuotaTypes, (const Context&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, ListResourceTypes, (const Context&), (override));
  MOCK_METHOD(Result<domain::ResourceListing>, ListResources, (const Context&), (override));
  MOCK_METHOD(Result<QuotaTypesPtr>, ListSharedResourceQuotaTypes,
              (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, ListSharedResourceTypes, (const Context&), (override));
  MOCK_METHOD(Result<domain::WorkspaceResourcePage>, ListSharedResourcesByWorkspaceId,
              (const Context&, int, int, int64_t, const std::string&), (override));
  MOCK_METHOD(Result<domain::WorkspaceResourceKinds>, ListWorkspaceResourceKind, (const Context&), (override));
  MOCK_METHOD(Result<domain::WorkspaceResourcePage>, ListWorkspaceResources,
              (const Context&, int, int, const domain::WorkspaceResource&), (override));
  MOCK_METHOD(Result<void>, SetQuotaHardForWorkspaceResource,
              (const Context&, const domain::WorkspaceResource&, const types::QuotaList&), (override));
  MOCK_METHOD(Result<void>, UnbindResourceFromWorkspace, (const Context&, const domain::WorkspaceResource&),
              (override));
};

class MockAuthzVerify : public domain::IAuthzVerifyService {
 public:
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

inline void WireVerifier(MockAuthzVerify& v, Grants& g) {
  using ::testing::Invoke;
  auto missing = [] { return Fail("bearer token not found or bad format"); };
  ON_CALL(v, VerifyGlobalPermission(_, _)).WillByDefault(Invoke([&g, missing](const Context& ctx, const types::Permission& p) -> Result<bool> {
    if (Caller(ctx).empty()) return missing();
    std::lock_guard l(g.mu);
    g.asked.push_back("global " + p.String());
    return g.global.contains(p.String());
  }));
  ON_CALL(v, VerifyFolderPermission(_, _, _))
      .WillByDefault(Invoke([&g, missing](const Context& ctx, int64_t id, const types::Permission& p) -> Result<bool> {
        if (Caller(ctx).empty()) return missing();
        std::lock_guard l(g.mu);
        g.asked.push_back("folder " + std::to_string(id) + " " + p.String());
        return g.global.contains(p.String()) || g.folder.contains({id, p.String()});
      }));
  ON_CALL(v, VerifyWorkspacesPermission(_, _, _))
      .WillByDefault(Invoke([&g, missing](const Context& ctx, int64_t id, const types::Permission& p) -> Result<bool> {
        if (Caller(ctx).empty()) return missing();
        std::lock_guard l(g.mu);
        g.asked.push_back("workspace " + std::to_string(id) + " " + p.String());
        return g.global.contains(p.String()) || g.workspace.contains({id, p.String()});
      }));
}

// The handler on one loopback port, as the API server serves it.
class HandlerServer {
 public:
  HandlerServer() : mux_(rpc::PortMuxOptions{std::chrono::milliseconds(2000), nullptr}) {}
  ~HandlerServer() {
    mux_.Close();
    if (http_) http_->Shutdown(std::chrono::milliseconds(1000));
    if (grpc_) grpc_->Shutdown(std::chrono::milliseconds(1000));
  }

  Result<void> Start(std::shared_ptr<WorkspaceHandler> handler) {
    i18n::InitBundle(".");
    methods_ = std::make_shared<rpc::MethodTable>();
    rpc::GrpcServerOptions options;
    options.interceptors = {GRPCErrorsI18n(), rpc::RecoveryInterceptor()};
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

 private:
  std::shared_ptr<rpc::MethodTable> methods_;
  std::unique_ptr<rpc::GrpcServer> grpc_;
  std::unique_ptr<http::Server> http_;
  rpc::Router router_;
  std::unique_ptr<gateway::ServeMux> gateway_;
  rpc::PortMux mux_;
};

struct Reply {
  int status = 0;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
  std::string message() const {
    json j = Json();
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "";
  }
};

// One handler with fresh fakes per test; the server is shared by a suite.
class WorkspaceHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new NiceMock<MockFolderService>();
    resource_ = new NiceMock<MockResourceService>();
    verify_ = new NiceMock<MockAuthzVerify>();
    grants_ = new Grants();
    WorkspaceHandlerDeps deps;
    deps.config.userIsolationMode = "Default";
    // The fakes live for the suite; the handler only borrows them.
    deps.FolderService = std::shared_ptr<domain::IFolderService>(folder_, [](auto*) {});
    deps.Resource = std::shared_ptr<domain::IResourceService>(resource_, [](auto*) {});
    deps.AuthzVerifyService = std::shared_ptr<domain::IAuthzVerifyService>(verify_, [](auto*) {});
    deps.UserService = [](const Context& ctx, const std::string& search, int64_t offset, int64_t limit) {
      return users_ ? users_(ctx, search, offset, limit) : Result<domain::UserPage>(domain::UserPage{});
    };
    deps.GroupService = [](const Context& ctx, const std::string& search, int64_t offset, int64_t limit) {
      return groups_ ? groups_(ctx, search, offset, limit) : Result<domain::GroupPage>(domain::GroupPage{});
    };
    deps.ProductNavService = [](const Context& ctx) {
      return names_ ? names_(ctx) : Result<LocalizedNames>(LocalizedNames{});
    };
    handler_ = NewWorkspaceHandler(std::move(deps));
    server_ = new HandlerServer();
    auto r = server_->Start(handler_);
    ASSERT_TRUE(r) << r.error().text();
  }
  static void TearDownTestSuite() {
    delete server_;
    handler_.reset();
    delete folder_;
    delete resource_;
    delete verify_;
    delete grants_;
  }
  void SetUp() override {
    // Defaults of an earlier test go too.
    ::testing::Mock::VerifyAndClear(folder_);
    ::testing::Mock::VerifyAndClear(resource_);
    ::testing::Mock::VerifyAndClear(verify_);
    grants_->Reset();
    WireVerifier(*verify_, *grants_);
    users_ = nullptr;
    groups_ = nullptr;
    names_ = nullptr;
  }
  void TearDown() override {
    ::testing::Mock::VerifyAndClearExpectations(folder_);
    ::testing::Mock::VerifyAndClearExpectations(resource_);
    ::testing::Mock::VerifyAndClearExpectations(verify_);
  }

  // A REST call as the caller "alice" (no token when `caller` is empty).
  static Reply Call(std::string method, std::string path, std::string body = "", std::string caller = "alice",
                    std::string language = "") {
    http::Headers headers;
    if (!caller.empty()) headers.Set("Authorization", "Bearer " + caller);
    if (!language.empty()) headers.Set("Accept-Language", language);
    return CallWithHeaders(std::move(method), std::move(path), std::move(body), std::move(headers));
  }

  // A REST call with exactly these headers.
  static Reply CallWithHeaders(std::string method, std::string path, std::string body, http::Headers headers) {
    http::ClientOptions options;
    options.timeout = std::chrono::milliseconds(10000);
    http::Client client(options);
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://" + server_->address() + "/apis/orvane.io/v1alpha1/" + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp) << path << ": " << (resp ? "" : resp.error().text());
    if (!resp) return {};
    return Reply{resp->status, resp->body};
  }

  static std::unique_ptr<::v1alpha1::workspace::Workspace::Stub> Stub() {
    return ::v1alpha1::workspace::Workspace::NewStub(
        grpc::CreateChannel(server_->address(), grpc::InsecureChannelCredentials()));
  }

  static domain::Folder Node(int64_t id, int32_t isWorkspace, std::string alias = "") {
    domain::Folder f;
    f.Id = id;
    f.IsWorkspace = isWorkspace;
    f.Alias = std::move(alias);
    return f;
  }

  static inline NiceMock<MockFolderService>* folder_ = nullptr;
  static inline NiceMock<MockResourceService>* resource_ = nullptr;
  static inline NiceMock<MockAuthzVerify>* verify_ = nullptr;
  static inline Grants* grants_ = nullptr;
  static inline std::shared_ptr<WorkspaceHandler> handler_;
  static inline HandlerServer* server_ = nullptr;
  static inline UserListFunc users_;
  static inline GroupListFunc groups_;
  static inline LocalizedNamesFunc names_;
};

// Matches a folder filter by its three fields.
MATCHER_P3(FolderIs, id, isWorkspace, alias, "") {
  return arg.Id == id && arg.IsWorkspace == isWorkspace && arg.Alias == alias;
}

}  // namespace orvane::apiserver::handler::testing
