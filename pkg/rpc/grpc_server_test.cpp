#include "pkg/rpc/grpc_server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/rpc/call.h"
#include "pkg/rpc/port_mux.h"
#include "pkg/rpc/testdata/echo.grpc.pb.h"
#include "test/support/raw_http2.h"

namespace orvane::rpc::grpc_server_test {
namespace {

constexpr char kSay[] = "/rpctest.Echo/Say";
constexpr char kWait[] = "/rpctest.Echo/Wait";
constexpr char kLater[] = "/rpctest.Echo/Later";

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
    methods = std::make_shared<MethodTable>();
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
          if (req.text() == "throw") throw std::runtime_error("wait exploded");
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
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials());
    stub = rpctest::Echo::NewStub(channel);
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

  // Whether the handler waiting for its cancellation returned within `limit`.
  bool CancelSeenWithin(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!saw_cancel && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return saw_cancel;
  }

  // Waits until the handler of an "until-cancelled" call runs.
  bool CancellableWaitRuns() {
    for (int i = 0; i < 1000 && waiting_for_cancel == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return waiting_for_cancel > 0;
  }

  std::shared_ptr<MethodTable> methods;
  Gate gate;
  std::atomic<int> waiting_for_cancel{0};
  std::atomic<bool> saw_cancel{false};
  std::unique_ptr<GrpcServer> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<rpctest::Echo::Stub> stub;
};

// A unary call by name, as a client that knows nothing of the server's table.
grpc::Status CallByName(grpc::Channel& channel, const std::string& name, const std::string& text,
                        std::string* got = nullptr) {
  grpc::internal::RpcMethod method(name.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  rpctest::EchoRequest req;
  req.set_text(text);
  rpctest::EchoResponse resp;
  grpc::Status st = grpc::internal::BlockingUnaryCall(&channel, method, &ctx, req, &resp);
  if (got) *got = resp.text();
  return st;
}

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
  // On gRPC's synchronous threads, and on its callback thread when there
  // are no workers.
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
  ReceiveLimitFn limit = [](std::string_view, const std::vector<std::string_view>& authorization) -> size_t {
    return authorization.empty() ? 16 : 1024;
  };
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

// The other ends of a call a handler must see: the client's deadline
// passing, and the server's shutdown after its grace.
TEST(GrpcServerInline, BlockingHandlerSeesTheDeadlineAndTheShutdown) {
  enum class End { kDeadline, kShutdown };
  for (End end : {End::kDeadline, End::kShutdown}) {
    for (size_t workers : {size_t{2}, size_t{0}}) {
      SCOPED_TRACE(testing::Message() << (end == End::kDeadline ? "deadline" : "shutdown") << ", workers " << workers);
      InlineServer s(workers);
      grpc::StatusCode code = grpc::StatusCode::OK;
      std::thread caller([&] {
        grpc::ClientContext ctx;
        const auto timeout = end == End::kDeadline ? std::chrono::milliseconds(300) : std::chrono::seconds(20);
        ctx.set_deadline(std::chrono::system_clock::now() + timeout);
        rpctest::EchoRequest req;
        req.set_text("until-cancelled");
        rpctest::EchoResponse resp;
        code = s.stub->Wait(&ctx, req, &resp).error_code();
      });
      ASSERT_TRUE(s.CancellableWaitRuns());
      const auto started = std::chrono::steady_clock::now();
      // Returns once the handler has: it waits on nothing but its context.
      if (end == End::kShutdown) s.server->Shutdown(std::chrono::milliseconds(200));
      caller.join();
      EXPECT_NE(code, grpc::StatusCode::OK);
      if (end == End::kDeadline) {
        EXPECT_EQ(code, grpc::StatusCode::DEADLINE_EXCEEDED);
      }
      // Well before the handler's own 10 s limit.
      EXPECT_TRUE(s.CancelSeenWithin(std::chrono::seconds(5)));
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    }
  }
}

// Blocking calls beyond the pollers gRPC keeps get threads of their own, up
// to the workers; those beyond the workers wait for one and finish too.
TEST(GrpcServerInline, ManyBlockingCallsAllFinish) {
  struct Case {
    size_t workers;
    int calls;
    int at_once;  // handlers inside together
  };
  for (const Case& c : {Case{64, 40, 40}, Case{8, 40, 8}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers");
    InlineServer s(c.workers);
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < c.calls; ++i) {
      callers.emplace_back([&] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        rpctest::EchoRequest req;
        req.set_text("held");
        rpctest::EchoResponse resp;
        if (s.stub->Wait(&ctx, req, &resp).ok() && resp.text() == "held") ++answered;
      });
    }
    ASSERT_TRUE(s.gate.WaitInside(c.at_once));
    // A while for more than the workers to come in, were they let.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
      std::lock_guard lock(s.gate.mu);
      EXPECT_EQ(s.gate.inside, c.at_once);
    }
    s.gate.Open();
    for (auto& t : callers) t.join();
    EXPECT_EQ(answered.load(), c.calls);
  }
}

// What the synchronous path keeps of the callback one: the receive limit
// checked before the message is parsed or the chain runs, the interceptor
// chain, the failure guard, response metadata.
TEST(GrpcServerInline, BlockingCallsKeepInterceptorsLimitsMetadataAndTheFailureGuard) {
  std::atomic<int> seen{0};
  UnaryInterceptor refuse = [&seen](const Context& ctx, const Message& req, const UnaryServerInfo& info,
                                    const UnaryHandler& next) -> Result<MessagePtr> {
    ++seen;
    EXPECT_EQ(info.full_method, kWait);
    SetHeader(ctx, "x-seen", "yes");
    if (static_cast<const rpctest::EchoRequest&>(req).text() == "refuse") {
      return Fail(StatusError(Code::kPermissionDenied, "refused"));
    }
    return next(ctx, req);
  };
  ReceiveLimitFn limit = [](std::string_view, const std::vector<std::string_view>& authorization) -> size_t {
    return authorization.empty() ? 16 : 1024;
  };
  InlineServer s(2, {refuse}, limit);
  s.gate.Open();
  const std::string big(64, 'x');
  struct Case {
    std::string text;
    bool authorization;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain", false, grpc::StatusCode::OK, ""},
      {"refuse", false, grpc::StatusCode::PERMISSION_DENIED, "refused"},
      {"throw", false, grpc::StatusCode::INTERNAL, "wait exploded"},
      {big, false, grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: received message larger than max (66 vs. 16)"},
      {big, true, grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 10));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    if (c.authorization) ctx.AddMetadata("authorization", "Bearer t");
    rpctest::EchoRequest req;
    req.set_text(c.text);
    rpctest::EchoResponse resp;
    grpc::Status st = s.stub->Wait(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_message(), c.message);
    }
    if (st.ok()) {
      EXPECT_EQ(resp.text(), c.text);
      const auto& header = ctx.GetServerInitialMetadata();
      auto seen_header = header.find("x-seen");
      EXPECT_TRUE(seen_header != header.end() && seen_header->second == "yes");
    }
  }
  // The oversized call without authorization never reached the chain.
  EXPECT_EQ(seen.load(), 4);
}

// Names the table did not hold at Start(): unknown ones get gRPC's texts,
// a method added later is served, on either path.
TEST(GrpcServerInline, NamesOutsideTheTableAtStartKeepTheirAnswers) {
  for (size_t workers : {size_t{2}, size_t{0}}) {
    SCOPED_TRACE(workers);
    InlineServer s(workers);
    ASSERT_TRUE((s.methods->AddTyped<rpctest::EchoRequest, rpctest::EchoResponse>(
        kLater, [](const Context&, const rpctest::EchoRequest& req) -> Result<rpctest::EchoResponse> {
          rpctest::EchoResponse resp;
          resp.set_text("later " + req.text());
          return resp;
        })));
    struct Case {
      std::string name;
      grpc::StatusCode code;
      std::string message;
    };
    const std::vector<Case> cases = {
        {"/nope.Svc/X", grpc::StatusCode::UNIMPLEMENTED, "unknown service nope.Svc"},
        {"/rpctest.Echo/Nope", grpc::StatusCode::UNIMPLEMENTED, "unknown method Nope for service rpctest.Echo"},
        {kLater, grpc::StatusCode::OK, "later hi"},
        {kSay, grpc::StatusCode::OK, "hi"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string got;
      grpc::Status st = CallByName(*s.channel, c.name, "hi", &got);
      EXPECT_EQ(st.error_code(), c.code);
      EXPECT_EQ(st.ok() ? got : st.error_message(), c.message);
    }
  }
}

// Calls started and reset at once, a hundred at a time, leave the server
// answering: none holds a thread beyond its own end.
TEST(GrpcServerInline, CallsResetByTheHundredLeaveBlockingMethodsAnswering) {
  InlineServer s(2);
  s.gate.Open();
  rpctest::EchoRequest req;
  req.set_text("reset");
  for (int batch = 0; batch < 30; ++batch) {
    constexpr int kCalls = 100;
    std::vector<grpc::ClientContext> contexts(kCalls);
    std::vector<rpctest::EchoResponse> responses(kCalls);
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < kCalls; ++i) {
      s.stub->async()->Wait(&contexts[i], &req, &responses[i], [&](grpc::Status) {
        std::lock_guard lock(mu);
        ++done;
        cv.notify_all();
      });
      contexts[i].TryCancel();
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == kCalls; })) << "batch " << batch;
  }
  // Answered at once, or after gRPC's threads drain should the burst have
  // taken them all (a wedged server never answers).
  req.set_text("after");
  grpc::Status st;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    rpctest::EchoResponse resp;
    st = s.stub->Wait(&ctx, req, &resp);
    if (st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
}

}  // namespace
}  // namespace orvane::rpc::grpc_server_test
