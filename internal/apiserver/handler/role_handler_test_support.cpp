// The compiled half of the role and group handlers' test frame: the fakes'
// vtables, the "held at any node" default action and the served handler.
#include "internal/apiserver/handler/role_handler_test_support.h"

template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockRoleService>;
template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockGroupService>;

namespace orvane::apiserver::handler::testing {

MockRoleService::MockRoleService() = default;
MockRoleService::~MockRoleService() = default;
MockGroupService::MockGroupService() = default;
MockGroupService::~MockGroupService() = default;

std::set<std::string>& AnyNodeGrants() {
  static std::set<std::string> held;
  return held;
}

void WireAnyNodeVerifier(MockAuthzVerify& v, Grants& g) {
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

Reply ServedHandler::Call(std::string method, std::string path, std::string body, std::string caller,
                          std::string language) const {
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

}  // namespace orvane::apiserver::handler::testing
