// The compiled half of the workspace handler's test frame: the fakes' vtables
// and default actions, the served handler and the suite's fixture. Kept out
// of the header so every test file does not compile them again.
#include "internal/apiserver/handler/workspace_handler_test_support.h"

template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockFolderService>;
template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockResourceService>;
template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockAuthzVerify>;

namespace orvane::apiserver::handler::testing {

MockFolderService::MockFolderService() = default;
MockFolderService::~MockFolderService() = default;
MockResourceService::MockResourceService() = default;
MockResourceService::~MockResourceService() = default;
MockAuthzVerify::MockAuthzVerify() = default;
MockAuthzVerify::~MockAuthzVerify() = default;

void WireVerifier(MockAuthzVerify& v, Grants& g) {
  using ::testing::Invoke;
  auto missing = [] { return Fail("bearer token not found or bad format"); };
  ON_CALL(v, VerifyGlobalPermission(_, _))
      .WillByDefault(Invoke([&g, missing](const Context& ctx, const types::Permission& p) -> Result<bool> {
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

ServedHandler::ServedHandler() : mux_(rpc::PortMuxOptions{std::chrono::milliseconds(2000), nullptr}) {}

ServedHandler::~ServedHandler() {
  mux_.Close();
  if (http_) http_->Shutdown(std::chrono::milliseconds(1000));
  if (grpc_) grpc_->Shutdown(std::chrono::milliseconds(1000));
}

Result<void> ServedHandler::Start(std::shared_ptr<IHandler> handler,
                                  std::shared_ptr<domain::IAuthzVerifyService> verify) {
  i18n::InitBundle(".");
  methods_ = std::make_shared<rpc::MethodTable>();
  rpc::GrpcServerOptions options;
  options.interceptors = {GRPCErrorsI18n(), rpc::RecoveryInterceptor()};
  if (verify) {
    middleware::VerifyFunc verifyGlobal = [verify](const Context& ctx, const types::Permission& p) {
      return verify->VerifyGlobalPermission(ctx, p);
    };
    options.interceptors.push_back(rpc::AuthorizationInterceptor(DirectCallPermission(verifyGlobal)));
  }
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

Reply ServedHandler::Call(std::string method, std::string path, std::string body, std::string caller,
                          std::string language) const {
  http::Headers headers;
  if (!caller.empty()) headers.Set("Authorization", "Bearer " + caller);
  if (!language.empty()) headers.Set("Accept-Language", language);
  return CallWithHeaders(std::move(method), std::move(path), std::move(body), std::move(headers));
}

Reply ServedHandler::CallWithHeaders(std::string method, std::string path, std::string body,
                                     http::Headers headers) const {
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(10000);
  http::Client client(options);
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = "http://" + address() + "/apis/orvane.io/v1alpha1/" + path;
  req.body = std::move(body);
  req.headers = std::move(headers);
  auto resp = client.Do(Context::Background(), req);
  EXPECT_TRUE(resp) << path << ": " << (resp ? "" : resp.error().text());
  if (!resp) return {};
  return Reply{resp->status, resp->body};
}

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
