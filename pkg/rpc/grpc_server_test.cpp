#include "pkg/rpc/grpc_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/rpc/call.h"
#include "pkg/rpc/testdata/echo.grpc.pb.h"

namespace orvane::rpc::grpc_server_test {
namespace {

constexpr char kSay[] = "/rpctest.Echo/Say";
constexpr char kWait[] = "/rpctest.Echo/Wait";

// Holds Wait's handlers until released, counting those inside.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;

  void Pass() {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A server of Echo with Say marked non-blocking and Wait handed to `workers`
// threads; Say answers "<text>" and fails or throws on request.
class InlineServer {
 public:
  InlineServer(size_t workers, std::vector<UnaryInterceptor> interceptors = {}, ReceiveLimitFn limit = nullptr) {
    auto methods = std::make_shared<MethodTable>();
    using Req = rpctest::EchoRequest;
    using Resp = rpctest::EchoResponse;
    auto said = methods->AddTyped<Req, Resp>(
        kSay, [this](const Context& ctx, const rpctest::EchoRequest& req) -> Result<rpctest::EchoResponse> {
          if (req.text() == "throw") throw std::runtime_error("say exploded");
          if (req.text() == "deadline") {
            const auto deadline = ctx.Deadline();
            if (!deadline) return Fail(StatusError(Code::kFailedPrecondition, "no deadline"));
            if (*deadline - Context::Clock::now() > std::chrono::seconds(30)) return Fail(StatusError(Code::kOutOfRange, "far"));
          }
          rpctest::EchoResponse resp;
          resp.set_text(req.text());
          return resp;
        });
    EXPECT_TRUE(said);
    auto waited = methods->AddTyped<Req, Resp>(
        kWait, [this](const Context& ctx, const rpctest::EchoRequest& req) -> Result<rpctest::EchoResponse> {
          if (req.text() == "until-cancelled") {
            // Waits for the client's cancellation, as a store waits for its statement.
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            ++waiting_for_cancel;
            cv.wait_for(lock, ctx.stop_token(), std::chrono::seconds(10), [] { return false; });
            saw_cancel = ctx.Done();
            return Fail(ctx.Err());
          }
          gate.Pass();
          rpctest::EchoResponse resp;
          resp.set_text(req.text());
          return resp;
        });
    EXPECT_TRUE(waited);
    EXPECT_TRUE(methods->MarkNonBlocking(kSay));
    EXPECT_FALSE(methods->MarkNonBlocking("/rpctest.Echo/Nope"));
    GrpcServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.worker_threads = workers;
    options.interceptors = std::move(interceptors);
    options.receive_limit = std::move(limit);
    server = std::make_unique<GrpcServer>(methods, options);
    EXPECT_TRUE(server->Start());
    stub = rpctest::Echo::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
  }
  ~InlineServer() {
    gate.Open();
    server->Shutdown(std::chrono::milliseconds(500));
  }

  grpc::Status Say(const std::string& text, std::string* got = nullptr, bool authorization = false) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    if (authorization) ctx.AddMetadata("authorization", "Bearer t");
    rpctest::EchoRequest req;
    req.set_text(text);
    rpctest::EchoResponse resp;
    grpc::Status st = stub->Say(&ctx, req, &resp);
    if (got) *got = resp.text();
    return st;
  }

  Gate gate;
  std::atomic<int> waiting_for_cancel{0};
  std::atomic<bool> saw_cancel{false};
  std::unique_ptr<GrpcServer> server;
  std::unique_ptr<rpctest::Echo::Stub> stub;
};

TEST(GrpcServerInline, NonBlockingMethodAnswersWhileEveryWorkerWaits) {
  InlineServer s(2);
  // Both workers held by Wait, and a third Wait queued behind them.
  std::vector<std::thread> waiters;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
      rpctest::EchoRequest req;
      rpctest::EchoResponse resp;
      if (s.stub->Wait(&ctx, req, &resp).ok()) ++answered;
    });
  }
  ASSERT_TRUE(s.gate.WaitInside(2));
  std::string got;
  grpc::Status st = s.Say("hello", &got);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got, "hello");
  {
    std::lock_guard lock(s.gate.mu);
    EXPECT_EQ(s.gate.inside, 2) << "Wait ran beyond the workers";
  }
  s.gate.Open();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(answered.load(), 3);
}

// A Wait that lasts until the client cancels it.
void CancelledWait(size_t workers) {
  InlineServer s(workers);
  grpc::ClientContext ctx;
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && s.waiting_for_cancel == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.TryCancel();
  });
  rpctest::EchoRequest req;
  req.set_text("until-cancelled");
  rpctest::EchoResponse resp;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s.stub->Wait(&ctx, req, &resp).error_code(), grpc::StatusCode::CANCELLED);
  canceller.join();
  // The handler stops well before its own 10 s limit.
  for (int i = 0; i < 500 && !s.saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(s.saw_cancel);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST(GrpcServerInline, BlockingHandlerSeesTheClientsCancellation) {
  // On a worker, and on gRPC's own thread when there are none.
  for (size_t workers : {size_t{2}, size_t{0}}) {
    SCOPED_TRACE(workers);
    CancelledWait(workers);
  }
}

TEST(GrpcServerInline, InlineCallsKeepInterceptorsLimitsDeadlinesAndTheFailureGuard) {
  std::atomic<int> seen{0};
  UnaryInterceptor refuse = [&seen](const Context& ctx, const Message& req, const UnaryServerInfo& info,
                                    const UnaryHandler& next) -> Result<MessagePtr> {
    ++seen;
    EXPECT_EQ(info.full_method, kSay);
    if (static_cast<const rpctest::EchoRequest&>(req).text() == "refuse") {
      return Fail(StatusError(Code::kPermissionDenied, "refused"));
    }
    return next(ctx, req);
  };
  // Without an "authorization" entry, 16 bytes at most.
  ReceiveLimitFn limit = [](std::string_view, bool authorization) -> size_t { return authorization ? 1024 : 16; };
  InlineServer s(2, {refuse}, limit);
  const std::string big(64, 'x');
  struct Case {
    std::string text;
    bool authorization;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain", false, grpc::StatusCode::OK, ""},
      {"", false, grpc::StatusCode::OK, ""},  // an empty message: no bytes at all
      {"refuse", false, grpc::StatusCode::PERMISSION_DENIED, "refused"},
      // No recovery interceptor here: the server's own guard answers.
      {"throw", false, grpc::StatusCode::INTERNAL, "say exploded"},
      {"deadline", false, grpc::StatusCode::OK, ""},
      {big, false, grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: received message larger than max (66 vs. 16)"},
      {big, true, grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 10));
    std::string got;
    grpc::Status st = s.Say(c.text, &got, c.authorization);
    EXPECT_EQ(st.error_code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_message(), c.message);
    }
    if (st.ok()) {
      EXPECT_EQ(got, c.text);
    }
  }
  // The oversized call without authorization never reached the chain.
  EXPECT_EQ(seen.load(), 6);
}

}  // namespace
}  // namespace orvane::rpc::grpc_server_test
