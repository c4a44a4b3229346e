/*
 * Runs the client address step and its gateway form on hand-built requests, without a server or
 * socket, and checks the address that the next handler or the call's metadata receives. Each test
 * builds its steps from a parsed proxy set and compares the header they set with the expected
 * text. The peer memo behind the steps belongs to the thread and outlives a request, so the first
 * two tests repeat peers in an order that would expose an answer kept from an earlier one. The
 * last test sends a table of peers and forwarding headers through both forms.
 */
#include "internal/apiserver/middleware/grpc_info.h"

#include <gtest/gtest.h>

namespace orvane::apiserver::middleware {
namespace {

// The step only hands the writer on to the next handler, so replies are dropped and writes report
// success.
struct NullWriter : http::ResponseWriter {
  void Reply(int, std::string_view, std::string) override {}
  void Reply(http::Response) override {}
  bool WriteHeader(int, const http::Headers&) override { return true; }
  bool Write(std::string_view) override { return true; }
  bool Stopping() const override { return false; }
};

// Returns the header as the next handler sees it. Any count but one comes back as a text such as
// "<0 values>", so a missing or doubled header, or a step that never calls the next handler, fails
// the caller's comparison.
std::string AddressSeenBehind(const rpc::Middleware& step, const http::Request& req) {
  NullWriter w;
  std::vector<std::string> seen;
  step(req, w, [&](const http::Request& r, http::ResponseWriter&) { seen = r.headers.Get("Grpc-Metadata-X-Real-Ip"); });
  return seen.size() == 1 ? seen[0] : "<" + std::to_string(seen.size()) + " values>";
}

// One peer, one thread, steps of different proxy sets in turn, the peer's
// headers changing between requests: each answer is the one its own set gives.
TEST(SetGrpcInfo, EachStepAnswersByItsOwnProxiesForARepeatedPeer) {
  auto trusting = http::AddressSet::Parse({"10.1.0.0/16"});
  auto none = http::AddressSet::Parse({});
  ASSERT_TRUE(trusting && none);
  // Both steps run on this thread and share its one memo, which tells them apart by their proxy
  // sets.
  auto behind_proxy = SetGrpcInfo(std::make_shared<const http::AddressSet>(*trusting));
  auto direct = SetGrpcInfo(std::make_shared<const http::AddressSet>(*none));
  http::Request req;
  req.remote_address = "10.1.2.3:50000";
  req.headers.Set("X-Forwarded-For", "192.0.2.7");
  // Each call replaces the memo entry of the other step, and the second round meets an entry left
  // by the first.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(AddressSeenBehind(behind_proxy, req), "192.0.2.7") << round;
    EXPECT_EQ(AddressSeenBehind(direct, req), "10.1.2.3") << round;
  }
  // For a proxy the memo holds no address, so the changed header must show at once.
  req.headers.Set("X-Forwarded-For", "198.51.100.4");
  EXPECT_EQ(AddressSeenBehind(behind_proxy, req), "198.51.100.4");
  EXPECT_EQ(AddressSeenBehind(direct, req), "10.1.2.3");
  req.remote_address = "10.2.3.4:50001";
  EXPECT_EQ(AddressSeenBehind(behind_proxy, req), "10.2.3.4");
  req.remote_address = "not an address";
  EXPECT_EQ(AddressSeenBehind(direct, req), "not an address");
}

// Connections of one host differ by port: each peer's own text decides, the
// host's earlier connections none (a port out of range is no address; the
// last group of a bare IPv6 address is no port).
TEST(SetGrpcInfo, PeersOfOneHostAreReadEachByItsOwnText) {
  auto none = http::AddressSet::Parse({});
  ASSERT_TRUE(none);
  auto step = SetGrpcInfo(std::make_shared<const http::AddressSet>(*none));
  // The order matters: port 99999 follows two valid peers of the same host, so a memo that skipped
  // the port check would answer 192.0.2.1. Cut at their last colon, the two bare IPv6 peers would
  // both leave "2001:db8:" and be taken for one host.
  const std::pair<std::string, std::string> peers[] = {
      {"192.0.2.1:1000", "192.0.2.1"},
      {"192.0.2.1:1001", "192.0.2.1"},
      {"192.0.2.1:99999", "192.0.2.1:99999"},
      {"192.0.2.1:", "192.0.2.1:"},
      {"192.0.2.1:65535", "192.0.2.1"},
      {"[2001:db8::1]:80", "2001:db8::1"},
      {"[2001:db8::1]:81", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8::2", "2001:db8::2"},
      {"[::ffff:192.0.2.9]:80", "192.0.2.9"},
      {"192.0.2.2:1000", "192.0.2.2"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [peer, want] : peers) {
      http::Request req;
      req.remote_address = peer;
      EXPECT_EQ(AddressSeenBehind(step, req), want) << peer;
    }
  }
}

TEST(SetGrpcInfo, ReplacesTheClientsHeaderWithTheClientAddress) {
  struct Case {
    std::string name;
    std::string peer;
    std::map<std::string, std::string> headers;
    std::string want;
  };
  // 10.1.0.0/16 is the proxy in front.
  const std::vector<Case> cases = {
      {"peer address", "10.2.3.4:50000", {}, "10.2.3.4"},
      {"a forged header is replaced", "10.2.3.4:50000", {{"Grpc-Metadata-X-Real-Ip", "6.6.6.6"}}, "10.2.3.4"},
      {"a client's own X-Forwarded-For is ignored", "10.2.3.4:50000", {{"X-Forwarded-For", "192.0.2.7"}}, "10.2.3.4"},
      {"a client's own X-Real-Ip is ignored", "10.2.3.4:50000", {{"X-Real-Ip", "192.0.2.7"}}, "10.2.3.4"},
      {"the proxy's right-most address", "10.1.2.3:50000", {{"X-Forwarded-For", "6.6.6.6, 192.0.2.7"}}, "192.0.2.7"},
      {"the proxy's X-Real-Ip", "10.1.2.3:50000", {{"X-Real-Ip", "198.51.100.4"}}, "198.51.100.4"},
      {"the proxy's garbage falls to the proxy", "10.1.2.3:50000", {{"X-Forwarded-For", "x"}}, "10.1.2.3"},
      {"IPv6 forwarded", "10.1.2.3:50000", {{"X-Forwarded-For", "[2001:db8::1]:7"}}, "2001:db8::1"},
      {"IPv6 peer", "[2001:db8::9]:50000", {{"X-Forwarded-For", "192.0.2.7"}}, "2001:db8::9"},
  };
  auto proxies = http::AddressSet::Parse({"10.1.0.0/16"});
  ASSERT_TRUE(proxies);
  auto step = SetGrpcInfo(std::make_shared<const http::AddressSet>(*proxies));
  auto gateway_form = GrpcInfoHeaders(std::make_shared<const http::AddressSet>(*proxies));
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.path = "/apis/orvane.io/v1alpha1/users";
    req.remote_address = c.peer;
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    std::vector<std::string> seen;
    NullWriter w;
    step(req, w, [&](const http::Request& r, http::ResponseWriter&) { seen = r.headers.Get("Grpc-Metadata-X-Real-Ip"); });
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0], c.want) << c.name;
    // The gateway's form sets the same header for the call's metadata.
    Metadata set;
    // Starts from empty metadata, so the size check below proves that the setter adds this one
    // header and copies none of the request's.
    gateway_form(req, set);
    EXPECT_EQ(set.Get("Grpc-Metadata-X-Real-Ip"), std::vector<std::string>{c.want}) << c.name;
    EXPECT_EQ(set.map().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace orvane::apiserver::middleware
