// The compiled half of the shared handler test frame: the verify fake's
// vtable and default actions, and the served handler. Kept out of the header
// so every test file does not compile them again.
#include "internal/apiserver/handler/served_handler_test_support.h"

#include <grpcpp/grpcpp.h>

#include "internal/apiserver/interceptors.h"
#include "internal/infra/i18n/bundle.h"
#include "pkg/gateway/mux.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/method_table.h"

// Pairs with the extern template declaration in the header: test files that use the nice mock link
// against this one instantiation, so removing it breaks their link.
template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockAuthzVerify>;

namespace orvane::apiserver::handler::testing {

MockAuthzVerify::MockAuthzVerify() = default;
MockAuthzVerify::~MockAuthzVerify() = default;

// Sets default actions, not expectations, so a test can still override a single call. The actions
// hold `g` by reference: the grants must outlive the mock, and changes made to them later take
// effect at once.
void WireVerifier(MockAuthzVerify& v, Grants& g) {
  using ::testing::Invoke;
  auto missing = [] { return Fail("bearer token not found or bad format"); };
  ON_CALL(v, VerifyGlobalPermission(_, _))
      .WillByDefault(Invoke([&g, missing](const Context& ctx, const types::Permission& p) -> Result<bool> {
        // The caller is checked before anything is recorded, so a call without a token fails and
        // leaves no entry in `asked`.
        if (Caller(ctx).empty()) return missing();
        // Served calls may arrive on several threads, so the grants and the record share one lock.
        std::lock_guard l(g.mu);
        // Recorded before the answer is worked out, so refused checks appear in `asked` too.
        g.asked.push_back("global " + p.String());
        return g.global.contains(p.String());
      }));
  ON_CALL(v, VerifyFolderPermission(_, _, _))
      .WillByDefault(Invoke([&g, missing](const Context& ctx, int64_t id, const types::Permission& p) -> Result<bool> {
        if (Caller(ctx).empty()) return missing();
        std::lock_guard l(g.mu);
        g.asked.push_back("folder " + std::to_string(id) + " " + p.String());
        // A platform grant covers every folder, while a folder grant counts for its own id only:
        // with {7, p} granted, folder 7 passes and folder 8 is refused.
        return g.global.contains(p.String()) || g.folder.contains({id, p.String()});
      }));
  ON_CALL(v, VerifyWorkspacesPermission(_, _, _))
      .WillByDefault(Invoke([&g, missing](const Context& ctx, int64_t id, const types::Permission& p) -> Result<bool> {
        if (Caller(ctx).empty()) return missing();
        std::lock_guard l(g.mu);
        g.asked.push_back("workspace " + std::to_string(id) + " " + p.String());
        // Same rule for workspaces. Folder grants are not consulted, so a test that wants access
        // through a folder must grant the workspace itself.
        return g.global.contains(p.String()) || g.workspace.contains({id, p.String()});
      }));
}

ServedHandler::ServedHandler() : mux_(rpc::PortMuxOptions{std::chrono::milliseconds(2000), nullptr}) {}

ServedHandler::~ServedHandler() {
  // The multiplexer closes first because its callbacks hand connections to http_. The two servers
  // may be null when Start failed early or was never called.
  mux_.Close();
  if (http_) http_->Shutdown(std::chrono::milliseconds(1000));
  if (grpc_) grpc_->Shutdown(std::chrono::milliseconds(1000));
}

// Builds the parts in order of dependence and returns the first failure, leaving what was already
// built to the destructor.
Result<void> ServedHandler::Start(std::shared_ptr<IHandler> handler,
                                  std::shared_ptr<domain::IAuthzVerifyService> verify) {
  i18n::InitBundle(".");
  methods_ = std::make_shared<rpc::MethodTable>();
  rpc::GrpcServerOptions options;
  options.interceptors = {GRPCErrorsI18n(), rpc::RecoveryInterceptor()};
  if (verify) {
    // The closure holds its own shared pointer, so the verify service lives as long as the
    // interceptor that calls it.
    middleware::VerifyFunc verifyGlobal = [verify](const Context& ctx, const types::Permission& p) {
      return verify->VerifyGlobalPermission(ctx, p);
    };
    options.interceptors.push_back(rpc::AuthorizationInterceptor(DirectCallPermission(verifyGlobal)));
  }
  options.worker_threads = 4;
  grpc_ = std::make_unique<rpc::GrpcServer>(methods_, options);
  // Port 0 lets the system choose a free port, so tests can run side by side. This has to come
  // before mux_.port() is used for the address below.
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
  opts.GRPCDialOpt.server = grpc_.get();
  // The handler registers while nothing is being served yet; the method table it gets in the
  // options is the one the gRPC server was built with.
  if (auto r = handler->RegisterToServer(opts); !r) return r;
  if (auto r = grpc_->Start(); !r) return r;

  router_.Use(rpc::FailureGuard());
  router_.HandlePrefix("", "/apis/orvane.io/v1alpha1/", gateway_->AsHandler());
  router_.HandlePrefix("", "/apis/orvane.io/v1alpha2/", gateway_->AsHandler());
  http_ = std::make_unique<http::Server>(router_.AsHandler());
  direct_ = std::make_unique<rpc::DirectGrpc>(*grpc_, methods_);
  // gRPC connections also go through the HTTP server, but with the factory from direct_, which
  // ties them to grpc_ and the method table. Plain HTTP connections take ServeFd and the router.
  mux_.OnGrpc([this, factory = direct_->Factory()](int fd) { http_->ServeWith(fd, factory); });
  mux_.OnHttp([this](int fd) { http_->ServeFd(fd); });
  // Started last, once both callbacks are set and http_ and direct_ exist, since a connection may
  // arrive straight away.
  mux_.Start();
  return Ok();
}

Reply ServedHandler::Call(std::string method, std::string path, std::string body, std::string caller,
                          std::string language) const {
  http::Headers headers;
  // An empty caller sends no Authorization header at all, which is how a test makes a call without
  // a token.
  if (!caller.empty()) headers.Set("Authorization", "Bearer " + caller);
  if (!language.empty()) headers.Set("Accept-Language", language);
  return CallWithHeaders(std::move(method), std::move(path), std::move(body), std::move(headers));
}

Reply ServedHandler::CallWithHeaders(std::string method, std::string path, std::string body,
                                     http::Headers headers) const {
  http::ClientOptions options;
  // A bound on the wait, so a handler that hangs fails the test instead of stalling the run.
  options.timeout = std::chrono::milliseconds(10000);
  http::Client client(options);
  http::ClientRequest req;
  req.method = std::move(method);
  // A path from the root as it is; any other under the v1alpha1 prefix.
  req.url = "http://" + address() + (path.starts_with('/') ? "" : "/apis/orvane.io/v1alpha1/") + path;
  req.body = std::move(body);
  req.headers = std::move(headers);
  auto resp = client.Do(Context::Background(), req);
  // A transport failure marks the test as failed but does not stop it; the caller then gets an
  // empty Reply with status 0.
  EXPECT_TRUE(resp) << path << ": " << (resp ? "" : resp.error().text());
  if (!resp) return {};
  return Reply{resp->status, resp->body};
}

}  // namespace orvane::apiserver::handler::testing
