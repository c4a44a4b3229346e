// The login API schema as clients see it: the service and its six REST routes
// served by the gateway, the field numbers and names of the wire contract,
// and the messages in their JSON form.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/login/login.grpc.pb.h"
#include "api/protogen/v1alpha1/login/login.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::login_schema_test {
namespace {

namespace lg = v1alpha1::login;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::ErrorMessage;
using testsupport::FieldSignature;
using testsupport::HttpPath;
using testsupport::HttpVerb;
using testsupport::MessageJson;

// Pins the login API at three levels: the generated descriptors, requests sent through an
// in-process gateway, and the JSON text of the response messages. The descriptor tests compare the
// schema with tables in declaration order. The route tests use the LoginRoutes fixture: Serve
// sends an HTTP request, the call that reaches a method is read back from calls_, and Reply adds
// the redirect header. The tests and the fixture share calls_, location_ and fail_with_, so calls_
// is cleared before a request whose calls are counted and fail_with_ is reset once its error has
// been seen.
constexpr const char* kService = "v1alpha1.login.Login";

// Looks the service up by full name among the descriptors linked into the binary. The pool owns
// the result, and it is null when no such service is registered.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

struct Route {
  std::string method;
  // Bare message name; the test puts "v1alpha1.login." in front before comparing it with the full
  // name.
  std::string request;
  std::string response;
  std::string verb;
  // Full path, with the "/apis/orvane.io/v1alpha1" part written out, unlike the paths in the route
  // cases further down.
  std::string path;
  // "*" maps the whole HTTP body onto the request message; an empty string means that the route
  // takes no body.
  std::string body;
};

// Row i of the table is compared with method i of the descriptor, so reordering the methods in the
// schema fails the test just as renaming one does.
TEST(LoginSchema, ServiceMethodsInOrderWithTheirMessagesAndRoutes) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  // The name compiled into the generated service class must agree with the name the descriptor is
  // found by.
  EXPECT_EQ(lg::Login::service_full_name(), std::string(kService));
  // The request and response names do not follow the method names.
  const std::vector<Route> want = {
      {"RedirectLogin", "LoginGetRequest", "LoginGetResponse", "GET", "/apis/orvane.io/v1alpha1/login", ""},
      {"OIDCLogin", "LoginPostRequest", "LoginPostResponse", "POST", "/apis/orvane.io/v1alpha1/login", "*"},
      {"OIDCLogout", "LogoutRequest", "LogoutResponse", "DELETE", "/apis/orvane.io/v1alpha1/logout", ""},
      {"RefreshToken", "RefreshTokenRequest", "RefreshTokenResponse", "POST", "/apis/orvane.io/v1alpha1/refresh-token",
       "*"},
      {"CheckSessionLimit", "CheckSessionLimitRequest", "CheckSessionLimitResponse", "POST",
       "/apis/orvane.io/v1alpha1/session-limit", "*"},
      {"AuthenticateWithPassword", "AuthenticateWithPasswordRequest", "AuthenticateWithPasswordResponse", "POST",
       "/apis/orvane.io/v1alpha1/authenticate-with-password", "*"},
  };
  // Must stop the test on a mismatch, because the loop indexes the table with the method number.
  ASSERT_EQ(sd->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want[i].method);
    // Either kind of streaming fails the check, so the methods have to stay plain request and
    // response calls.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.login." + want[i].request);
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.login." + want[i].response);
    // The call path is a slash, the full service name, a slash and the method name, such as
    // "/v1alpha1.login.Login/OIDCLogin".
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.login.Login/" + want[i].method);
    // GetExtension on a method without the option returns a default rule instead of failing, so
    // presence is checked first to make a missing annotation show up as such.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(HttpVerb(rule), want[i].verb);
    EXPECT_EQ(HttpPath(rule), want[i].path);
    EXPECT_EQ(rule.body(), want[i].body);
    // An empty response_body means that the whole response message becomes the HTTP body, not one
    // selected field.
    EXPECT_EQ(rule.response_body(), "");
    // Extra bindings would open further paths to the same method which the table does not list.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
}

// Compares each message with a one-line signature, where a field reads name=number:type and fields
// are parted by a space. "code=1:string state=2:string" therefore fixes names, numbers, types and
// order together, and an empty string stands for a message without fields.
TEST(LoginSchema, MessagesInDeclarationOrderWithTheirFields) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"LoginGetRequest", "callback_url=1:string"},
      {"LoginGetResponse", ""},
      {"LoginPostRequest",
       "code=1:string state=2:string session_state=3:string callback_url=4:string use_sso=5:string"},
      {"LoginPostResponse", "id_token=1:string refresh_token=2:string username=3:string"},
      {"AuthenticateWithPasswordRequest", "username=1:string password=2:string"},
      {"AuthenticateWithPasswordResponse", "id_token=1:string refresh_token=2:string username=3:string"},
      {"LogoutRequest", ""},
      {"LogoutResponse", "external_logout_url=1:string"},
      {"RefreshTokenRequest", "refresh_token=1:string"},
      {"RefreshTokenResponse", "id_token=1:string refresh_token=2:string"},
      {"CheckSessionLimitRequest", "username=1:string"},
      {"CheckSessionLimitResponse", ""},
  };
  // The service's file descriptor gives access to the messages declared beside it, in declaration
  // order.
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.login");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(FieldSignature(d), want[i].second);
    // The file's message list holds top-level types only, so nested messages and enums have to be
    // ruled out separately.
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    // Proto3 "optional" fields count here too, since each is wrapped in a synthetic oneof.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    for (int f = 0; f < d->field_count(); ++f) {
      // Without presence a string that was never set cannot be told from an empty one, which is
      // why the JSON cases below expect "" for missing values.
      EXPECT_FALSE(d->field(f)->has_presence()) << d->field(f)->name();
      // No field sets its own json_name, so JSON keys follow the default rule: callback_url
      // becomes callbackUrl.
      EXPECT_FALSE(d->field(f)->has_json_name()) << d->field(f)->name();
    }
  }
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

class LoginRoutes : public testsupport::GatewayRoutesTest {
 protected:
  // The API server forwards a method's "location" header as a redirect.
  LoginRoutes() : GatewayRoutesTest(kService, {.forward_location = true}) {}

  // Sets the "location" header on the call only when a test has filled location_, so the other
  // tests get ordinary 200 answers. It returns no message of its own; the redirect test shows the
  // body that results, "{}".
  std::unique_ptr<google::protobuf::Message> Reply(const Context& ctx,
                                                   const google::protobuf::MethodDescriptor&) override {
    if (!location_.empty()) rpc::SetHeader(ctx, "location", location_);
    return nullptr;
  }

  // Adds an Authorization header only for a non-empty value, so a test can also send a request
  // with no such header at all. The base class has to be named in the inner call because this
  // Serve hides the one taking a header list.
  http::Response Serve(const std::string& verb, const std::string& target, const std::string& body = "",
                       const std::string& authorization = "") {
    testsupport::HeaderList headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return GatewayRoutesTest::Serve(verb, target, body, headers);
  }

  // Redirect target for Reply. It starts empty in each test, since gtest builds a new fixture
  // object per test.
  std::string location_;
};

constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1";

// Checks each case twice: first that the method table resolves verb and path to the expected
// method, then that a served request calls that method once with the expected message.
TEST_F(LoginRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;  // after the prefix
    const char* body;
    // Bare method name; with the service path in front it must also equal the full name found by
    // Lookup.
    const char* method;
    const char* request;  // the request the method got, as JSON
  };
  const Case cases[] = {
      // GET: the query string under either name; other parameters ignored.
      {"GET", "/login", "", "RedirectLogin", R"({"callbackUrl":""})"},
      {"GET", "/login?callback_url=https%3A%2F%2Fconsole%2Fcb%3Fa%3D1&x=1", "", "RedirectLogin",
       R"({"callbackUrl":"https://console/cb?a=1"})"},
      {"GET", "/login?callbackUrl=https://console/cb&state=s", "", "RedirectLogin",
       R"({"callbackUrl":"https://console/cb"})"},
      // POST on the same path is the code exchange; an empty body is an empty request.
      {"POST", "/login", "", "OIDCLogin",
       R"({"code":"","state":"","sessionState":"","callbackUrl":"","useSso":""})"},
      {"POST", "/login?code=ignored",
       R"({"code":"c","state":"s","session_state":"ss","callbackUrl":"cb","use_sso":"true","other":[1]})",
       "OIDCLogin", R"({"code":"c","state":"s","sessionState":"ss","callbackUrl":"cb","useSso":"true"})"},
      // DELETE reads neither query nor body, even a body that is not JSON.
      {"DELETE", "/logout?x=%zz", "this is not JSON", "OIDCLogout", "{}"},
      {"POST", "/refresh-token", R"({"refresh_token":"r1"})", "RefreshToken", R"({"refreshToken":"r1"})"},
      {"POST", "/refresh-token", R"({"refreshToken":"r1","unknown":{"a":1}})", "RefreshToken",
       R"({"refreshToken":"r1"})"},
      {"POST", "/session-limit", R"({"username":"a1b2c3"})", "CheckSessionLimit", R"({"username":"a1b2c3"})"},
      {"POST", "/authenticate-with-password", R"({"username":"u","password":"p"})", "AuthenticateWithPassword",
       R"({"username":"u","password":"p"})"},
  };
  // Counts successful cases by method name, so that the number of keys at the end tells how many
  // different methods were reached.
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // Lookup gets the path without its query. When the target has no '?', find returns npos and
    // substr keeps the whole string.
    auto found = Lookup(c.verb, target.substr(0, target.find('?')));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha1.login.Login/") + c.method);

    // Calls from the previous case would otherwise be counted with this one.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body, "Bearer t0");
    EXPECT_EQ(r.status, 200) << r.body;
    // Reports the wrong count and moves on, so the remaining cases still run and calls_[0] is not
    // read from an empty list. The skipped case is not counted in reached.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    // This is a comparison of text, so field order and the written-out empty fields matter: a GET
    // without a query must give {"callbackUrl":""} and not "{}".
    EXPECT_EQ(calls_[0].request_json, c.request);
    // The bearer token reaches every method as call metadata.
    EXPECT_EQ(calls_[0].authorization, "Bearer t0");
    ++reached[c.method];
  }
  // One key for each of the six methods of the service; a method that no case reaches makes this
  // fail even when the listed cases pass.
  EXPECT_EQ(reached.size(), 6u);
}

// Covers a repeated query value, a broken percent escape, bodies that are not a JSON object,
// cut-off JSON and a number where a string is needed. Each must be refused before the method is
// called.
TEST_F(LoginRoutes, BindingFailuresAnswer400WithoutCallingTheMethod) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    // Compared with starts_with, so an empty prefix accepts any message; it is used where the
    // wording is not pinned.
    const char* message_prefix;
  } cases[] = {
      {"GET", "/login?callback_url=a&callback_url=b", "", "too many values for field \"callback_url\": a, b"},
      {"GET", "/login?callback_url=%zz", "", ""},
      {"POST", "/login", "[]", ""},
      {"POST", "/login", "not JSON", ""},
      {"POST", "/login", R"({"code":"c",)", ""},
      {"POST", "/refresh-token", R"({"refreshToken":7})", ""},
      {"POST", "/session-limit", R"("u")", ""},
  };
  for (const auto& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target + " " + c.body);
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 400);
    // Code 3 is the gRPC status INVALID_ARGUMENT, the one that corresponds to HTTP 400.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_TRUE(ErrorMessage(r).starts_with(c.message_prefix)) << ErrorMessage(r);
    EXPECT_TRUE(calls_.empty());
  }
}

// A method that sets "location" turns the answer into a 302. The response message is still
// written, and as LoginGetResponse has no fields the body is "{}".
TEST_F(LoginRoutes, RedirectHeaderBecomes302WithTheEmptyBody) {
  location_ = "https://idp.example/auth?client_id=console";
  http::Response r = Serve("GET", std::string(kPrefix) + "/login?callback_url=cb");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.First("Location"), location_);
  EXPECT_EQ(r.body, "{}");
}

TEST_F(LoginRoutes, MethodErrorsAndPathsWithoutARoute) {
  // With this set the method answers with the error; UNAUTHENTICATED has to arrive as HTTP 401
  // with the message text unchanged.
  fail_with_ = rpc::StatusError(rpc::Code::kUnauthenticated, "token expired");
  http::Response r = Serve("POST", std::string(kPrefix) + "/refresh-token", R"({"refreshToken":"r"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ErrorMessage(r), "token expired");
  // If the error stayed set, a request that did reach a method would also answer something other
  // than 200, and the status check below would prove nothing.
  fail_with_.reset();

  calls_.clear();
  struct {
    const char* verb;
    const char* path;
  } none[] = {{"PUT", "/login"},        {"DELETE", "/login"},        {"GET", "/logout"},  {"POST", "/logout"},
              {"GET", "/refresh-token"}, {"GET", "/session-limit"}, {"POST", "/login/x"}, {"GET", "/authenticate-with-password"}};
  // Seven pairs use a known path with a verb it does not have, and "/login/x" goes one segment too
  // deep. DELETE on /login matters because /login does have GET and POST.
  for (const auto& c : none) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.path);
    EXPECT_FALSE(Lookup(c.verb, std::string(kPrefix) + c.path));
    // Only success is ruled out; the exact status for an unrouted request is left open.
    EXPECT_NE(Serve(c.verb, std::string(kPrefix) + c.path).status, 200);
  }
  EXPECT_TRUE(calls_.empty());
}

// ---------------------------------------------------------------------------
// JSON forms

TEST(LoginJson, ResponsesWriteEveryFieldUnderItsJsonName) {
  struct Case {
    const char* name;
    // A factory lets each row build its own message type; the unique_ptr to the concrete type
    // converts to one to the base class.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* json;
  };
  const Case cases[] = {
      {"empty code exchange answer keeps all three keys", [] { return std::make_unique<lg::LoginPostResponse>(); },
       R"({"idToken":"","refreshToken":"","username":""})"},
      {"password sign-in answer",
       [] {
         auto m = std::make_unique<lg::AuthenticateWithPasswordResponse>();
         m->set_id_token("i");
         m->set_refresh_token("r");
         m->set_username("alice");
         return m;
       },
       R"({"idToken":"i","refreshToken":"r","username":"alice"})"},
      {"logout without external provider", [] { return std::make_unique<lg::LogoutResponse>(); },
       R"({"externalLogoutUrl":""})"},
      {"refresh answer", [] { return std::make_unique<lg::RefreshTokenResponse>(); },
       R"({"idToken":"","refreshToken":""})"},
      {"session-limit answer", [] { return std::make_unique<lg::CheckSessionLimitResponse>(); }, "{}"},
      {"redirect answer", [] { return std::make_unique<lg::LoginGetResponse>(); }, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message made here is a temporary that lives until the full expression ends, long enough
    // to be written as JSON.
    EXPECT_EQ(MessageJson(*c.make()), c.json);
  }
}

}  // namespace
}  // namespace orvane::login_schema_test
