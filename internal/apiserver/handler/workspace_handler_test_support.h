// Test frame of the workspace handler: gmock fakes of the folder and
// resource services beside the verify service fake and the served handler
// of served_handler_test_support.h.
#pragma once

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>

#include "api/protogen/v1alpha1/workspace/workspace.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/handler/workspace_handler.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/http_router.h"

namespace orvane::apiserver::handler::testing {

// Both mocks reach the handler through their interfaces, and the fixture wraps them in NiceMock,
// so a call with no expectation draws no warning. ListFoldersInAscendingSet, which the list
// handlers use for a caller without the platform right, has no mock method here: a call to it runs
// what the interface itself defines, not an action set by the test.
class MockFolderService : public domain::IFolderService {
 public:
  // Defined in the support source, so the mock's methods are compiled once.
  MockFolderService();
  // As the first virtual function not defined inline, the destructor ties the vtable to the
  // support source under the Itanium C++ ABI. Defaulting it here would bring the vtable back into
  // each test file.
  ~MockFolderService() override;

  MOCK_METHOD(Result<void>, Authorize, (const Context&, const domain::MemberRoles&), (override));
  MOCK_METHOD(Result<domain::Folder>, CreateFolder, (const Context&, const domain::Folder&, int64_t), (override));
  MOCK_METHOD(Result<void>, Deauthorize, (const Context&, const domain::MemberRoleFolder&), (override));
  MOCK_METHOD(Result<void>, DeleteFolder, (const Context&, const domain::Folder&), (override));
  // FolderListPermissions calls this with a filter that sets Id alone, and turns whatever error
  // the action returns into an invalid-argument answer.
  MOCK_METHOD(Result<domain::Folder>, GetFolder, (const Context&, const domain::Folder&), (override));
  MOCK_METHOD(Result<domain::FolderTree>, GetFolderTree, (const Context&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<int64_t>, GetParentFolder, (const Context&, int64_t), (override));
  MOCK_METHOD(Result<domain::MemberRoleFolderPage>, ListAllMembersByAncestor,
              (const Context&, int64_t, const std::string&, const std::string&, int, int), (override));
  MOCK_METHOD(Result<domain::FullFolderTreePage>, ListFolderTree, (const Context&), (override));
  // The last argument is the filter: ListWorkspaces sets IsWorkspace to 1 in it, while ListFolders
  // passes a default Folder. FolderIs can match it.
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
  // The result holds a unique_ptr, so it can be moved but not copied. An action that answers more
  // than once has to build a new message on each call, for example in a lambda.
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

// One handler with fresh fakes per test; the server is shared by a suite.
class WorkspaceHandlerTest : public ::testing::Test {
 protected:
  // Builds the fakes first, then the handler over shared_ptrs whose deleters do nothing, then
  // starts the server on that handler. The handler is therefore made once for the suite, and what
  // a test changes is the behaviour of the fakes behind it.
  static void SetUpTestSuite();
  // Takes things down in the reverse order of use: the server that calls the handler, the handler,
  // then the fakes. The handler's pointers own nothing, so deleting a fake earlier would leave
  // them dangling.
  static void TearDownTestSuite();
  // Clears expectations and ON_CALL defaults alike, so a test sets its own defaults in its body.
  // WireVerifier has to run after the clearing, which would otherwise wipe the actions it installs
  // on the verify fake.
  void SetUp() override;
  // Checks the expectations while the test is still the current one, so an unmet call is reported
  // against it and not against the next test. ON_CALL defaults stay until the next SetUp.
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

  // Speaks gRPC to the same server that Call reaches over REST. No caller is added here: a test
  // that needs one puts the metadata on its own ClientContext. The server must have been started
  // by SetUpTestSuite, as its address is read on each use.
  static std::unique_ptr<::v1alpha1::workspace::Workspace::Stub> Stub() {
    return ::v1alpha1::workspace::Workspace::NewStub(
        grpc::CreateChannel(server_->address(), grpc::InsecureChannelCredentials()));
  }

  // Sets just the three fields that FolderIs compares and leaves the others at their defaults.
  static domain::Folder Node(int64_t id, int32_t isWorkspace, std::string alias = "") {
    domain::Folder f;
    f.Id = id;
    f.IsWorkspace = isWorkspace;
    f.Alias = std::move(alias);
    return f;
  }

  // The raw pointers here are owned by the fixture, created in SetUpTestSuite and deleted in
  // TearDownTestSuite. They are static because gtest makes a new fixture object for each test
  // while the server and its handler live on.
  static inline NiceMock<MockFolderService>* folder_ = nullptr;
  static inline NiceMock<MockResourceService>* resource_ = nullptr;
  static inline NiceMock<MockAuthzVerify>* verify_ = nullptr;
  static inline Grants* grants_ = nullptr;
  static inline std::shared_ptr<WorkspaceHandler> handler_;
  static inline ServedHandler* server_ = nullptr;
  // The handler's dependencies are lambdas that read these three hooks at the time of the call, so
  // a test can assign one after the handler was built. An empty hook answers with a default,
  // successful result, and SetUp empties them again before each test.
  static inline UserListFunc users_;
  static inline GroupListFunc groups_;
  static inline LocalizedNamesFunc names_;
};

// The nice fakes are instantiated once, in the support source.
}  // namespace orvane::apiserver::handler::testing
// An explicit instantiation has to stand in a namespace that encloses the template, which is why
// the handler namespace is closed above and reopened below. Each declaration needs its matching
// definition in the support source, or the tests fail to link.
extern template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockFolderService>;
extern template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockResourceService>;
namespace orvane::apiserver::handler::testing {

// Matches a folder filter by its three fields.
MATCHER_P3(FolderIs, id, isWorkspace, alias, "") {
  // Fields outside these three are ignored: FolderIs(7, 0, "x") accepts Node(7, 0, "x") whatever
  // its Name is.
  return arg.Id == id && arg.IsWorkspace == isWorkspace && arg.Alias == alias;
}

}  // namespace orvane::apiserver::handler::testing
