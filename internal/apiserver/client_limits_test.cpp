/*
 * Checks which body limit ApplyClientLimits gives a request, and what the other bounds become when
 * settings are left unset. One set of sign-in routes and verifiers is applied to the HTTP, port
 * multiplexer and gRPC options; the test then calls the resulting body_limit and receive_limit
 * directly, without opening a socket. FakeHead stands for the request on the HTTP side, while the
 * gRPC side takes a method name and the list of its authorization values. ApplyClientLimits runs
 * before DirectGrpcLimits each time, because the latter also takes the gRPC options.
 */
#include "internal/apiserver/client_limits.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::apiserver::client_limits_test {
namespace {

// A request head held in memory. The multimap lets one field name occur several times, which the
// cases with two authorization or x-secret entries need. The views it returns point into its own
// strings, so they are valid only while the object lives.
class FakeHead : public http::RequestHead {
 public:
  FakeHead(std::string method, std::string target, std::multimap<std::string, std::string> fields)
      : method_(std::move(method)), target_(std::move(target)), fields_(std::move(fields)) {}
  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  // An absent field and an empty one both give an empty view; only count() tells them apart. Names
  // are compared case-sensitively, so the cases spell them in lower case, as the lookups do.
  std::string_view field(std::string_view name) const override {
    auto it = fields_.find(std::string(name));
    return it == fields_.end() ? std::string_view() : std::string_view(it->second);
  }
  size_t count(std::string_view name) const override { return fields_.count(std::string(name)); }

 private:
  std::string method_, target_;
  std::multimap<std::string, std::string> fields_;
};

// Only credentials that verify buy the full body limit, and not on a sign-in
// route; the same rule holds per gRPC method.
TEST(ClientLimits, OnlyCredentialsBuyTheFullLimitAndNotOnSignIn) {
  config::ClientLimits settings;
  // Three different numbers show which limit was chosen: 1000 is the public one, 5000 the full
  // HTTP one and 7000 the full gRPC one.
  settings.publicBodyBytes = 1000;
  settings.grpcMaxResetStreamsPerSecond = 30;
  SignInRoutes routes;
  // Method and path must both match, so PUT /login is no sign-in here and "Bearer t" gets it 5000.
  routes.rest = [](std::string_view method, std::string_view path) { return method == "POST" && path == "/login"; };
  routes.grpc = [](std::string_view method) { return method == "/Login/SignIn"; };
  // A second way to earn the full limit, independent of authorization: a made-up bearer token
  // beside x-secret "s" still gives 5000, but x-secret "s" sent twice gives 1000.
  routes.credential_headers = {{"x-secret", [](std::string_view v) { return v == "s"; }}};
  routes.authorization_verifies = [](std::string_view a) { return a == "Bearer t"; };
  http::ServerOptions http;
  http.max_body_bytes = 5000;
  rpc::PortMuxOptions mux;
  rpc::GrpcServerOptions grpc;
  grpc.max_receive_message_bytes = 7000;
  ApplyClientLimits(settings, routes, http, mux, grpc);
  struct {
    const char* method;
    const char* target;
    std::multimap<std::string, std::string> fields;
    size_t want;
  } cases[] = {
      {"POST", "/login", {}, 1000},
      {"POST", "/login?x=1", {{"authorization", "Bearer made-up"}}, 1000},
      {"POST", "/users", {}, 1000},
      {"POST", "/users", {{"authorization", "Bearer t"}}, 5000},
      {"POST", "/events", {{"x-secret", "s"}}, 5000},
      {"PUT", "/login", {{"authorization", "Bearer t"}}, 5000},
      // Credentials that do not verify buy nothing.
      {"PUT", "/users", {{"authorization", "Bearer made-up"}}, 1000},
      {"PUT", "/users", {{"authorization", "Bearer "}}, 1000},
      {"PUT", "/users", {{"authorization", ""}}, 1000},
      {"PUT", "/users", {{"authorization", "Bearer " + std::string(64 * 1024, 'a')}}, 1000},
      {"PUT", "/users", {{"authorization", "Bearer t"}, {"authorization", "Bearer t"}}, 1000},
      {"PUT", "/users", {{"authorization", "Bearer made-up"}, {"authorization", "Bearer t"}}, 1000},
      {"POST", "/events", {{"x-secret", "made-up"}}, 1000},
      {"POST", "/events", {{"x-secret", "s"}, {"x-secret", "s"}}, 1000},
      {"POST", "/events", {{"authorization", "Bearer made-up"}, {"x-secret", "s"}}, 5000},
  };
  for (const auto& c : cases) {
    // The temporary FakeHead lives until the end of the full expression, so its views hold
    // throughout the body_limit call.
    EXPECT_EQ(http.body_limit(FakeHead(c.method, c.target, c.fields)), c.want) << c.method << " " << c.target;
  }
  using Values = std::vector<std::string_view>;
  // Values stores views, so this token needs a named string that outlives the table. The HTTP
  // cases own their strings and can build theirs in place.
  const std::string long_token = "Bearer " + std::string(64 * 1024, 'a');
  struct {
    const char* method;
    Values authorization;
    size_t want;
  } calls[] = {
      {"/Login/SignIn", {"Bearer t"}, 1000},
      {"/Users/Create", {}, 1000},
      {"/Users/Create", {"Bearer t"}, 7000},
      // An authorization entry that does not verify buys nothing, nor do two.
      {"/Users/Create", {"Bearer made-up"}, 1000},
      {"/Users/Create", {"Bearer "}, 1000},
      {"/Users/Create", {""}, 1000},
      {"/Users/Create", {long_token}, 1000},
      {"/Users/Create", {"Bearer t", "Bearer t"}, 1000},
      {"/Users/Create", {"Bearer made-up", "Bearer t"}, 1000},
  };
  for (const auto& c : calls) {
    // All authorization values are passed together, so the count matters as well as the content:
    // "Bearer t" once gives 7000, twice 1000.
    EXPECT_EQ(grpc.receive_limit(c.method, c.authorization), c.want)
        << c.method << " with " << c.authorization.size() << " authorization entries";
  }
  // The direct gRPC server holds gRPC clients to the same bounds.
  const rpc::DirectGrpcOptions direct = DirectGrpcLimits(settings, grpc);
  // The reset bound of 30 comes from the settings, while the stream bound has to equal the one in
  // the gRPC options.
  EXPECT_EQ(direct.bounds.max_resets_per_second, 30u);
  EXPECT_EQ(direct.bounds.max_concurrent_streams, static_cast<uint32_t>(grpc.max_concurrent_streams));

  // The defaults of unset settings.
  config::ClientLimits unset;
  // Fresh options, so that the 5000 and 7000 set above cannot show through. The routes are empty
  // too: body_limit must still answer when no route or verifier was supplied.
  http::ServerOptions h;
  rpc::GrpcServerOptions g;
  ApplyClientLimits(unset, {}, h, mux, g);
  EXPECT_EQ(h.body_limit(FakeHead("POST", "/x", {})), kDefaultPublicBodyBytes);
  EXPECT_EQ(h.max_connections, kDefaultMaxConnections);
  EXPECT_EQ(h.max_connections_per_peer, kDefaultMaxConnectionsPerClient);
  EXPECT_EQ(h.header_timeout, std::chrono::milliseconds(kDefaultHeaderTimeoutMs));
  EXPECT_EQ(mux.sniff_timeout, std::chrono::milliseconds(kDefaultProtocolTimeoutMs));
  EXPECT_EQ(g.max_concurrent_streams, kDefaultGrpcMaxConcurrentStreams);
  EXPECT_EQ(DirectGrpcLimits(unset, g).bounds.max_resets_per_second, kDefaultGrpcMaxResetStreamsPerSecond);

  // The old switch that handed gRPC connections over unwatched still loads
  // and changes nothing: the bounds hold.
  config::ClientLimits unwatched;
  unwatched.grpcFrameWatch = false;
  ApplyClientLimits(unwatched, {}, h, mux, g);
  EXPECT_EQ(DirectGrpcLimits(unwatched, g).bounds.max_resets_per_second, kDefaultGrpcMaxResetStreamsPerSecond);
}

}  // namespace
}  // namespace orvane::apiserver::client_limits_test
