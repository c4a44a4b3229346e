// The compiled half of the workspace handler's test frame: the folder and
// resource fakes' vtables and default actions and the suite's fixture. Kept
// out of the header so every test file does not compile them again.
#include "internal/apiserver/handler/workspace_handler_test_support.h"

#include <grpcpp/grpcpp.h>

#include "internal/apiserver/interceptors.h"
#include "internal/infra/i18n/bundle.h"
#include "pkg/gateway/mux.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/port_mux.h"

template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockFolderService>;
template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockResourceService>;

namespace orvane::apiserver::handler::testing {

MockFolderService::MockFolderService() = default;
MockFolderService::~MockFolderService() = default;
MockResourceService::MockResourceService() = default;
MockResourceService::~MockResourceService() = default;

void WorkspaceHandlerTest::SetUpTestSuite() {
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
  server_ = new ServedHandler();
  auto r = server_->Start(handler_);
  ASSERT_TRUE(r) << r.error().text();
}

void WorkspaceHandlerTest::TearDownTestSuite() {
  delete server_;
  handler_.reset();
  delete folder_;
  delete resource_;
  delete verify_;
  delete grants_;
}

void WorkspaceHandlerTest::SetUp() {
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

void WorkspaceHandlerTest::TearDown() {
  ::testing::Mock::VerifyAndClearExpectations(folder_);
  ::testing::Mock::VerifyAndClearExpectations(resource_);
  ::testing::Mock::VerifyAndClearExpectations(verify_);
}


}  // namespace orvane::apiserver::handler::testing
