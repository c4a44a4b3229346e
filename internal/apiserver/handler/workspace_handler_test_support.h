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
  // Defined in the support source, so the mock's methods are compiled once.
  MockFolderService();
  ~MockFolderService() override;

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
  // Defined in the support source, so the mock's methods are compiled once.
  MockResourceService();
  ~MockResourceService() override;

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
// multiplexer, the gateway routes registered through the loopback endpoint,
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
  std::unique_ptr<http::Server> http_;
  rpc::Router router_;
  std::unique_ptr<gateway::ServeMux> gateway_;
  rpc::PortMux mux_;
};

// One handler with fresh fakes per test; the server is shared by a suite.
class WorkspaceHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A REST call as the caller "alice" (no token when `caller` is empty).
  static Reply Call(std::string method, std::string path, std::string body = "", std::string caller = "alice",
                    std::string language = "") {
    return server_->Call(std::move(method), std::move(path), std::move(body), std::move(caller),
                         std::move(language));
  }

  // A REST call with exactly these headers.
  static Reply CallWithHeaders(std::string method, std::string path, std::string body, http::Headers headers) {
    return server_->CallWithHeaders(std::move(method), std::move(path), std::move(body), std::move(headers));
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
  static inline ServedHandler* server_ = nullptr;
  static inline UserListFunc users_;
  static inline GroupListFunc groups_;
  static inline LocalizedNamesFunc names_;
};

// The nice fakes are instantiated once, in the support source.
}  // namespace orvane::apiserver::handler::testing
extern template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockFolderService>;
extern template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockResourceService>;
extern template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockAuthzVerify>;
namespace orvane::apiserver::handler::testing {

// Matches a folder filter by its three fields.
MATCHER_P3(FolderIs, id, isWorkspace, alias, "") {
  return arg.Id == id && arg.IsWorkspace == isWorkspace && arg.Alias == alias;
}

}  // namespace orvane::apiserver::handler::testing
