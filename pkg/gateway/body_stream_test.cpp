// A streamed HttpBody over a real connection: the same head as the whole
// body (chunked instead of a length), the same bytes, and a failure after
// the head cuts the transfer short instead of ending it as complete.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "google/api/httpbody.pb.h"
#include "pkg/gateway/body_stream.h"
#include "pkg/gateway/mux.h"
#include "pkg/gateway/testdata/binding_test.pb.h"
#include "pkg/http/server.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/status.h"

namespace orvane::gateway::body_stream_test {
namespace {

// Sends one raw request and reads until the server closes the connection.
std::string RoundTrip(uint16_t port, const std::string& path) {
  // "Connection: close" asks the server to hang up after the reply, which is how the reading loop
  // learns that the reply has ended.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // recv gives 0 on an orderly close and a negative value on an error. Both end the loop, so a
  // transfer cut short still returns the bytes that arrived.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

struct Parsed {
  std::string head;  // up to and without the blank line
  std::string body;  // chunks joined
  bool complete = false;  // a length-delimited body, or chunked with its last chunk
};

// A reply with no blank line after its head gives an empty Parsed that is not complete.
Parsed Parse(const std::string& reply) {
  Parsed p;
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return p;
  // Keeps the line end of the last field, so that a search for a field with its "\r\n" also
  // matches the last one.
  p.head = reply.substr(0, end + 2);
  std::string rest = reply.substr(end + 4);
  if (p.head.find("Transfer-Encoding: chunked\r\n") == std::string::npos) {
    p.body = rest;
    p.complete = true;
    return p;
  }
  size_t at = 0;
  while (at < rest.size()) {
    const size_t line = rest.find("\r\n", at);
    if (line == std::string::npos) break;
    // Chunk sizes are hexadecimal: a chunk of 70000 bytes is announced as 11170.
    const size_t size = std::stoul(rest.substr(at, line - at), nullptr, 16);
    if (size == 0) {
      // The match starts at the line end after the "0" and needs the closing empty line too, so a
      // reply cut after "0\r\n" does not count as complete.
      p.complete = rest.compare(line, 4, "\r\n\r\n") == 0;
      break;
    }
    // A chunk that was cut short is dropped and `complete` stays false.
    if (line + 2 + size > rest.size()) break;
    p.body += rest.substr(line + 2, size);
    // Skips the size line's end, the data and the line end after it. For an 8-byte first chunk
    // `line` is 1, the data starts at 3 and the next size line at 13.
    at = line + 2 + size + 2;
  }
  return p;
}

// The head's fields other than the framing ones, in order.
std::string Fields(const std::string& head) {
  std::string out;
  // Starts after the status line, which is not a field.
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    const std::string field = head.substr(at, end - at);
    if (!field.starts_with("Content-Length") && !field.starts_with("Transfer-Encoding") &&
        !field.starts_with("Connection")) {
      out += field + "\n";
    }
    at = end + 2;
  }
  return out;
}

// The pieces are 8, 70000 and 5 bytes long, 70013 in all; the middle one is far larger than
// RoundTrip's buffer and takes many reads.
const std::string kPieces[] = {"id,name\n", std::string(70000, 'x'), "\nlast"};

// Runs a real server over a mux with one in-process method. The request's name picks the
// behaviour: "whole" returns the body, "refused" fails before the head, "cut" fails after the
// first piece, and other names stream all of it.
class BodyStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<rpc::MethodTable>();
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    ASSERT_TRUE((table->AddTyped<gatewaytest::NameRequest, google::api::HttpBody>(
        "/gatewaytest.Files/Download",
        [](const Context& ctx, const gatewaytest::NameRequest& req) -> Result<google::api::HttpBody> {
          // Set before the paths part, so the returned and the streamed reply both carry it; the
          // streamed one hands it to Start through the call's header.
          rpc::SetHeader(ctx, "content-disposition", "inline; filename=f.csv");
          BodyStream* stream = BodyStreamOf(ctx);
          if (req.name() == "whole" || stream == nullptr) {
            google::api::HttpBody body;
            body.set_content_type("text/csv");
            for (const auto& piece : kPieces) body.mutable_data()->append(piece);
            return body;
          }
          // Start has not been called yet, so the gateway can still send an ordinary error reply.
          if (req.name() == "refused") return Fail(rpc::StatusError(rpc::Code::kResourceExhausted, "busy"));
          if (auto ok = stream->Start("text/csv", rpc::CallOf(ctx)->header()); !ok) return Fail(ok.error());
          for (const auto& piece : kPieces) {
            if (!stream->Write(piece)) return Fail("client gone");
            // Placed after the first Write, so exactly kPieces[0] has been handed over when the
            // method fails.
            if (req.name() == "cut") return Fail(rpc::StatusError(rpc::Code::kInternal, "the store failed"));
          }
          // The stream has already produced the response, so this empty result does not reach the
          // client.
          return google::api::HttpBody();
        })));
    ASSERT_TRUE(mux_.RegisterInProcess("gatewaytest.Files", table));
    server_ = std::make_unique<http::Server>(mux_.AsHandler());
    // Port 0 lets the system choose a free port, which the tests read back with port().
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }
  void TearDown() override { server_->Shutdown(std::chrono::seconds(1)); }

  // Declared before server_ and so destroyed after it, since the server was given this mux's
  // handler.
  ServeMux mux_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(BodyStreams, AStreamedBodyIsTheWholeOneChunked) {
  const Parsed whole = Parse(RoundTrip(server_->port(), "/apis/x/v1/files/whole"));
  const Parsed streamed = Parse(RoundTrip(server_->port(), "/apis/x/v1/files/streamed"));
  ASSERT_TRUE(whole.complete) << whole.head;
  ASSERT_TRUE(streamed.complete) << streamed.head;
  EXPECT_NE(whole.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << whole.head;
  EXPECT_NE(streamed.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << streamed.head;
  EXPECT_NE(streamed.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << streamed.head;
  EXPECT_EQ(streamed.head.find("Content-Length"), std::string::npos) << streamed.head;
  // The two replies frame their bodies differently, so the heads are compared without the framing
  // fields.
  EXPECT_EQ(Fields(streamed.head), Fields(whole.head));
  EXPECT_NE(Fields(whole.head).find("Grpc-Metadata-Content-Disposition: inline; filename=f.csv"), std::string::npos)
      << whole.head;
  EXPECT_EQ(streamed.body, whole.body);
  // Guards against two bodies that are equal only because both were cut or empty.
  EXPECT_EQ(whole.body.size(), kPieces[0].size() + kPieces[1].size() + kPieces[2].size());
}

TEST_F(BodyStreams, FailuresBeforeAndAfterTheHead) {
  // Before the head: the usual error reply.
  const Parsed refused = Parse(RoundTrip(server_->port(), "/apis/x/v1/files/refused"));
  // The gateway turns kResourceExhausted into HTTP status 429.
  EXPECT_NE(refused.head.find("HTTP/1.1 429 Too Many Requests\r\n"), std::string::npos) << refused.head;
  EXPECT_NE(refused.body.find("\"message\":\"busy\""), std::string::npos) << refused.body;
  // After it: what was sent, then the connection closes without the last
  // chunk, so the client cannot take the file for complete.
  const Parsed cut = Parse(RoundTrip(server_->port(), "/apis/x/v1/files/cut"));
  // The status was sent with the head, before the method failed, so it stays 200; the lacking last
  // chunk is what shows the failure.
  EXPECT_NE(cut.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << cut.head;
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.body, kPieces[0]);
}

}  // namespace
}  // namespace orvane::gateway::body_stream_test
