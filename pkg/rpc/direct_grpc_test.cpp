// Direct gRPC on the HTTP server's own HTTP/2 layer, against real sockets:
// the generated stubs (metadata, binary metadata, compression, deadlines,
// cancellation, messages at the size limit, status texts), connections
// opened and closed by the thousand in every way, and the process-wide
// bound on streams waiting for their answer.
#include "pkg/rpc/direct_grpc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/http/server.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/port_mux.h"
#include "pkg/rpc/testdata/echo.grpc.pb.h"
#include "test/support/raw_http2.h"

namespace orvane::rpc {
namespace {

using namespace std::chrono_literals;
namespace h2 = testsupport::h2;

constexpr char kSay[] = "/rpctest.Echo/Say";
constexpr char kWait[] = "/rpctest.Echo/Wait";
constexpr int kLimit = 4 << 20;

// Echo served directly: Say answers its text with the call's metadata
// (binary values as they came) and sends header and trailer metadata back;
// Wait blocks until its call's Context ends.
class DirectServer {
 public:
  explicit DirectServer(DirectGrpcOptions direct = {}) {
    methods = std::make_shared<MethodTable>();
    using Req = rpctest::EchoRequest;
    using Resp = rpctest::EchoResponse;
    EXPECT_TRUE((methods->AddTyped<Req, Resp>(kSay, [](const Context& ctx, const Req& req) -> Result<Resp> {
      if (req.text() == "fail") return Fail(StatusError(Code::kNotFound, "nicht gefunden: \xc3\xbc 100% \n"));
      if (req.text() == "deadline" && !ctx.Deadline()) return Fail(StatusError(Code::kFailedPrecondition, "no deadline"));
      Resp resp;
      std::string text = req.text().size() > 64 ? std::to_string(req.text().size()) : req.text();
      for (const auto& v : IncomingMetadataOf(ctx).Get("x-blob-bin")) {
        text += "|";
        for (unsigned char b : v) text += "0123456789abcdef"[b >> 4], text += "0123456789abcdef"[b & 15];
      }
      for (const auto& v : IncomingMetadataOf(ctx).Get("x-note")) text += "|" + v;
      resp.set_text(req.text().size() > 64 ? req.text() : text);
      SetHeader(ctx, "x-out-bin", std::string("\x00\xff\x01", 3));
      SetTrailer(ctx, "x-trail", "done");
      return resp;
    })));
    EXPECT_TRUE((methods->AddTyped<Req, Resp>(kWait, [this](const Context& ctx, const Req&) -> Result<Resp> {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      ++waiting;
      cv.wait_for(lock, ctx.stop_token(), std::chrono::seconds(20), [] { return false; });
      cancelled = ctx.Done();
      return Fail(ctx.Err());
    })));
    GrpcServerOptions options;
    options.max_receive_message_bytes = kLimit;
    options.max_send_message_bytes = kLimit;
    grpc = std::make_unique<GrpcServer>(methods, options);
    EXPECT_TRUE(grpc->Start());
    http = std::make_unique<http::Server>([](const http::Request&, http::ResponseWriter& w) { w.Reply(200, "text/plain", "ok"); });
    served = std::make_unique<DirectGrpc>(*grpc, methods, direct);
    EXPECT_TRUE(mux.Listen("127.0.0.1", 0));
    mux.OnGrpc([this, f = served->Factory()](int fd) { http->ServeWith(fd, f); });
    mux.OnHttp([this](int fd) { http->ServeFd(fd); });
    mux.Start();
    stub = rpctest::Echo::NewStub(Channel());
  }
  ~DirectServer() {
    mux.Close();
    http->Shutdown(1000ms);
    grpc->Shutdown(1000ms);
  }
  std::shared_ptr<grpc::Channel> Channel() const {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(64 << 20);
    args.SetMaxReceiveMessageSize(64 << 20);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(mux.port()), grpc::InsecureChannelCredentials(), args);
  }

  std::shared_ptr<MethodTable> methods;
  std::unique_ptr<GrpcServer> grpc;
  std::unique_ptr<http::Server> http;
  std::unique_ptr<DirectGrpc> served;
  // A connection that stops before its protocol is known is closed when its
  // client ends it, not when sorting it out times out.
  PortMux mux{PortMuxOptions{.sniff_timeout = std::chrono::minutes(10)}};
  std::unique_ptr<rpctest::Echo::Stub> stub;
  std::atomic<int> waiting{0};
  std::atomic<bool> cancelled{false};
};

TEST(DirectGrpc, GeneratedStubsCallWithMetadataCompressionDeadlinesAndLimits) {
  DirectServer s;
  struct Case {
    const char* name;
    std::string text;
    grpc_compression_algorithm compression;
    bool deadline;
    grpc::StatusCode code;
    std::string want;  // the answer's text, or the status message
  };
  const std::string binary("\x00\x01\xfe\xff", 4);
  const std::string hex = "0001feff";
  const std::vector<Case> cases = {
      {"plain", "hello", GRPC_COMPRESS_NONE, false, grpc::StatusCode::OK, "hello|" + hex + "|n"},
      {"gzip", "zipped", GRPC_COMPRESS_GZIP, false, grpc::StatusCode::OK, "zipped|" + hex + "|n"},
      {"deflate", "deflated", GRPC_COMPRESS_DEFLATE, false, grpc::StatusCode::OK, "deflated|" + hex + "|n"},
      {"with a deadline", "deadline", GRPC_COMPRESS_NONE, true, grpc::StatusCode::OK, "deadline|" + hex + "|n"},
      {"a status text beyond ASCII", "fail", GRPC_COMPRESS_NONE, false, grpc::StatusCode::NOT_FOUND,
       "nicht gefunden: \xc3\xbc 100% \n"},
      {"just under the limit", std::string(kLimit - 16, 'a'), GRPC_COMPRESS_NONE, false, grpc::StatusCode::OK,
       std::string(kLimit - 16, 'a')},
      {"over the limit", std::string(kLimit + 1, 'a'), GRPC_COMPRESS_NONE, false, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "grpc: received message larger than max (4194310 vs. 4194304)"},
      {"over the limit once inflated", std::string(kLimit + 1, 'a'), GRPC_COMPRESS_GZIP, false,
       grpc::StatusCode::RESOURCE_EXHAUSTED, ""},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-blob-bin", binary);
    ctx.AddMetadata("x-note", "n");
    if (c.compression != GRPC_COMPRESS_NONE) ctx.set_compression_algorithm(c.compression);
    if (c.deadline) ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    rpctest::EchoRequest req;
    req.set_text(c.text);
    rpctest::EchoResponse resp;
    grpc::Status st = s.stub->Say(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(resp.text(), c.want) << c.name;
      const auto& header = ctx.GetServerInitialMetadata();
      auto out = header.find("x-out-bin");
      ASSERT_NE(out, header.end()) << c.name;
      EXPECT_EQ(std::string(out->second.data(), out->second.size()), std::string("\x00\xff\x01", 3)) << c.name;
      auto trail = ctx.GetServerTrailingMetadata().find("x-trail");
      ASSERT_NE(trail, ctx.GetServerTrailingMetadata().end()) << c.name;
      EXPECT_EQ(std::string(trail->second.data(), trail->second.size()), "done") << c.name;
    } else if (!c.want.empty()) {
      EXPECT_EQ(st.error_message(), c.want) << c.name;
    }
  }
  // A method outside the table.
  grpc::GenericStub generic(s.Channel());
  grpc::ClientContext ctx;
  rpctest::EchoRequest later;
  later.set_text("later");
  const std::string later_bytes = later.SerializeAsString();
  grpc::Slice slice(later_bytes);
  grpc::ByteBuffer empty(&slice, 1), out;
  grpc::Status st;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  generic.UnaryCall(&ctx, "/rpctest.Echo/Later", grpc::StubOptions(), &empty, &out, [&](grpc::Status got) {
    std::lock_guard lock(mu);
    st = got;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return done; }));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unknown method Later for service rpctest.Echo");
}

TEST(DirectGrpc, TheClientsDeadlineAndCancellationReachTheHandler) {
  DirectServer s;
  for (bool by_deadline : {true, false}) {
    s.cancelled = false;
    const int before = s.waiting.load();
    grpc::ClientContext ctx;
    if (by_deadline) ctx.set_deadline(std::chrono::system_clock::now() + 300ms);
    std::thread canceller;
    if (!by_deadline) {
      canceller = std::thread([&] {
        while (s.waiting.load() == before) std::this_thread::sleep_for(5ms);
        ctx.TryCancel();
      });
    }
    rpctest::EchoResponse resp;
    grpc::Status st = s.stub->Wait(&ctx, rpctest::EchoRequest(), &resp);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(st.error_code(), by_deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED);
    // The handler's Context ends with the call (it would wait 20 s otherwise).
    for (int i = 0; i < 2000 && !s.cancelled; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(s.cancelled) << (by_deadline ? "deadline" : "cancel");
  }
  rpctest::EchoRequest req;
  req.set_text("after");
  rpctest::EchoResponse resp;
  grpc::ClientContext ctx;
  EXPECT_TRUE(s.stub->Say(&ctx, req, &resp).ok());
}

// Calls of one connection whose handlers block run side by side: each on
// a worker, none waiting for the one before it to return.
TEST(DirectGrpc, BlockingCallsOfOneConnectionRunSideBySide) {
  DirectServer s;
  constexpr int kCalls = 6;
  std::vector<std::thread> callers;
  std::vector<grpc::StatusCode> codes(kCalls);
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  for (int i = 0; i < kCalls; ++i) contexts.push_back(std::make_unique<grpc::ClientContext>());
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      rpctest::EchoResponse resp;
      codes[i] = s.stub->Wait(contexts[i].get(), rpctest::EchoRequest(), &resp).error_code();
    });
  }
  // All of them wait in their handlers at once (over the stub's one connection).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (s.waiting.load() < kCalls && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.waiting.load(), kCalls);
  for (auto& c : contexts) c->TryCancel();
  for (auto& t : callers) t.join();
  for (auto code : codes) EXPECT_EQ(code, grpc::StatusCode::CANCELLED);
  EXPECT_EQ(s.served->connections(), 1u);
}

// The process's open descriptors, and how many of them are sockets.
struct Descriptors {
  size_t all = 0;
  size_t sockets = 0;
};
Descriptors OpenDescriptors() {
  Descriptors n;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      ++n.all;
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:")) {
        ++n.sockets;
      }
    }
    ::closedir(d);
  }
  return n;
}

// A plain TCP connection to the port that sends `bytes` and closes.
void SendAndClose(uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

// Sockets of `port` (either end) in CLOSE-WAIT: the peer closed, we did not.
size_t CloseWait(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  size_t n = 0;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state == "08" && local.ends_with(want)) ++n;
  }
  return n;
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Connections that each make a whole call, reset mid-message, close in
// the middle of a message or of a frame, or close before the preface ends:
// every one is freed once its client has gone, whatever it was doing, and
// the process is back at its idle descriptors (no socket left in CLOSE-WAIT).
TEST(DirectGrpc, ConnectionsClosedInEveryWayLeaveNoDescriptorBehind) {
  DirectServer s;
  rpctest::EchoRequest req;
  req.set_text("x");
  const std::string message = req.SerializeAsString();
  const std::string call = h2::CallHeaders(1, kSay) + h2::CallData(1, message, true);
  const size_t sockets_before = OpenDescriptors().sockets;
  {
    // Warm: what the first connection makes once stays.
    h2::Connection c(s.mux.port());
    ASSERT_TRUE(c.Send(call));
    ASSERT_TRUE(c.ReadUntil([](const h2::Seen& seen) { return seen.headers >= 2; }, 20s));
  }
  ASSERT_TRUE(Eventually([&] {
    return s.served->connections() == 0 && OpenDescriptors().sockets == sockets_before && CloseWait(s.mux.port()) == 0;
  }));
  const size_t idle = OpenDescriptors().all;
  constexpr int kRounds = 1000;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  size_t answered = 0;
  for (int i = 0; i < kRounds; ++i) {
    {
      h2::Connection whole(s.mux.port());
      ASSERT_TRUE(whole.Send(call));
      answered += whole.ReadUntil([](const h2::Seen& seen) { return seen.headers >= 2; }, 20s);
    }
    {
      h2::Connection reset(s.mux.port());
      reset.Send(h2::CallHeaders(1, kSay) + h2::CallData(1, message, false).substr(0, 12) + h2::RstStream(1, h2::kCancel));
    }
    {
      h2::Connection mid_message(s.mux.port());
      const std::string data = h2::CallData(1, message, true);
      mid_message.Send(h2::CallHeaders(1, kSay) + data.substr(0, data.size() - 2));
    }
    {
      h2::Connection mid_frame(s.mux.port());
      mid_frame.Send(call.substr(0, 5));
    }
    SendAndClose(s.mux.port(), std::string_view(preface).substr(0, 10 + i % 10));
  }
  EXPECT_EQ(answered, static_cast<size_t>(kRounds));
  // Connections still in the listener's queue or being sorted out count
  // here too, so everything is waited for at once.
  size_t close_wait = 0;
  Descriptors open;
  EXPECT_TRUE(Eventually([&] {
    close_wait = CloseWait(s.mux.port());
    open = OpenDescriptors();
    return close_wait == 0 && open.all <= idle && s.served->connections() == 0 && s.http->ActiveConnections() == 0;
  })) << s.served->connections() << " gRPC connections left, " << open.all << " descriptors (" << idle << " idle), "
      << close_wait << " sockets in CLOSE-WAIT";
  EXPECT_EQ(s.served->pending_streams(), 0u);
  EXPECT_EQ(s.served->pending_request_bytes(), 0u);
}

// Streams that wait for their message hold a place of the process's budget:
// beyond it new ones are refused (clients retry those), the places come
// back as streams end, and calls go on.
TEST(DirectGrpc, StreamsWaitingForTheirMessageStayWithinTheProcessBudget) {
  DirectGrpcOptions options;
  options.max_pending_streams = 60;
  DirectServer s(options);
  std::vector<std::unique_ptr<h2::Connection>> holders;
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const char* address : from) {
    auto c = std::make_unique<h2::Connection>(s.mux.port(), address);
    ASSERT_TRUE(c->ok());
    std::string block;
    for (int i = 0; i < 40; ++i) block += h2::CallHeaders(c->NextStream(), kSay);
    ASSERT_TRUE(c->Send(block));
    holders.push_back(std::move(c));
  }
  size_t refused = 0;
  ASSERT_TRUE(Eventually([&] {
    refused = 0;
    for (auto& c : holders) {
      c->Drain();
      for (const auto& [stream, code] : c->seen().rst) refused += code == h2::kRefusedStream;
    }
    return refused >= 60;
  })) << refused << " refused";
  EXPECT_LE(s.served->pending_streams(), 60u);
  holders.clear();
  EXPECT_TRUE(Eventually([&] { return s.served->pending_streams() == 0; }));
  rpctest::EchoRequest req;
  req.set_text("served");
  rpctest::EchoResponse resp;
  grpc::ClientContext ctx;
  EXPECT_TRUE(s.stub->Say(&ctx, req, &resp).ok());
}

}  // namespace
}  // namespace orvane::rpc
