// Trailer metadata over a real connection: announced in "Trailer", sent after
// the last chunk, and only for clients that asked with "TE: trailers".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/base/gofmt.h"
#include "pkg/gateway/mux.h"
#include "pkg/gateway/testdata/binding_test.pb.h"
#include "pkg/http/server.h"
#include "pkg/rpc/call.h"

namespace orvane::gateway::trailers_test {
namespace {

// Sends one raw request and reads until the server closes the connection.
std::string RoundTrip(uint16_t port, const std::string& request) {
  // Talks to the server through a bare socket, so the test sees the chunk framing and trailer
  // lines that an HTTP client would hide.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // recv gives 0 once the server has closed its side, so the request must carry "Connection:
  // close"; on a connection kept open this would go on waiting.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class Trailers : public ::testing::Test {
 protected:
  // The handler sets trailers for the name "counted" alone, so the path chooses between a call
  // with trailers and one without. Port 0 lets the system pick a free port, which Get then asks
  // the server for.
  void SetUp() override {
    auto table = std::make_shared<rpc::MethodTable>();
    ASSERT_TRUE((table->AddTyped<gatewaytest::NameRequest, gatewaytest::NameResponse>(
        "/gatewaytest.Roles/GetRole",
        [](const Context& ctx, const gatewaytest::NameRequest& req) -> Result<gatewaytest::NameResponse> {
          if (req.name() == "counted") {
            rpc::SetTrailer(ctx, "x-count", "1");
            // The same key again: both values are expected in the reply, in this order.
            rpc::SetTrailer(ctx, "x-count", "2");
            rpc::SetTrailer(ctx, "x-cost", "cheap");
          }
          gatewaytest::NameResponse r;
          r.set_name(req.name());
          return r;
        })));
    ASSERT_TRUE(mux_.RegisterInProcess("gatewaytest.Roles", table));
    server_ = std::make_unique<http::Server>(mux_.AsHandler());
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }
  void TearDown() override { server_->Shutdown(std::chrono::seconds(1)); }

  // extra_headers must be empty or end in "\r\n", because the blank line that closes the request
  // head follows it directly.
  std::string Get(const std::string& path, const std::string& extra_headers) {
    return RoundTrip(server_->port(), "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra_headers + "\r\n");
  }

  // Declared before the server, so it is destroyed after the server that was given its handler.
  ServeMux mux_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(Trailers, SentAfterTheLastChunkWhenAsked) {
  std::string reply = Get("/apis/x/v1/roles/counted", "TE: trailers\r\n");
  // The + 2 keeps the line end of the last header, so the searches below can match whole lines
  // wherever a header stands.
  std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply;
  EXPECT_NE(head.find("Trailer: Grpc-Trailer-X-Cost\r\n"), std::string::npos) << reply;
  EXPECT_NE(head.find("Trailer: Grpc-Trailer-X-Count\r\n"), std::string::npos) << reply;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << reply;
  // method is empty because this handler never sets it. The text is 30 bytes long, so its chunk
  // size line reads "1e".
  std::string body = R"({"method":"","name":"counted"})";
  std::string tail = reply.substr(reply.find("\r\n\r\n") + 4);
  // Trailers follow the zero-size chunk, ordered by name rather than by when they were set: cost
  // comes before count. A key with two values takes two lines here but is announced once in the
  // head.
  EXPECT_EQ(tail, gofmt::Sprintf("%x\r\n%s\r\n", body.size(), body) +
                      "0\r\nGrpc-Trailer-X-Cost: cheap\r\nGrpc-Trailer-X-Count: 1\r\nGrpc-Trailer-X-Count: 2\r\n\r\n");
}

TEST_F(Trailers, PlainReplyWithoutTheRequestHeader) {
  // The handler still sets its trailers. Without the "trailers" token they are left out and the
  // reply has a plain length, even when TE names something else.
  for (const char* extra : {"", "TE: gzip\r\n"}) {
    std::string reply = Get("/apis/x/v1/roles/counted", extra);
    EXPECT_NE(reply.find("Content-Length: 30\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Trailer"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("chunked"), std::string::npos) << reply;
  }
}

TEST_F(Trailers, AskedForButNoneSetEndsWithAnEmptyTrailerSection) {
  // The token is found within a list and without regard to case.
  std::string reply = Get("/apis/x/v1/roles/plain", "TE: deflate, Trailers\r\n");
  EXPECT_EQ(reply.find("Trailer:"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply;
  // The last chunk is followed at once by the blank line that ends the message.
  EXPECT_TRUE(reply.ends_with("\r\n0\r\n\r\n")) << reply;
}

TEST_F(Trailers, ErrorRepliesNeverAnnounceTrailers) {
  // No route takes this path, so the 404 comes from the mux itself and is sent unchunked although
  // the client accepts trailers.
  std::string reply = Get("/apis/x/v1/nothing", "TE: trailers\r\n");
  EXPECT_NE(reply.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Trailer"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("chunked"), std::string::npos) << reply;
}

}  // namespace
}  // namespace orvane::gateway::trailers_test
