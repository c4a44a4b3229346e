/*
 * Drives a ServeMux in-process, with no socket, and pins the exact replies a client would get.
 * RolesTable supplies handlers that echo their method name and the fields bound from the request,
 * so a reply shows both which route won and what was read from path, query and body. Serve turns a
 * target into a request, runs it through ServeHTTP and returns the captured response. Tests that
 * need request headers build the request themselves. Options and strictness are settled on a mux
 * before it registers the service and serves.
 */
#include "pkg/gateway/mux.h"

#include <gtest/gtest.h>

#include "pkg/gateway/testdata/binding_test.pb.h"
#include "pkg/http/reply_capture_test_support.h"
#include "pkg/rpc/call.h"

namespace orvane::gateway::mux_test {
namespace {

using http::testsupport::ReplyCapture;

// Registers handlers under full method names such as "/gatewaytest.Roles/GetRole";
// RegisterInProcess is later given the service name "gatewaytest.Roles". The three name-based
// methods share one handler body and differ in the captured name alone.
std::shared_ptr<rpc::MethodTable> RolesTable() {
  auto t = std::make_shared<rpc::MethodTable>();
  for (const char* m : {"GetRole", "CheckRoleName", "DeleteRole"}) {
    // The handler captures this string by value, since it runs long after the loop variable is
    // gone.
    std::string method = m;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_TRUE((t->AddTyped<gatewaytest::NameRequest, gatewaytest::NameResponse>(
        "/gatewaytest.Roles/" + method,
        [method](const Context&, const gatewaytest::NameRequest& req) -> Result<gatewaytest::NameResponse> {
          gatewaytest::NameResponse r;
          r.set_method(method);
          r.set_name(req.name());
          return r;
        })));
  }
  EXPECT_TRUE((t->AddTyped<gatewaytest::ListRolesRequest, gatewaytest::NameResponse>(
      "/gatewaytest.Roles/Search",
      [](const Context&, const gatewaytest::ListRolesRequest& req) -> Result<gatewaytest::NameResponse> {
        gatewaytest::NameResponse r;
        r.set_method("Search");
        // Joining both fields shows where each came from: filter.name "f" and search "s" give
        // "f|s", and an unset field leaves its side of the bar empty.
        r.set_name(req.filter().name() + "|" + req.search());
        return r;
      })));
  return t;
}

// Splits the target at the first "?": "/a?b=c" gives path "/a" and query "b=c", and a target
// without one gives an empty query. No headers are set.
http::Response Serve(const ServeMux& mux, std::string method, std::string target, std::string body = "") {
  http::Request req;
  req.method = std::move(method);
  // Copied rather than moved, because path and query are still cut from target below.
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  req.query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  req.body = std::move(body);
  req.remote_address = "127.0.0.1:1000";
  ReplyCapture w;
  mux.ServeHTTP(req, w);
  return w.response;
}

// A path that ends at "check-role-name" is a role of that name for GetRole, while one more segment
// makes it a CheckRoleName call. The DELETE row sends broken JSON and still succeeds, so that
// route does not read its body.
TEST(ServeMux, RoutePrecedenceAndShapes) {
  ServeMux mux;
  ASSERT_TRUE(mux.RegisterInProcess("gatewaytest.Roles", RolesTable()));
  // Bodies are compared byte for byte, so member order and spacing count. The last three rows tell
  // a known path with an unrouted verb (501, code 12) from a path no route matches (404, code 5).
  struct {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* want;
  } cases[] = {
      {"GET", "/apis/x/v1/roles/check-role-name", "", 200, R"({"method":"GetRole","name":"check-role-name"})"},
      {"GET", "/apis/x/v1/roles/check-role-name/x", "", 200, R"({"method":"CheckRoleName","name":"x"})"},
      {"DELETE", "/apis/x/v1/roles/a", "{\"ignored\":", 200, R"({"method":"DeleteRole","name":"a"})"},
      {"GET", "/apis/x/v1/search?search=s&filter.name=f", "", 200, R"({"method":"Search","name":"f|s"})"},
      // A body field: the query may set the rest but not that field.
      {"POST", "/apis/x/v1/search?search=s&filter.name=q", R"({"name":"b"})", 200, R"({"method":"Search","name":"b|s"})"},
      {"PUT", "/apis/x/v1/roles/a", "", 501, R"({"code":12,"message":"Method Not Allowed","details":[]})"},
      {"GET", "/apis/x/v1/nothing", "", 404, R"({"code":5,"message":"Not Found","details":[]})"},
      {"GET", "/apis/x/v1/roles/a/b/c", "", 404, R"({"code":5,"message":"Not Found","details":[]})"},
  };
  for (const auto& c : cases) {
    http::Response r = Serve(mux, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.target;
  }
  // Lookup names the route without calling its handler. A verb with no route for the path finds
  // nothing, even though other verbs have one.
  auto found = mux.Lookup("GET", "/apis/x/v1/roles/check-role-name/x");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->full_method, "/gatewaytest.Roles/CheckRoleName");
  EXPECT_EQ(found->path_template, "/apis/x/v1/roles/check-role-name/{name}");
  EXPECT_FALSE(mux.Lookup("PATCH", "/apis/x/v1/roles/a"));
}

// The same body goes to a mux with the default setting and to one that is strict for this service.
// Leniency drops the unknown member and serves the call.
TEST(ServeMux, StrictServicesRefuseUnknownBodyMembers) {
  const std::string body = R"({"name":"b","bogus":1})";
  ServeMux lenient;
  ASSERT_TRUE(lenient.RegisterInProcess("gatewaytest.Roles", RolesTable()));
  EXPECT_EQ(Serve(lenient, "POST", "/apis/x/v1/search", body).status, 200);

  ServeMux strict;
  strict.RejectUnknownBodyMembers("gatewaytest.Roles");
  ASSERT_TRUE(strict.RegisterInProcess("gatewaytest.Roles", RolesTable()));
  http::Response r = Serve(strict, "POST", "/apis/x/v1/search", body);
  EXPECT_EQ(r.status, 400);
  // The message names gatewaytest.Filter, not the request type, because this route binds the body
  // to the filter field. That is also why a bare "name" member is a valid body here.
  EXPECT_EQ(r.body, R"({"code":3,"message":"proto: unknown field \"bogus\" in gatewaytest.Filter","details":[]})");
  EXPECT_EQ(Serve(strict, "POST", "/apis/x/v1/search", R"({"name":"b"})").status, 200);
}

// A body nested deeper than a message may be is refused as a bad request
// before it is parsed, with or without a bound on its values.
TEST(ServeMux, DeeplyNestedBodiesAreRefused) {
  // For depth 3 this gives {"name":"b","x":[[]]}: one object and two arrays. The unknown member
  // "x" is ignored on this lenient mux, so depth alone decides the outcome.
  auto body = [](size_t depth) {  // the body object, and an ignored member nested depth - 1 more
    return R"({"name":"b","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The bound is set well above the number of values in the accepted bodies; zero covers the mux
  // without one. Both must give the same answers.
  for (size_t max_values : {size_t{1} << 20, size_t{0}}) {
    ServeMux mux(MuxOptions{.max_json_values = max_values});
    ASSERT_TRUE(mux.RegisterInProcess("gatewaytest.Roles", RolesTable()));
    struct Case {
      size_t depth;
      int status;
    };
    // 101 and 102 pin the limit from both sides: the object plus 100 arrays passes, and one more
    // array is refused. The deepest case would strain a parser that recursed before checking.
    for (const Case c : {Case{10, 200}, Case{101, 200}, Case{102, 400}, Case{513, 400}, Case{100000, 400}}) {
      SCOPED_TRACE(testing::Message() << "values " << max_values << ", depth " << c.depth);
      http::Response r = Serve(mux, "POST", "/apis/x/v1/search", body(c.depth));
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 400) {
        EXPECT_EQ(r.body, R"({"code":3,"message":"proto: exceeded maximum recursion depth","details":[]})");
      }
    }
  }
}

// The lenient mux serves a request with a misspelled key; the strict one answers 400. The accepted
// row shows which spellings count as naming a field: the proto name, the JSON name, a dotted path
// and a map key in brackets.
TEST(ServeMux, StrictQueryServicesRefuseParametersNamingNoField) {
  ServeMux lenient;
  ASSERT_TRUE(lenient.RegisterInProcess("gatewaytest.Roles", RolesTable()));
  EXPECT_EQ(Serve(lenient, "GET", "/apis/x/v1/search?pageSizee=3").status, 200);

  ServeMux strict;
  strict.RejectUnknownQueryParameters("gatewaytest.Roles");
  ASSERT_TRUE(strict.RegisterInProcess("gatewaytest.Roles", RolesTable()));
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/apis/x/v1/search?search=a&page_size=3&pageSize=3&filter.name=b&labels[k]=1", 200},  // field and JSON names, paths
      {"/apis/x/v1/search", 200},
      {"/apis/x/v1/search?pageSizee=3", 400},
      {"/apis/x/v1/search?filter.nope=1", 400},
      {"/apis/x/v1/search?search.name=1", 400},  // a text has no members
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Serve(strict, "GET", c.target).status, c.status);
  }
  // The reply names the offending key as the client wrote it, and the request message it was
  // checked against.
  EXPECT_EQ(Serve(strict, "GET", "/apis/x/v1/search?pageSizee=3").body,
            R"({"code":3,"message":"unknown query parameter \"pageSizee\" for gatewaytest.ListRolesRequest","details":[]})");
}

TEST(ServeMux, ErrorTranslationHookAndForwardOptions) {
  MuxOptions options;
  // The hook keeps the error's code and replaces its text. Since the code stays 5, the reply is
  // still a 404. It also gets the request, which lets it pick a language.
  options.translate_error = [](const http::Request& req, const Error& e) {
    return rpc::StatusError(rpc::FromError(e).code, "translated for " + req.headers.First("Accept-Language"));
  };
  options.forward_response_options.push_back(
      [](const http::Request&, http::Response& resp, const google::protobuf::Message&) -> Result<void> {
        // Runs on the way out of a successful call, where it may still change the response's
        // headers.
        resp.headers.Set("X-Seen", "yes");
        return Ok();
      });
  ServeMux mux(options);
  ASSERT_TRUE(mux.RegisterInProcess("gatewaytest.Roles", RolesTable()));
  // Built by hand because Serve has no way to pass the Accept-Language header that the hook reads.
  http::Request req;
  req.method = "GET";
  req.target = req.path = "/apis/x/v1/missing";
  req.headers.Set("Accept-Language", "zh-CN");
  ReplyCapture w;
  mux.ServeHTTP(req, w);
  EXPECT_EQ(w.response.status, 404);
  EXPECT_EQ(w.response.body, R"({"code":5,"message":"translated for zh-CN","details":[]})");
  EXPECT_EQ(Serve(mux, "GET", "/apis/x/v1/roles/a").headers.First("X-Seen"), "yes");
}

// Headers left out of the metadata are errors of the request's sender; a
// query key that names no field is only a note.
TEST(ServeMux, DroppedHeadersAndUnknownQueryKeysGoToTheirLogs) {
  std::vector<std::string> infos, errors;
  MuxOptions options;
  // The notes are copied into strings, as the string_view passed in need not outlive the call.
  options.log_info = [&](std::string_view note) { infos.emplace_back(note); };
  options.log_error = [&](std::string_view note) { errors.emplace_back(note); };
  ServeMux mux(options);
  ASSERT_TRUE(mux.RegisterInProcess("gatewaytest.Roles", RolesTable()));
  http::Request req;
  req.method = "GET";
  req.target = "/apis/x/v1/search?search=s&nothing=1";
  req.path = "/apis/x/v1/search";
  req.query = "search=s&nothing=1";
  // The first value holds bytes outside ASCII; the second carries a credential. Each is expected
  // to leave one error note while the call itself still succeeds.
  req.headers.Append("Grpc-Metadata-Bad", "caf\xc3\xa9");
  req.headers.Append("Grpc-Metadata-Authorization", "Bearer secret-token");
  ReplyCapture w;
  mux.ServeHTTP(req, w);
  EXPECT_EQ(w.response.status, 200) << w.response.body;
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_NE(infos[0].find("nothing"), std::string::npos) << infos[0];
  ASSERT_EQ(errors.size(), 2u);
  // The log may say that a header was dropped but must not repeat the token it carried.
  for (const auto& e : errors) EXPECT_EQ(e.find("secret-token"), std::string::npos) << e;
}

// Bad setup shows up as a failed result at registration, before any request is served: first a
// service name that does not exist, then an empty endpoint address.
TEST(ServeMux, RefusesBrokenRegistrations) {
  ServeMux mux;
  EXPECT_FALSE(mux.RegisterInProcess("gatewaytest.NoSuchService", RolesTable()));
  EXPECT_FALSE(mux.RegisterFromEndpoint("gatewaytest.Roles", "", {}));
}

}  // namespace
}  // namespace orvane::gateway::mux_test
