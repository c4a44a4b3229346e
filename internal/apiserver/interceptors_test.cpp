/*
 * Tests the interceptors in two ways. The Interceptors cases build a ServerCall and its metadata
 * by hand and run a short chain around a small handler with rpc::InvokeChain, so no network is
 * involved except for the trace collector. The DirectCalls cases start a gRPC server on a loopback
 * port, with a verifier that reads the granted permissions out of the token itself. That verifier
 * counts its calls in a counter owned by the fixture, which shows whether a check was skipped or
 * merely passed. The translated texts depend on the message bundle, which has to be loaded before
 * the first translation.
 */
#include "internal/apiserver/interceptors.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdlib>

#include "internal/apiserver/testdata/authz_routes.grpc.pb.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/i18n/bundle.h"
#include "internal/infra/trace/trace.h"
#include "internal/infra/openapi/signing_key.h"
#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/status.h"
#include "standins/otlp-collector/collector.h"

namespace orvane::apiserver {
namespace {

using google::protobuf::Empty;

class Interceptors : public ::testing::Test {
 protected:
  // Loaded once for all tests of the fixture, since the expected English and Chinese texts come
  // from it. The path is relative, so the result depends on the directory the test is run from.
  static void SetUpTestSuite() { i18n::InitBundle("."); }

  // Runs `chain` around a handler that fails with `err` (or answers when absent).
  static Result<rpc::MessagePtr> Call(const std::vector<rpc::UnaryInterceptor>& chain, const Metadata& md,
                                      std::optional<Error> err, const std::string& method = "/orvane.v1.Things/Get") {
    auto call = std::make_shared<rpc::ServerCall>(method, "ipv4:127.0.0.1:40000", false);
    Context ctx = rpc::WithServerCall(Context::Background(), call, md);
    Empty req;
    // The method name goes into both the ServerCall and the UnaryServerInfo, so an interceptor
    // sees the same name whichever of the two it reads.
    return rpc::InvokeChain(chain, ctx, req, rpc::UnaryServerInfo{method, false},
                            [err](const Context&, const rpc::Message&) -> Result<rpc::MessagePtr> {
                              if (err) return Fail(*err);
                              return rpc::MessagePtr(std::make_unique<Empty>());
                            });
  }
};

// Each case sends one error through the interceptor alone and compares the code and the text that
// come out. The code must survive translation; only the text depends on the language.
TEST_F(Interceptors, GRPCErrorsI18nTranslatesByTheForwardedLanguage) {
  const Error translatable = errs::NewI18n(errs::ErrType::GroupExistsErr, rpc::Code::kAlreadyExists);
  struct Case {
    std::string name;
    std::string language;  // metadata grpcgateway-accept-language; empty: none
    std::optional<Error> err;
    rpc::Code code;
    std::string message;
  };
  // The second case passes a whole preference list, as a browser sends it, not a single tag. The
  // last one asks for Chinese with an error that has no translation key, which shows that a
  // language alone does not alter an error.
  const std::vector<Case> cases = {
      {"direct call without language gets English", "", translatable, rpc::Code::kAlreadyExists,
       "The group already exists"},
      {"Chinese by the forwarded header", "zh-CN,zh;q=0.9", translatable, rpc::Code::kAlreadyExists, "用户组已存在"},
      {"other languages fall back to English", "fr-FR", translatable, rpc::Code::kAlreadyExists,
       "The group already exists"},
      {"a plain status error passes unchanged", "zh-CN", rpc::StatusError(rpc::Code::kNotFound, "thing missing"),
       rpc::Code::kNotFound, "thing missing"},
  };
  for (const auto& c : cases) {
    Metadata md;
    // An empty language leaves the key out altogether instead of setting it to an empty value,
    // which would be a different case.
    if (!c.language.empty()) md.Set("grpcgateway-accept-language", c.language);
    auto r = Call({GRPCErrorsI18n()}, md, c.err);
    // Must stop the test here: the next line reads r.error(), which a successful result does not
    // have.
    ASSERT_FALSE(r) << c.name;
    rpc::Status st = rpc::FromError(r.error());
    EXPECT_EQ(st.code, c.code) << c.name;
    EXPECT_EQ(st.message, c.message) << c.name;
  }
  EXPECT_TRUE(Call({GRPCErrorsI18n()}, {}, std::nullopt)) << "a success passes unchanged";
}

TEST_F(Interceptors, GatewayErrorsI18nUsesAcceptLanguage) {
  auto translate = ErrorsI18n();
  http::Request req;
  req.headers.Set("Accept-Language", "zh-CN");
  rpc::Status st = rpc::FromError(translate(req, errs::NewI18n(errs::ErrType::GroupExistsErr, rpc::Code::kAlreadyExists)));
  EXPECT_EQ(st.code, rpc::Code::kAlreadyExists);
  EXPECT_EQ(st.message, "用户组已存在");
  http::Request english;
  // This request carries no Accept-Language header at all, so English is the default and not a
  // choice of the client.
  st = rpc::FromError(translate(english, errs::NewI18n(errs::ErrType::GroupExistsErr, rpc::Code::kAlreadyExists)));
  EXPECT_EQ(st.message, "The group already exists");
  // Uses the request that asks for Chinese again, so the unchanged text is due to the error and
  // not to the language. A plain Error carries no status code, hence kUnknown.
  st = rpc::FromError(translate(req, Error("plain failure")));
  EXPECT_EQ(st.code, rpc::Code::kUnknown);
  EXPECT_EQ(st.message, "plain failure");
}

// The first interceptor of the list is the outermost. Recovery stands last, next to the handler,
// so the exception has become an ordinary error before it passes back through translation and
// tracing. The empty peer address also makes the tracing step cope with a call whose client is not
// known.
TEST_F(Interceptors, FailureInsideTheChainBecomesInternalAndIsStillTranslatedAround) {
  auto call = std::make_shared<rpc::ServerCall>("/orvane.v1.Things/Boom", "", false);
  Context ctx = rpc::WithServerCall(Context::Background(), call, {});
  Empty req;
  auto r = rpc::InvokeChain({TracingInterceptor(), GRPCErrorsI18n(), rpc::RecoveryInterceptor()}, ctx, req,
                            rpc::UnaryServerInfo{"/orvane.v1.Things/Boom", false},
                            [](const Context&, const rpc::Message&) -> Result<rpc::MessagePtr> {
                              throw std::runtime_error("handler blew up");
                            });
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::FromError(r.error()).code, rpc::Code::kInternal);
  // Searches for the text instead of comparing the whole message, so the recovery step may add
  // words of its own around it.
  EXPECT_NE(rpc::FromError(r.error()).message.find("handler blew up"), std::string::npos);
}

TEST_F(Interceptors, PersonalAccessTokensCannotChangePasswordsOrMintTokens) {
  auto key = *openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  const std::string personal = *key->GenOpenApiUserToken("u-1", "ann", "tok-1", {}, 0);
  // Refused whether or not it would verify: the issuer alone decides.
  const std::string unsigned_personal = jwt::Base64UrlEncode(R"({"alg":"none"})") + "." +
                                        jwt::Base64UrlEncode(R"({"iss":"orvane.io","sub":"u-1","id":"x"})") + ".";
  auto realm_key = *jwt::RsaPrivateKey::Generate(2048);
  // Differs from the personal tokens in its issuer, a realm URL instead of orvane.io. Its key is
  // used nowhere else in the test, so a pass here cannot come from a check of the signature.
  const std::string signed_in = *jwt::SignRS256(R"({"iss":"https://idp/realms/orvane","sub":"u-1"})", realm_key, "k");

  // Each of these is tried through the chain and also asked of RefusesPersonalAccessTokens, so the
  // two must agree.
  const std::vector<std::string> guarded = {
      "/v1alpha1.currentuser.Account/UpdatePassword", "/v1alpha1.currentuser.Account/SetCurrentUserPassword",
      "/v1alpha1.user.Users/SetUserPassword", "/v1alpha1.currentuser.Account/CreateAccessToken",
      "/v1alpha1.user.Users/CreateUserAccessToken", "/v1alpha1.currentuser.Account/UpdateEmail",
      "/v1alpha1.currentuser.Account/UpdatePhone", "/v1alpha1.currentuser.Account/CreateSSHKey",
      "/v1alpha1.currentuser.Account/UpdateSSHKey", "/v1alpha1.currentuser.Account/DeleteSSHKey",
      "/v1alpha1.user.Users/ResetUserMFA", "/v1alpha1.user.Users/UpdateUser"};
  // The near neighbours of the guarded methods. Listing stays open, and so does deleting an access
  // token, although deleting an SSH key is refused.
  const std::vector<std::string> open = {"/v1alpha1.currentuser.Account/ListAccessTokens",
                                         "/v1alpha1.currentuser.Account/ListSSHKeys",
                                         "/v1alpha1.currentuser.Account/UpdateLanguage",
                                         "/v1alpha1.currentuser.Account/DeleteAccessToken",
                                         "/v1alpha1.user.Users/DeleteUserAccessToken", "/orvane.v1.Things/Get"};
  // Runs the limits alone, without a token scope or an authorization step around them, so a
  // refusal can only come from them. `authorization` is the whole metadata value, "Bearer "
  // included; empty means no such key.
  auto run = [](const std::string& method, const std::string& authorization, bool from_gateway) {
    Metadata md;
    if (!authorization.empty()) md.Set("authorization", authorization);
    auto call = std::make_shared<rpc::ServerCall>(method, "ipv4:127.0.0.1:40000", from_gateway);
    Empty req;
    bool reached = false;
    auto r = rpc::InvokeChain({PersonalAccessTokenLimits()}, rpc::WithServerCall(Context::Background(), call, md), req,
                              rpc::UnaryServerInfo{method, from_gateway},
                              [&](const Context&, const rpc::Message&) -> Result<rpc::MessagePtr> {
                                reached = true;
                                return rpc::MessagePtr(std::make_unique<Empty>());
                              });
    // Ties the result to the handler: a refusal must come before the handler runs, and a success
    // must come from it. A refusal issued after the handler had already changed something would
    // fail here.
    EXPECT_EQ(r.has_value(), reached) << method;
    return r;
  };
  // The whole set is run for direct and for gateway calls, because the limits must not depend on
  // where the call came from.
  for (bool from_gateway : {false, true}) {
    for (const auto& method : guarded) {
      EXPECT_TRUE(RefusesPersonalAccessTokens(method)) << method;
      for (const auto& token : {personal, unsigned_personal}) {
        auto r = run(method, "Bearer " + token, from_gateway);
        ASSERT_FALSE(r) << method;
        rpc::Status st = rpc::FromError(r.error());
        EXPECT_EQ(st.code, rpc::Code::kPermissionDenied) << method;
        EXPECT_NE(st.message.find("a personal access token cannot change a password, e-mail address, phone number, "
                                  "SSH key or second factor, nor issue access tokens"),
                  std::string::npos)
            << st.message;
        EXPECT_EQ(st.message.find(token), std::string::npos) << "the token is not echoed";
      }
      // A signed-in session, or no token at all (the handler refuses that), passes.
      EXPECT_TRUE(run(method, "Bearer " + signed_in, from_gateway)) << method;
      EXPECT_TRUE(run(method, "", from_gateway)) << method;
    }
    for (const auto& method : open) {
      EXPECT_FALSE(RefusesPersonalAccessTokens(method)) << method;
      EXPECT_TRUE(run(method, "Bearer " + personal, from_gateway)) << method;
    }
  }
}

// Makes three calls against a local collector: one that continues a caller's trace, one that fails
// and one plain success. The spans are then told apart by name and not by position, so their order
// of arrival does not matter.
TEST_F(Interceptors, TracingSendsOneServerSpanPerCallWithTheGrpcAttributes) {
  standins::OtlpCollector collector;
  // Port 0 lets the system pick a free port; the exporter's endpoint is built from the port read
  // back, so the collector must be started first.
  ASSERT_TRUE(collector.Start("127.0.0.1", 0));
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", ("127.0.0.1:" + std::to_string(collector.port())).c_str(), 1);
  ::unsetenv("OTEL_SERVICE_NAME");
  // The set-up itself (what RetryInitTracer runs in the background).
  auto shutdown = trace::initTracer();
  ASSERT_TRUE(shutdown.has_value());

  Metadata traced;
  // The W3C form: version, trace id, parent span id, flags. The trace id is the part looked for at
  // the end of the test; the flag 01 marks the trace as sampled.
  traced.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  ASSERT_TRUE(Call({TracingInterceptor()}, traced, std::nullopt, "/orvane.v1.Things/Get"));
  ASSERT_FALSE(Call({TracingInterceptor()}, {}, rpc::StatusError(rpc::Code::kNotFound, "no such thing"),
                    "/orvane.v1.Things/Delete"));
  ASSERT_TRUE(Call({TracingInterceptor()}, {}, std::nullopt, "/orvane.v1.Things/Get"));
  (*shutdown)();

  // Read only after the shutdown above, which the test relies on to have delivered the spans still
  // waiting for export.
  auto spans = collector.Spans();
  ASSERT_EQ(spans.size(), 3u);
  int failed = 0;
  for (const auto& s : spans) {
    EXPECT_EQ(s.kind, 2) << "server span";
    EXPECT_EQ(s.Attribute("rpc.system"), "grpc");
    EXPECT_EQ(s.Attribute("rpc.service"), "orvane.v1.Things");
    EXPECT_EQ(s.Attribute("net.sock.peer.addr"), "127.0.0.1");
    // The default name, which is why OTEL_SERVICE_NAME is unset before the tracer is set up.
    EXPECT_EQ(s.ResourceAttribute("service.name"), "orvane-apiserver");
    // The span is named after the method without its leading slash.
    if (s.name == "orvane.v1.Things/Delete") {
      ++failed;
      // 5 is gRPC's NOT_FOUND, kept as an attribute; the 2 below is the error status of the span
      // itself in OTLP.
      EXPECT_EQ(s.Attribute("rpc.grpc.status_code"), "5");
      EXPECT_EQ(s.status_code, 2);
      EXPECT_EQ(s.status_message, "no such thing");
      EXPECT_EQ(s.events.size(), 1u) << "only the request: no response was sent";
    } else {
      EXPECT_EQ(s.name, "orvane.v1.Things/Get");
      EXPECT_EQ(s.Attribute("rpc.grpc.status_code"), "0");
      EXPECT_EQ(s.events.size(), 2u) << "request and response message events";
    }
  }
  // Without this count, three spans all named Get would pass the loop and the failed call would go
  // unchecked.
  EXPECT_EQ(failed, 1);
  int continued = 0;
  // Each comparison adds 0 or 1. Exactly one is expected: the two calls without a traceparent must
  // not end up in the trace of the first.
  for (const auto& s : spans) continued += s.trace_id == "4bf92f3577b34da6a3ce929d0e0e4736";
  EXPECT_EQ(continued, 1) << "the caller's trace context is taken from the metadata";
  collector.Stop();
}

// Platform permissions travel in the token here ("Bearer orvane.user.get,...");
// the stub grants what the list holds and refuses everything else.
middleware::VerifyFunc StubVerify(std::atomic<int>* checks) {
  // Keeps only the pointer to the counter, so the counter has to outlive the returned function and
  // whatever holds it.
  return [checks](const Context& ctx, const types::Permission& required) -> Result<bool> {
    // Counted before the token is looked at, so even a call without a token leaves a mark.
    ++*checks;
    const auto& values = rpc::IncomingMetadataOf(ctx).Get("authorization");
    if (values.size() != 1 || !values[0].starts_with("Bearer ")) return Fail("bearer token not found or bad format");
    // Drops the 7 characters of "Bearer " and adds a comma, so that the last entry ends in one
    // too. For "orvane.role.update" the comma is found at 18, the entry 0 to 18 is compared, and
    // the search from 19 finds nothing and ends. Without the added comma a token with a single
    // permission would grant nothing.
    std::string list = values[0].substr(7) + ",";
    for (size_t from = 0, comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1) {
      // The order of the arguments matters: the first is what the token holds and may contain
      // wildcards, the second is what the route asks for.
      if (types::PermissionMatches(list.substr(from, comma - from), required)) return true;
    }
    return false;
  };
}

TEST(DirectCallRoutes, TemplatesBecomeTablePathsPerBinding) {
  using Routes = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(RestRoutesOf("/orvane.apiserver.authztest.Routes/UpdateUser"),
            (Routes{{"PUT", "/apis/orvane.io/v1alpha1/users/{}"}}));
  EXPECT_EQ(RestRoutesOf("/orvane.apiserver.authztest.Routes/DeleteWorkspaceUser"),
            (Routes{{"DELETE", "/apis/orvane.io/v1alpha1/workspaces/{}/users/{}"}}));
  // Two bindings give two routes, in binding order. The GetLdap cases further down build on this:
  // the permission that grants the call belongs to one of the two.
  EXPECT_EQ(RestRoutesOf("/orvane.apiserver.authztest.Routes/GetLdap"),
            (Routes{{"GET", "/apis/orvane.io/v1alpha1/ldap-unlisted/{}"}, {"GET", "/apis/orvane.io/v1alpha2/ldaps/{}"}}));
  // Three ways to an empty list: a method of the service without a binding, a service the pool
  // does not know, and a name that is not in the form of a method at all.
  EXPECT_TRUE(RestRoutesOf("/orvane.apiserver.authztest.Routes/Hidden").empty());
  EXPECT_TRUE(RestRoutesOf("/no.such.Service/Method").empty());
  EXPECT_TRUE(RestRoutesOf("garbage").empty());
}

// A real gRPC server with the direct-call check in its chain, called over
// loopback as an outside client would.
class DirectCalls : public ::testing::Test {
 protected:
  // Registers the methods from the service's descriptor, so a method added to the test service is
  // served without a change here. They all share one handler, whose answer "handler" proves that a
  // call got past the check.
  void SetUp() override {
    auto methods = std::make_shared<rpc::MethodTable>();
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
        "orvane.apiserver.authztest.Routes");
    ASSERT_NE(service, nullptr);
    for (int i = 0; i < service->method_count(); ++i) {
      auto added = methods->AddTyped<authztest::Req, authztest::Resp>(
          rpc::FullMethodName(service->method(i)),
          [](const Context&, const authztest::Req&) -> Result<authztest::Resp> {
            authztest::Resp resp;
            resp.set_who("handler");
            return resp;
          });
      ASSERT_TRUE(added);
    }
    rpc::GrpcServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.worker_threads = 2;
    // Authorization stands innermost, directly before the handler, so its refusals travel back
    // through recovery and translation and must reach the client with code and text intact.
    options.interceptors = {GRPCErrorsI18n(), rpc::RecoveryInterceptor(),
                            rpc::AuthorizationInterceptor(DirectCallPermission(StubVerify(&checks)))};
    server = std::make_unique<rpc::GrpcServer>(methods, options);
    ASSERT_TRUE(server->Start());
    // Possible only after Start: the server was asked for port 0, and the real port is known once
    // it listens.
    stub = authztest::Routes::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { server->Shutdown(std::chrono::milliseconds(500)); }

  using Rpc = grpc::Status (authztest::Routes::Stub::*)(grpc::ClientContext*, const authztest::Req&, authztest::Resp*);
  // Calls the stub method that `rpc` points to. The token is given without "Bearer "; an empty
  // token or marker sends no such metadata. The deadline turns a server that hangs into a failed
  // case instead of a stuck test.
  grpc::Status Call(Rpc rpc, const std::string& token, const std::string& marker = "") {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    if (!token.empty()) ctx.AddMetadata("authorization", "Bearer " + token);
    if (!marker.empty()) ctx.AddMetadata(rpc::kLoopbackMarkerKey, marker);
    authztest::Req req;
    req.set_id("u-1");
    authztest::Resp resp;
    grpc::Status st = (stub.get()->*rpc)(&ctx, req, &resp);
    if (st.ok()) {
      EXPECT_EQ(resp.who(), "handler");
    }
    return st;
  }

  // Declared before the server because members are destroyed in reverse order: the server, whose
  // verifier holds a pointer to this counter, goes first.
  std::atomic<int> checks{0};
  std::unique_ptr<rpc::GrpcServer> server;
  std::unique_ptr<authztest::Routes::Stub> stub;
};

TEST_F(DirectCalls, OutsideCallersGetTheRuleOfTheMethodsRestRoute) {
  using S = authztest::Routes::Stub;
  struct Case {
    const char* name;
    Rpc rpc;
    std::string token;
    bool allowed;
  };
  // Several cases work in pairs. UpdateUser accepts orvane.user.update and refuses
  // orvane.certify.update, while UpdateCertify does the reverse, so an exact key replaces the
  // wildcard key and does not add to it. The last two present orvane.*.*, which shows that they
  // are refused for want of a rule and not for want of a permission.
  const std::vector<Case> cases = {
      {"public route, no token", &S::ListWorkspaces, "", true},
      {"public route with variables", &S::DeleteWorkspaceUser, "", true},
      {"permission route, no token", &S::ListUsers, "", false},
      {"permission route, other permission", &S::ListUsers, "orvane.group.get", false},
      {"permission route, its permission", &S::ListUsers, "orvane.user.get", true},
      {"permission route, wildcard role permission", &S::ListUsers, "orvane.*.get", true},
      {"variable segment matches the * key", &S::UpdateUser, "orvane.user.update", true},
      {"variable segment is not the exact key", &S::UpdateUser, "orvane.certify.update", false},
      {"exact key decides", &S::UpdateCertify, "orvane.user.update", false},
      {"exact key, its permission", &S::UpdateCertify, "orvane.certify.update", true},
      {"either of two permissions (update)", &S::CheckRoleName, "orvane.role.update", true},
      {"either of two permissions (create)", &S::CheckRoleName, "orvane.role.create", true},
      {"any binding may grant", &S::GetLdap, "orvane.idp.get", true},
      {"no binding grants", &S::GetLdap, "orvane.idp.delete", false},
      {"route no table lists", &S::BrandNew, "orvane.*.*", false},
      {"no REST route", &S::Hidden, "orvane.*.*", false},
  };
  for (const auto& c : cases) {
    grpc::Status st = Call(c.rpc, c.token);
    if (c.allowed) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << c.name;
      // The text is the same for every refusal, so a caller cannot tell a missing token from a
      // missing permission or an unlisted route.
      EXPECT_EQ(st.error_message(), "permission denied") << c.name;
    }
  }
}

TEST_F(DirectCalls, OnlyTheProcessMarkerSkipsTheCheck) {
  using S = authztest::Routes::Stub;
  // Hidden has no REST route and so no permission that could open it; only an accepted marker
  // would let this call through.
  EXPECT_EQ(Call(&S::Hidden, "", "forged-marker").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  const int before = checks.load();
  // ListUsers without a token is refused in the test above, so the server's own marker is what
  // lets it pass here.
  grpc::Status st = Call(&S::ListUsers, "", server->loopback_marker());
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(checks.load(), before) << "gateway calls were checked on their REST route already";
}

}  // namespace
}  // namespace orvane::apiserver
