// Named request headers reach the method as metadata, the same whether the
// gateway calls it in process, over a loopback gRPC connection, or through
// the server's in-process call path.
#include <gtest/gtest.h>

#include "pkg/gateway/mux.h"
#include "pkg/gateway/testdata/binding_test.pb.h"
#include "pkg/http/reply_capture_test_support.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/grpc_server.h"

namespace orvane::gateway::forwarded_headers_test {
namespace {

using http::testsupport::ReplyCapture;

// GetRole answers the values of "x-event-secret" (joined by "|") as the name
// and whether "x-other" arrived as the method.
std::shared_ptr<rpc::MethodTable> EchoTable() {
  auto t = std::make_shared<rpc::MethodTable>();
  // The function returns a value, and gtest's ASSERT macros work only in functions returning void,
  // hence EXPECT. The extra parentheses keep the comma between the template arguments from
  // splitting the macro's argument.
  EXPECT_TRUE((t->AddTyped<gatewaytest::NameRequest, gatewaytest::NameResponse>(
      "/gatewaytest.Roles/GetRole",
      [](const Context& ctx, const gatewaytest::NameRequest&) -> Result<gatewaytest::NameResponse> {
        const Metadata& md = rpc::IncomingMetadataOf(ctx);
        std::string joined;
        // Joining keeps additional values visible: a forged value arriving beside "s1" would make
        // the name differ from "s1".
        for (const auto& v : md.Get("x-event-secret")) joined += (joined.empty() ? "" : "|") + v;
        gatewaytest::NameResponse r;
        r.set_name(joined);
        r.set_method(md.Has("x-other") ? "other" : "");
        return r;
      })));
  return t;
}

// The callback keeps the pointer, so `dropped` must outlive the mux; the tests declare it first
// for that reason.
MuxOptions Forwarding(std::vector<std::string>* dropped) {
  MuxOptions o;
  o.forwarded_headers = {"X-Event-Secret"};
  o.log_error = [dropped](std::string_view note) { dropped->emplace_back(note); };
  return o;
}

// One request and what the method should see of it. `want` holds the values joined by "|", and
// `other` says whether "x-other" should arrive.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string want;  // the values the method saw
  bool other = false;
};

// The same table runs over every call path. In the forged cases, cutting the 14 characters of
// "grpc-metadata-" from the lower-case name leaves "x-event-secret", a forwarded name, so the
// header is dropped with a note.
const Case kCases[] = {
    {"the header", {{"X-Event-Secret", "s1"}}, "s1"},
    {"any letter case", {{"x-event-SECRET", "s1"}}, "s1"},
    {"every value", {{"X-Event-Secret", "a"}, {"X-Event-Secret", "b"}}, "a|b"},
    {"none", {}, ""},
    // The metadata form of a forwarded name cannot stand in for the header.
    {"metadata form only", {{"Grpc-Metadata-X-Event-Secret", "forged"}}, ""},
    {"metadata form beside the header", {{"Grpc-Metadata-X-Event-Secret", "forged"}, {"X-Event-Secret", "s1"}}, "s1"},
    // Names not in the list are not forwarded; their metadata form still is.
    {"an unlisted header", {{"X-Other", "o"}}, ""},
    {"an unlisted name in metadata form", {{"Grpc-Metadata-X-Other", "o"}}, "", true},
};

// `dropped` must be the vector that the mux behind `serve` writes its notes to, or the counts
// below mean nothing.
void Check(const std::function<http::Response(const http::Request&)>& serve, const std::vector<std::string>& dropped,
           const char* how) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(how) + ": " + c.name);
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/apis/x/v1/roles/r";
    req.remote_address = "127.0.0.1:1000";
    // Append keeps both values when a name is repeated, which the "every value" case needs to get
    // "a|b".
    for (const auto& [k, v] : c.headers) req.headers.Append(k, v);
    // The vector keeps growing from case to case, so only the difference counts.
    const size_t dropped_before = dropped.size();
    http::Response resp = serve(req);
    ASSERT_EQ(resp.status, 200) << resp.body;
    // The closing quote makes the match exact: with an empty `want` the search is for `"name":""`,
    // which fails if any value got through.
    EXPECT_NE(resp.body.find("\"name\":\"" + c.want + "\""), std::string::npos) << resp.body;
    EXPECT_NE(resp.body.find("\"method\":\"" + std::string(c.other ? "other" : "") + "\""), std::string::npos)
        << resp.body;
    bool forged = false;
    // The comparison is exact, so a new case has to use this very spelling for its note to be
    // expected.
    for (const auto& [k, v] : c.headers) forged = forged || k == "Grpc-Metadata-X-Event-Secret";
    ASSERT_EQ(dropped.size() - dropped_before, forged ? 1u : 0u);
    if (forged) {
      // The note may name the header but must not reveal its value, which is "forged" in these
      // cases.
      EXPECT_EQ(dropped.back().find("forged"), std::string::npos) << dropped.back();
    }
  }
}

TEST(ForwardedHeaders, InProcess) {
  std::vector<std::string> dropped;
  ServeMux mux(Forwarding(&dropped));
  // The mux gets the method table itself, so no server takes part.
  ASSERT_TRUE(mux.RegisterInProcess("gatewaytest.Roles", EchoTable()));
  Check(
      [&](const http::Request& req) {
        ReplyCapture w;
        mux.ServeHTTP(req, w);
        return w.response;
      },
      dropped, "in process");
}

TEST(ForwardedHeaders, OverLoopback) {
  rpc::GrpcServerOptions options;
  // Port 0 lets the system choose a free port, which is why the server is started before its port
  // is read for registration.
  options.listen_address = "127.0.0.1:0";
  rpc::GrpcServer server(EchoTable(), options);
  ASSERT_TRUE(server.Start());
  std::vector<std::string> dropped;
  ServeMux mux(Forwarding(&dropped));
  LoopbackOptions loopback;
  loopback.marker = server.loopback_marker();
  auto registered =
      mux.RegisterFromEndpoint("gatewaytest.Roles", "127.0.0.1:" + std::to_string(server.port()), loopback);
  ASSERT_TRUE(registered) << registered.error().text();
  Check(
      [&](const http::Request& req) {
        ReplyCapture w;
        mux.ServeHTTP(req, w);
        return w.response;
      },
      dropped, "over loopback");
  server.Shutdown(std::chrono::milliseconds(1000));
}

TEST(ForwardedHeaders, ThroughTheServersInProcessCallPath) {
  rpc::GrpcServer server(EchoTable(), {});
  std::vector<std::string> dropped;
  ServeMux mux(Forwarding(&dropped));
  LoopbackOptions loopback;
  loopback.marker = server.loopback_marker();
  // With the server's pointer given, calls need not go through the address; ":1" below is not the
  // server's port.
  loopback.server = &server;
  // Registered before the server starts, as the API server does.
  ASSERT_TRUE(mux.RegisterFromEndpoint("gatewaytest.Roles", ":1", loopback));
  ASSERT_TRUE(server.Start());
  Check(
      [&](const http::Request& req) {
        ReplyCapture w;
        mux.ServeHTTP(req, w);
        return w.response;
      },
      dropped, "in-process call path");
  server.Shutdown(std::chrono::milliseconds(1000));
}

// A header the server sets reaches the method in place of what the client
// sent under its name, the client's other headers beside it.
TEST(ForwardedHeaders, ServerSetHeadersReplaceTheClients) {
  MuxOptions o;
  o.set_headers = [](const http::Request& req, Metadata& headers) {
    headers.Set("Grpc-Metadata-X-Event-Secret", "server:" + req.remote_address);
  };
  ServeMux mux(o);
  ASSERT_TRUE(mux.RegisterInProcess("gatewaytest.Roles", EchoTable()));
  // No client header, the same name twice in different letter case, and an unrelated name that
  // must survive.
  const std::vector<std::pair<std::string, std::string>> sent[] = {
      {},
      {{"Grpc-Metadata-X-Event-Secret", "client"}, {"grpc-metadata-x-event-secret", "again"}},
      {{"Grpc-Metadata-X-Other", "o"}},
  };
  for (const auto& headers : sent) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/apis/x/v1/roles/r";
    req.remote_address = "127.0.0.1:1000";
    for (const auto& [k, v] : headers) req.headers.Append(k, v);
    ReplyCapture w;
    mux.ServeHTTP(req, w);
    ASSERT_EQ(w.response.status, 200) << w.response.body;
    // A client value that got through would be joined with "|" and break this match before the
    // closing quote.
    EXPECT_NE(w.response.body.find("\"name\":\"server:127.0.0.1:1000\""), std::string::npos) << w.response.body;
    // Only the last list should deliver "x-other". The size is tested first so that `headers[0]`
    // is not read from the empty list.
    EXPECT_EQ(w.response.body.find("\"method\":\"other\"") != std::string::npos, headers.size() == 1 &&
                                                                                         headers[0].first == "Grpc-Metadata-X-Other")
        << w.response.body;
  }
}

}  // namespace
}  // namespace orvane::gateway::forwarded_headers_test
