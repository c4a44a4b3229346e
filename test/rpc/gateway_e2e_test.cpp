// End to end through the real port: REST through the gateway (in process and
// loopback), direct gRPC over HTTP/2 cleartext, and bad input on the socket.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pkg/http/client.h"
#include "test/rpc/proto/testsvc.grpc.pb.h"
#include "test/rpc/test_server.h"

namespace orvane::rpctest::gateway_e2e_test {
namespace {

using json = nlohmann::json;
namespace v1 = ::rpctest::v1;

// Drives one server through its single port with REST calls, gRPC calls and raw socket bytes, and
// checks the exact replies. The server is created once for the suite and shared by its tests, so
// counters carry over and tests compare differences, not totals. The same service is reached under
// two REST prefixes: v1 paths are handled in process and v2 paths go through the gateway's
// loopback connection, and many tests run both to pin where they agree or differ. REST tests use
// Call, gRPC tests open a Channel, and the connection tests pair Dial with ReadUntilClosed.
class GatewayE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestServerOptions options;
    // Short enough that connections which never show their protocol are dropped well within the 3
    // s that BadConnectionsAreClosedWithoutBlockingOthers waits for them.
    options.sniff_timeout = std::chrono::milliseconds(500);
    server_ = new TestServer(options);
    auto ok = server_->Start();
    ASSERT_TRUE(ok) << ok.error().text();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  struct Reply {
    int status = 0;
    http::Headers headers;
    std::string body;
    // With exceptions off, a body that is not JSON gives a discarded value, which is not an object
    // and equals no expected body, so the test fails instead of throwing.
    json Json() const { return json::parse(body, nullptr, false); }
  };

  // Uses a new client for each request. A transport failure is recorded as a test failure and
  // gives status 0, so the caller's own checks fail too and the test goes on.
  static Reply Call(std::string method, std::string path, std::string body = "", http::Headers headers = {}) {
    http::ClientOptions options;
    options.timeout = std::chrono::milliseconds(10000);
    http::Client client(options);
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = server_->url(path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp) << path << ": " << (resp ? "" : resp.error().text());
    if (!resp) return {};
    return Reply{resp->status, resp->headers, resp->body};
  }

  static std::shared_ptr<grpc::Channel> Channel() {
    grpc::ChannelArguments args;
    // 200 MiB both ways, so that the client does not itself refuse the 101 MiB message meant to
    // test the server's limit.
    args.SetMaxSendMessageSize(200 * 1024 * 1024);
    args.SetMaxReceiveMessageSize(200 * 1024 * 1024);
    return grpc::CreateCustomChannel(server_->address(), grpc::InsecureChannelCredentials(), args);
  }

  static TestServer* server_;
};

TestServer* GatewayE2E::server_ = nullptr;

// The error body the gateway sends: a gRPC status code, its message and an empty details list.
// Comparing it as JSON ignores member order.
json StatusBody(int code, std::string message) { return json{{"code", code}, {"message", message}, {"details", json::array()}}; }

TEST_F(GatewayE2E, HealthzAndTheRoutersOwn404) {
  Reply r = Call("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  // A path outside the gateway's routes gets plain text, unlike the JSON 404 for unknown paths
  // under /apis.
  r = Call("GET", "/elsewhere");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
}

TEST_F(GatewayE2E, RequestShapes) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    const char* want;  // exact JSON body
  };
  // A route that binds no query never parses it, so the bad escape %zz does no harm there. In a
  // bound query "a+b" decodes to "a b". 64-bit integers travel as strings: 9007199254740993 is
  // 2^53 + 1, which a double cannot hold. When sources collide the path wins: the body says "b",
  // the path says "a", and the reply says "a".
  Case cases[] = {
      {"A: nothing bound, query not read", "GET", "/apis/test.io/v1/ping?x=%zz", "", R"({"pong":"pong"})"},
      {"B: query", "GET", "/apis/test.io/v1/things?search=a+b&page_size=5&page=2&kind=LARGE&foo=1", "",
       R"({"items":[],"query":{"search":"a b","pageSize":5,"page":2,"kind":"LARGE"},"members":null})"},
      {"B: JSON names and enum numbers", "GET", "/apis/test.io/v2/things?pageSize=5&kind=2", "",
       R"({"items":[],"query":{"search":"","pageSize":5,"page":0,"kind":"LARGE"},"members":null})"},
      {"C: path, query not read", "GET", "/apis/test.io/v1/things/abc?page=%zz", "",
       R"({"name":"abc","kind":"KIND_UNSPECIFIED","size":"9007199254740993","detail":null,"tags":[]})"},
      {"C: through the loopback", "GET", "/apis/test.io/v2/things/a%20b", "",
       R"({"name":"a b","kind":"KIND_UNSPECIFIED","size":"9007199254740993","detail":null,"tags":[]})"},
      {"D: body, unknown members ignored, enum number kept", "POST", "/apis/test.io/v1/things",
       R"({"name":"n","kind":7,"unknown":{"x":1},"size":"12"} trailing)",
       R"({"name":"n","kind":7,"size":"12","detail":null,"tags":[]})"},
      {"D: empty body", "POST", "/apis/test.io/v1/things", "",
       R"({"name":"","kind":"KIND_UNSPECIFIED","size":"0","detail":null,"tags":[]})"},
      {"E: body then path", "PUT", "/apis/test.io/v1/things/a", R"({"name":"b","tags":["x"],"detail":{"note":"n"}})",
       R"({"name":"a","kind":"KIND_UNSPECIFIED","size":"0","detail":{"note":"n"},"tags":["x"]})"},
      {"E: through the loopback", "PUT", "/apis/test.io/v2/things/a", R"({"name":"b","kind":"SMALL"})",
       R"({"name":"a","kind":"SMALL","size":"0","detail":null,"tags":[]})"},
      {"F: path then query, path wins", "GET", "/apis/test.io/v1/things/admin/members?name=other&page=2", "",
       R"({"items":[],"query":null,"members":{"name":"admin","page":2,"search":""}})"},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    // Compared as text, so member order and the output of unset fields are pinned as well.
    EXPECT_EQ(r.body, c.want) << c.name;
    EXPECT_EQ(r.headers.First("Content-Type"), "application/json") << c.name;
  }
}

TEST_F(GatewayE2E, BindingErrors) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    std::string message;  // exact, or a prefix when ending in "..."
  };
  // An enum number outside the declared values is refused in a query, although RequestShapes shows
  // the same 7 kept when it comes in a body.
  Case cases[] = {
      {"undeclared enum number in the query", "GET", "/apis/test.io/v1/things?kind=7", "",
       "parsing field \"kind\": \"7\" is not a valid value"},
      {"bad integer", "GET", "/apis/test.io/v1/things?page=abc", "",
       "parsing field \"page\": strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"two values", "GET", "/apis/test.io/v2/things?page=1&page=2", "", "too many values for field \"page\": 1, 2"},
      {"bad escape in the query", "GET", "/apis/test.io/v1/things?search=%zz", "", "invalid URL escape \"%zz\""},
      {"not a message", "GET", "/apis/test.io/v1/things?search.x=1", "", "invalid path: \"search\" is not a message"},
      {"malformed JSON", "POST", "/apis/test.io/v1/things", "{\"name\":", "proto: syntax error: ..."},
      {"bad JSON escape", "POST", "/apis/test.io/v1/things", R"({"name":"\q"})", "proto: syntax error: ..."},
      {"non-UTF-8 text", "POST", "/apis/test.io/v1/things", "{\"name\":\"\xff\xfe\"}", "proto: syntax error: ..."},
      {"unknown enum name in the body", "POST", "/apis/test.io/v1/things", R"({"kind":"HUGE"})",
       "proto: invalid value for enum field kind: \"HUGE\""},
      {"wrong type", "PUT", "/apis/test.io/v2/things/x", R"({"size":true})", "proto: invalid value for int64 field size: true"},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    json j = r.Json();
    // Stops here on a body that is not an object, before the members are indexed.
    ASSERT_TRUE(j.is_object()) << c.name << ": " << r.body;
    // Code 3 is gRPC's INVALID_ARGUMENT, which maps to HTTP 400.
    EXPECT_EQ(j["code"], 3) << c.name;
    EXPECT_EQ(j["details"], json::array()) << c.name;
    std::string message = j["message"].get<std::string>();
    // The three dots are cut off and the rest must match as a prefix, which leaves the details of
    // a syntax error open.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
}

TEST_F(GatewayE2E, NotFoundAndMethodNotAllowed) {
  Reply r = Call("GET", "/apis/test.io/v1/nothing/here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json(), StatusBody(5, "Not Found"));
  EXPECT_EQ(r.headers.First("Content-Type"), "application/json");
  r = Call("DELETE", "/apis/test.io/v1/things");
  // A known path with the wrong verb gives UNIMPLEMENTED, code 12, which maps to 501 and not to
  // HTTP's usual 405.
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.Json(), StatusBody(12, "Method Not Allowed"));
  r = Call("POST", "/apis/test.io/v2/things/x");
  EXPECT_EQ(r.status, 501);
}

TEST_F(GatewayE2E, HeadersReachHandlersAlikeInProcessAndThroughTheLoopback) {
  // Earlier tests may have raised this counter, so only the difference counts.
  int checks_before = server_->permission_checks();
  http::Headers h;
  h.Set("Authorization", "Bearer abc");
  h.Set("Accept-Language", "zh-CN");
  h.Set("User-Agent", "e2e-test");
  h.Set("X-Forwarded-For", "203.0.113.7");
  // The prefix is removed and the name lower-cased, so the handler sees this as x-real-ip.
  h.Set("Grpc-Metadata-X-Real-Ip", "198.51.100.1");
  // Neither prefixed nor among the headers passed on by default, so it must not reach the handler.
  h.Set("X-Custom", "not forwarded");
  Reply in_process = Call("POST", "/apis/test.io/v1/echo", R"({"text":"hi"})", h);
  Reply loopback = Call("POST", "/apis/test.io/v2/echo", R"({"text":"hi"})", h);
  ASSERT_EQ(in_process.status, 200) << in_process.body;
  ASSERT_EQ(loopback.status, 200) << loopback.body;
  json a = in_process.Json(), b = loopback.Json();
  // Equal as a whole, so the extra hop through the loopback neither adds nor loses an entry.
  EXPECT_EQ(a["metadata"], b["metadata"]);
  EXPECT_EQ(a["fromGateway"], true);
  EXPECT_EQ(b["fromGateway"], true);
  const json& md = a["metadata"];
  // Authorization arrives twice, under its plain name and with the gateway's prefix; the other
  // standard headers get the prefixed name.
  EXPECT_EQ(md["authorization"], "Bearer abc");
  EXPECT_EQ(md["grpcgateway-authorization"], "Bearer abc");
  EXPECT_EQ(md["grpcgateway-accept-language"], "zh-CN");
  EXPECT_EQ(md["grpcgateway-user-agent"], "e2e-test");
  EXPECT_EQ(md["x-real-ip"], "198.51.100.1");
  EXPECT_EQ(md["x-forwarded-for"], "203.0.113.7, 127.0.0.1");
  EXPECT_EQ(md["x-forwarded-host"], server_->address());
  EXPECT_FALSE(md.contains("x-custom"));
  // The internal mark is removed before the handler sees the metadata.
  EXPECT_FALSE(md.contains("x-orvane-gateway-loopback"));
  // The loopback call needed no token: it was marked as the gateway's.
  EXPECT_EQ(server_->permission_checks(), checks_before);
}

TEST_F(GatewayE2E, LocationBecomesARedirectWithTheJsonBody) {
  for (const char* path : {"/apis/test.io/v1/echo", "/apis/test.io/v2/echo"}) {
    Reply r = Call("POST", path, R"({"text":"go","location":"https://example.com/next"})");
    // The client hands back the redirect without following it, so the 302 and its body can be
    // checked.
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.headers.First("Location"), "https://example.com/next") << path;
    // The metadata also goes out under its usual prefixed name, beside the real Location header.
    EXPECT_EQ(r.headers.First("Grpc-Metadata-Location"), "https://example.com/next") << path;
    EXPECT_EQ(r.Json()["text"], "go") << path;
  }
}

TEST_F(GatewayE2E, HttpBodyWithItsOwnContentTypeAndContentDispositionMetadata) {
  for (const char* path : {"/apis/test.io/v1/export/report", "/apis/test.io/v2/export/report"}) {
    Reply r = Call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    // The handler's own content type and raw bytes replace the usual JSON reply.
    EXPECT_EQ(r.headers.First("Content-Type"), "text/csv; charset=utf-8") << path;
    EXPECT_EQ(r.headers.First("Grpc-Metadata-Content-Disposition"), "attachment; filename=report.csv") << path;
    // Unlike Location, this entry is sent only under the prefixed name.
    EXPECT_FALSE(r.headers.Has("Content-Disposition")) << path;
    EXPECT_EQ(r.body, "a,b\n1,2\n") << path;
  }
}

TEST_F(GatewayE2E, HandlerErrorsKeepTheirCode) {
  for (const char* path : {"/apis/test.io/v1/echo", "/apis/test.io/v2/echo"}) {
    Reply r = Call("POST", path, R"({"failCode":"NotFound"})");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.Json(), StatusBody(5, "echo failed as asked")) << path;
    r = Call("POST", path, R"({"failCode":"Unauthenticated"})");
    EXPECT_EQ(r.status, 401) << path;
    // For a 401 the error message is repeated in this header.
    EXPECT_EQ(r.headers.First("WWW-Authenticate"), "echo failed as asked") << path;
  }
}

TEST_F(GatewayE2E, AnExceptionInAHandlerIsNotACrash) {
  Reply r = Call("GET", "/apis/test.io/v1/boom");
  EXPECT_EQ(r.status, 500);
  // In process, the exception never becomes a gRPC status, so there is no JSON body to send.
  // Through the loopback it arrives as INTERNAL, code 13, and the gateway can describe it.
  EXPECT_EQ(r.body, "");
  r = Call("GET", "/apis/test.io/v2/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json(), StatusBody(13, "boom: the handler failed"));

  auto stub = v1::Things::NewStub(Channel());
  grpc::ClientContext ctx;
  // Direct calls are authorized, so without a token this would be refused before the handler could
  // throw.
  ctx.AddMetadata("authorization", "Bearer let-me-in");
  v1::BoomResponse resp;
  grpc::Status s = stub->Boom(&ctx, v1::BoomRequest(), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "boom: the handler failed");
  // The server is still there.
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
}

TEST_F(GatewayE2E, DirectGrpcOverCleartextHttp2IsAuthorized) {
  auto stub = v1::Things::NewStub(Channel());
  int checks_before = server_->permission_checks();
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer let-me-in");
    v1::EchoRequest req;
    req.set_text("direct");
    v1::EchoResponse resp;
    grpc::Status s = stub->Echo(&ctx, req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(resp.text(), "direct");
    // The handler can tell a direct call from one that came through REST.
    EXPECT_FALSE(resp.from_gateway());
    // Either form of peer name is accepted: the loopback address or a name that starts with "fd:".
    EXPECT_TRUE(resp.peer().find("127.0.0.1") != std::string::npos || resp.peer().starts_with("fd:")) << resp.peer();
    EXPECT_EQ(resp.metadata().at("authorization"), "Bearer let-me-in");
  }
  {
    // A method without a REST route, and no token: refused.
    grpc::ClientContext ctx;
    v1::PingResponse resp;
    grpc::Status s = stub->Hidden(&ctx, v1::PingRequest(), &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(s.error_message(), "permission denied");
  }
  {
    // A guessed loopback marker does not make a caller the gateway.
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-orvane-gateway-loopback", "0123456789abcdef0123456789abcdef0123456789abcdef");
    v1::EchoResponse resp;
    grpc::Status s = stub->Echo(&ctx, v1::EchoRequest(), &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  }
  // One accepted and two refused calls make three checks, so the forged marker did not get its
  // call past the check.
  EXPECT_EQ(server_->permission_checks() - checks_before, 3);
}

TEST_F(GatewayE2E, MessagesOver100MiBAreRefused) {
  auto stub = v1::Things::NewStub(Channel());
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer let-me-in");
  v1::EchoRequest req;
  // 1 MiB over the server's limit but well under the channel's 200 MiB, so the refusal comes from
  // the server.
  req.set_text(std::string(101 * 1024 * 1024, 'x'));
  v1::EchoResponse resp;
  grpc::Status s = stub->Echo(&ctx, req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s.error_message();
}

// The caller owns the returned descriptor and must close it. A failed connect is recorded with
// EXPECT, because ASSERT cannot be used in a function that returns a value.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// What the server sends before closing, or nothing if it stays open past `ms`.
std::optional<std::string> ReadUntilClosed(int fd, int ms) {
  // An empty string means the server closed without sending a byte, which callers must tell apart
  // from nullopt, a connection still open.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 100 ms slices brings the loop back to its deadline, which can be overrun by one
    // slice at most.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both count as
    // closed.
    if (n <= 0) return got;
    got.append(buf, n);
  }
  return std::nullopt;
}

TEST_F(GatewayE2E, BadConnectionsAreClosedWithoutBlockingOthers) {
  int half_open = Dial(server_->port());  // sends nothing
  int partial = Dial(server_->port());
  // Too short to settle which protocol the client speaks, so the server is left waiting for more.
  ASSERT_EQ(::send(partial, "GE", 2, 0), 2);
  // Others are served meanwhile.
  EXPECT_EQ(Call("GET", "/healthz").status, 200);

  // PATCH as a connection's first request reaches the gateway like any
  // method; the path has routes for other verbs only.
  int patch = Dial(server_->port());
  // "Connection: close" matters here: ReadUntilClosed returns the reply only once the server has
  // closed.
  std::string req =
      "PATCH /apis/test.io/v1/things/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_EQ(::send(patch, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  auto patched = ReadUntilClosed(patch, 3000);
  ASSERT_TRUE(patched);
  EXPECT_TRUE(patched->starts_with("HTTP/1.1 501 ")) << *patched;
  EXPECT_NE(patched->find("Method Not Allowed"), std::string::npos) << *patched;

  int garbage = Dial(server_->port());
  // Matches the start of neither HTTP/1 nor HTTP/2. The length is given explicitly because the
  // last byte is a NUL.
  ASSERT_EQ(::send(garbage, "\x16\x03\x01\x02\x00", 5, 0), 5);
  EXPECT_EQ(ReadUntilClosed(garbage, 3000), std::string());

  // Both connections have been open since the start of the test and must be dropped without a
  // reply.
  EXPECT_EQ(ReadUntilClosed(half_open, 3000), std::string());
  EXPECT_EQ(ReadUntilClosed(partial, 3000), std::string());
  for (int fd : {half_open, partial, patch, garbage}) ::close(fd);
  // Shows that the server still serves requests after the bad connections have ended.
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
}

TEST_F(GatewayE2E, AnOversizedBodyIsRefusedBeforeItIsRead) {
  int fd = Dial(server_->port());
  // Declares 200 * 1024 * 1024 bytes but sends two. A server that waited for the whole body would
  // not answer in time, so the 413 must rest on the header alone.
  std::string req = "POST /apis/test.io/v2/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 209715200\r\n\r\n{}";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  auto got = ReadUntilClosed(fd, 5000);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("HTTP/1.1 413")) << *got;
  ::close(fd);
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace orvane::rpctest::gateway_e2e_test
