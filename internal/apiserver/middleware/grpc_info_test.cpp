#include "internal/apiserver/middleware/grpc_info.h"

#include <gtest/gtest.h>

namespace orvane::apiserver::middleware {
namespace {

TEST(SetGrpcInfo, ReplacesTheClientsHeaderWithTheClientAddress) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"peer address", {}, "10.1.2.3"},
      {"a forged header is replaced", {{"Grpc-Metadata-X-Real-Ip", "6.6.6.6"}}, "10.1.2.3"},
      {"first X-Forwarded-For address", {{"X-Forwarded-For", " 192.0.2.7 , 10.0.0.1"}}, "192.0.2.7"},
      {"invalid X-Forwarded-For falls to X-Real-Ip", {{"X-Forwarded-For", "nonsense"}, {"X-Real-Ip", "198.51.100.4"}},
       "198.51.100.4"},
      {"invalid both fall to the peer", {{"X-Forwarded-For", "x"}, {"X-Real-Ip", "y"}}, "10.1.2.3"},
      {"IPv6 forwarded", {{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
  };
  auto step = SetGrpcInfo();
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.path = "/apis/orvane.io/v1alpha1/users";
    req.remote_address = "10.1.2.3:50000";
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    std::vector<std::string> seen;
    struct NullWriter : http::ResponseWriter {
      void Reply(int, std::string_view, std::string) override {}
      void Reply(http::Response) override {}
      bool WriteHeader(int, const http::Headers&) override { return true; }
      bool Write(std::string_view) override { return true; }
      bool Stopping() const override { return false; }
    };
    NullWriter w;
    step(req, w, [&](const http::Request& r, http::ResponseWriter&) { seen = r.headers.Get("Grpc-Metadata-X-Real-Ip"); });
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0], c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvane::apiserver::middleware
