// How often a request's bearer token is verified: the API server's REST
// authorization step, the gateway's call into the gRPC chain (token scope,
// direct-call check, the handler's caller look-ups) and direct gRPC calls,
// assembled as the server assembles them, with the real token verifier.
// Each request verifies a new token once, and a token seen before not at
// all, while the account check runs on every request.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/apiserver/interceptors.h"
#include "internal/apiserver/middleware/authz.h"
#include "internal/apiserver/testdata/authz_routes.grpc.pb.h"
#include "internal/infra/utils/account_state_check.h"
#include "internal/infra/utils/token.h"
#include "internal/infra/utils/token_verifier.h"
#include "pkg/gateway/mux.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "pkg/jwt/jwt.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/http_router.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver {
namespace token_once_test {

// The tokens' "iss" claim and the key source's issuer check share this constant; a token with
// another issuer would find no key.
constexpr const char* kRealm = "https://idp.example/auth/realms/orvane";

// Generated on first use and kept for the whole process, since making an RSA key is slow. Signing
// and verification must use this same pair.
const jwt::RsaPrivateKey& RealmKey() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}

class RealmKeys : public utils::IKeySource {
 public:
  // The key id is ignored: the realm has a single key, whatever "kid" a token carries.
  Result<jwt::RsaPublicKey> Lookup(const Context&, std::string_view issuer, std::string_view) override {
    if (issuer != kRealm) return Fail("unknown issuer");
    return RealmKey().PublicKey();
  }
};

// The account states: every account is active unless disabled here.
class Accounts : public utils::IAccountStateCheck {
 public:
  // Counted before the verdict, so refused checks show up in the number as well.
  Result<void> CheckActive(const Context&, const std::string& accountId) const override {
    std::lock_guard lock(mu_);
    ++checks;
    if (disabled.contains(accountId)) return Fail("account disabled");
    return Ok();
  }
  // Nothing is cached here, so there is nothing to drop: Disable takes effect with the next
  // CheckActive.
  void Invalidate(const std::string&) const override {}
  void Disable(const std::string& id) {
    std::lock_guard lock(mu_);
    disabled.insert(id);
  }
  // Mutable because CheckActive is const, and atomic because the test reads it without the lock
  // while server threads add to it.
  mutable std::atomic<int> checks{0};

 private:
  mutable std::mutex mu_;
  std::set<std::string> disabled;
};

// A console token of the product client for `sub`, distinct per `serial`.
std::string ConsoleToken(const std::string& sub, int serial) {
  // The serial goes into "jti" to keep tokens apart. RS256 signatures are deterministic, so two
  // tokens for one user made within the same second would otherwise be identical, and the second
  // would count as already known. The token is valid for ten minutes, and its issue time lies ten
  // seconds back.
  nlohmann::json claims{{"iss", kRealm},          {"sub", sub},           {"preferred_username", "name-" + sub},
                        {"azp", "orvane"},        {"typ", "Bearer"},      {"session_state", "s-" + sub},
                        {"groups", {"dev"}},      {"jti", std::to_string(serial)},
                        {"exp", jwt::UnixNow() + 600}, {"iat", jwt::UnixNow() - 10}};
  return *jwt::SignRS256(claims.dump(), RealmKey(), "k1");
}

// Builds the whole request path in one process: HTTP server, router with the authorization step,
// gateway, gRPC server and handlers. All of them share one token verifier and one account check,
// whose counters the tests read. Rest enters through the HTTP server, Direct goes straight to the
// gRPC port.
class TokenOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    verifier_ = std::make_shared<utils::TokenVerifier>(nullptr, std::make_shared<RealmKeys>(),
                                                       utils::TokenVerifier::Clock{}, nullptr, "orvane");
    // The verifier and the account check are installed through free functions rather than passed
    // to the servers, so TearDown has to take them out again for the tests that follow.
    utils::SetTokenVerifier(verifier_);
    accounts_ = std::make_shared<Accounts>();
    utils::SetAccountStateCheck(accounts_);

    // The platform check reads the caller as the verify service does: by
    // user name and groups; users/list is granted to everyone signed in.
    middleware::VerifyFunc verify = [](const Context& ctx, const types::Permission& p) -> Result<bool> {
      // Each permission check reads the caller from the token again. That is one of the repeated
      // look-ups which must not lead to a second verification.
      auto caller = utils::GetUserNameAndGroupByJwt(ctx);
      if (!caller) return Fail(caller.error());
      return p.String() == "orvane.user.get" || p.String() == "orvane.role.create";
    };

    auto methods = std::make_shared<rpc::MethodTable>();
    // Walking the service descriptor registers the same handler for each method, so the list of
    // methods need not be repeated here.
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
        "orvane.apiserver.authztest.Routes");
    ASSERT_NE(service, nullptr);
    for (int i = 0; i < service->method_count(); ++i) {
      // A handler that looks its caller up several times, as handlers and
      // the services under them do.
      auto added = methods->AddTyped<authztest::Req, authztest::Resp>(
          rpc::FullMethodName(service->method(i)),
          [](const Context& ctx, const authztest::Req&) -> Result<authztest::Resp> {
            // These look-ups read user id, name and groups, and session separately. If any of them
            // verified the token afresh, the count of one expected by the test would be exceeded.
            auto uid = utils::GetUidByJwtToken(ctx);
            if (!uid) return Fail(rpc::StatusError(rpc::Code::kUnauthenticated, uid.error().text()));
            auto who = utils::GetUserNameAndGroupByJwt(ctx);
            auto session = utils::GetSessionStateByJwtToken(ctx);
            if (!who || !session || utils::PresentsOpenApiToken(ctx)) return Fail("caller read differently");
            authztest::Resp resp;
            resp.set_who(*uid);
            return resp;
          });
      ASSERT_TRUE(added);
    }
    rpc::GrpcServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.worker_threads = 2;
    // A direct call passes the token scope, the permission check and the token limits before its
    // handler, and a single verification has to serve them all.
    options.interceptors = {GRPCErrorsI18n(), rpc::RecoveryInterceptor(), TokenScopeInterceptor(),
                            rpc::AuthorizationInterceptor(DirectCallPermission(verify)),
                            PersonalAccessTokenLimits()};
    grpc_ = std::make_unique<rpc::GrpcServer>(methods, options);
    ASSERT_TRUE(grpc_->Start());
    stub_ = authztest::Routes::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_->port()), grpc::InsecureChannelCredentials()));

    gateway_ = std::make_unique<gateway::ServeMux>(gateway::MuxOptions{});
    gateway::LoopbackOptions loop;
    // The marker and the port belong to the running gRPC server, so the gateway can be connected
    // only after grpc_ has started.
    loop.marker = grpc_->loopback_marker();
    loop.server = grpc_.get();
    ASSERT_TRUE(gateway_->RegisterFromEndpoint("orvane.apiserver.authztest.Routes",
                                               ":" + std::to_string(grpc_->port()), loop));
    // The router's authorization step uses the same verify function as the direct-call check, so
    // both entrances grant the same permissions.
    router_.Use(middleware::Authz(verify));
    router_.HandlePrefix("", "/apis/", gateway_->AsHandler());
    http_ = std::make_unique<http::Server>(router_.AsHandler());
    ASSERT_TRUE(http_->Listen("127.0.0.1", 0));
    http_->Start();
  }

  void TearDown() override {
    // The HTTP server goes first because its requests run through the gateway into the gRPC
    // server. The shared verifier and account check are removed last, when both servers have been
    // shut down.
    http_.reset();
    grpc_->Shutdown(std::chrono::milliseconds(500));
    utils::SetAccountStateCheck(nullptr);
    utils::SetTokenVerifier(nullptr);
  }

 public:
  // The HTTP status of a REST request.
  int Rest(const std::string& method, const std::string& path, const std::string& token) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(http_->port()) + path;
    req.headers.Set("Authorization", "Bearer " + token);
    req.timeout = std::chrono::seconds(5);
    auto resp = client_.Do(Context::Background(), req);
    // A transport failure gives -1, which cannot be mistaken for an HTTP status.
    return resp ? resp->status : -1;
  }

  using Rpc = grpc::Status (authztest::Routes::Stub::*)(grpc::ClientContext*, const authztest::Req&, authztest::Resp*);
  grpc::StatusCode Direct(Rpc rpc, const std::string& token) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    ctx.AddMetadata("authorization", "Bearer " + token);
    authztest::Req req;
    authztest::Resp resp;
    return (stub_.get()->*rpc)(&ctx, req, &resp).error_code();
  }

 protected:
  std::shared_ptr<utils::TokenVerifier> verifier_;
  std::shared_ptr<Accounts> accounts_;
  std::unique_ptr<rpc::GrpcServer> grpc_;
  std::unique_ptr<authztest::Routes::Stub> stub_;
  std::unique_ptr<gateway::ServeMux> gateway_;
  rpc::Router router_;
  std::unique_ptr<http::Server> http_;
  http::Client client_;
};

using S = authztest::Routes::Stub;

// One way for a token to reach a handler. Wrapping REST and gRPC calls in the same signature lets
// both tests run the same loop over them.
struct Road {
  const char* name;
  std::function<bool(TokenOnce&, const std::string& token)> call;  // true: served
};

std::vector<Road> Roads() {
  return {
      {"REST route behind a permission", [](TokenOnce& t, const std::string& token) {
         return t.Rest("GET", "/apis/orvane.io/v1alpha1/users", token) == 200;
       }},
      {"REST route whose second permission grants", [](TokenOnce& t, const std::string& token) {
         // Where several permissions are tried in turn, verify runs for each and reads the caller
         // every time; the total must still be one verification.
         return t.Rest("GET", "/apis/orvane.io/v1alpha1/roles/check-role-name/r", token) == 200;
       }},
      {"public REST route", [](TokenOnce& t, const std::string& token) {
         return t.Rest("GET", "/apis/orvane.io/v1alpha1/workspaces", token) == 200;
       }},
      {"direct gRPC call behind a permission", [](TokenOnce& t, const std::string& token) {
         return t.Direct(&S::ListUsers, token) == grpc::StatusCode::OK;
       }},
      {"direct gRPC call whose second permission grants", [](TokenOnce& t, const std::string& token) {
         return t.Direct(&S::CheckRoleName, token) == grpc::StatusCode::OK;
       }},
      {"direct gRPC call of a public route", [](TokenOnce& t, const std::string& token) {
         return t.Direct(&S::ListWorkspaces, token) == grpc::StatusCode::OK;
       }},
  };
}

TEST_F(TokenOnce, ANewTokenIsVerifiedOnceAndAKnownOneNotAgain) {
  int serial = 0;
  for (const auto& road : Roads()) {
    SCOPED_TRACE(road.name);
    // A new serial for each road gives a token the verifier has not seen, though the user stays
    // "u-1". Without it, only the first road would test a new token.
    const std::string token = ConsoleToken("u-1", ++serial);
    const uint64_t before = verifier_->signature_checks();
    const int accountChecks = accounts_->checks.load();
    ASSERT_TRUE(road.call(*this, token));
    EXPECT_EQ(verifier_->signature_checks() - before, 1u) << "a new token: one verification";
    // At least one, not exactly one: a request may check the account at several points on its way.
    EXPECT_GE(accounts_->checks.load() - accountChecks, 1);

    const int accountChecksAgain = accounts_->checks.load();
    ASSERT_TRUE(road.call(*this, token));
    // Still measured from the value before the first call, so a total of 1 means that the second
    // call added none.
    EXPECT_EQ(verifier_->signature_checks() - before, 1u) << "a known token: no verification";
    EXPECT_GE(accounts_->checks.load() - accountChecksAgain, 1) << "the account is checked on every request";
  }
}

TEST_F(TokenOnce, AKnownTokenOfADisabledAccountIsRefusedAtOnce) {
  int serial = 100;
  for (const auto& road : Roads()) {
    SCOPED_TRACE(road.name);
    // Disable cannot be undone in this fixture, so each road gets its own account, beginning with
    // "u-101". Sharing one would make the first call of the next road fail.
    const std::string sub = "u-" + std::to_string(++serial);
    const std::string token = ConsoleToken(sub, serial);
    // The served call proves the token good and makes it known. The refusal that follows can then
    // only come from the account's state, which a remembered token must not bypass.
    ASSERT_TRUE(road.call(*this, token));
    accounts_->Disable(sub);
    EXPECT_FALSE(road.call(*this, token));
  }
}

}  // namespace token_once_test
}  // namespace orvane::apiserver
