// The body limits of client_limits.h on direct gRPC, against real sockets:
// the server assembled as the API server assembles it (the port
// multiplexer, the HTTP server's own HTTP/2 layer, the gRPC server's
// in-process path) with the options ApplyClientLimits gives. Calls whose
// credentials do not verify are refused on their message's length prefix,
// before its bytes are taken, however large the message they announce.
#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/apiserver/client_limits.h"
#include "pkg/http/server.h"
#include "pkg/rpc/direct_grpc.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/port_mux.h"
#include "pkg/rpc/testdata/echo.pb.h"

namespace orvane::apiserver::client_limits_direct_test {
namespace {

using namespace std::chrono_literals;

constexpr char kSay[] = "/rpctest.Echo/Say";
constexpr char kGenuine[] = "Bearer genuine";

class DirectServer {
 public:
  DirectServer() {
    methods_ = std::make_shared<rpc::MethodTable>();
    using Req = rpctest::EchoRequest;
    using Resp = rpctest::EchoResponse;
    EXPECT_TRUE((methods_->AddTyped<Req, Resp>(kSay, [this](const Context&, const Req& req) -> Result<Resp> {
      ++served;
      Resp resp;
      resp.set_text(std::to_string(req.text().size()));
      return resp;
    })));
    SignInRoutes routes;
    routes.authorization_verifies = [](std::string_view authorization) { return authorization == kGenuine; };
    http::ServerOptions http_options;
    rpc::PortMuxOptions mux_options;
    rpc::GrpcServerOptions grpc_options;
    ApplyClientLimits(config::ClientLimits{}, routes, http_options, mux_options, grpc_options);
    grpc_ = std::make_unique<rpc::GrpcServer>(methods_, grpc_options);
    EXPECT_TRUE(grpc_->Start());
    http_ = std::make_unique<http::Server>(
        [](const http::Request&, http::ResponseWriter& w) { w.Reply(200, "text/plain", "ok"); }, http_options);
    direct_ = std::make_unique<rpc::DirectGrpc>(*grpc_, methods_, DirectGrpcLimits(config::ClientLimits{}, grpc_options));
    mux_ = std::make_unique<rpc::PortMux>(mux_options);
    EXPECT_TRUE(mux_->Listen("127.0.0.1", 0));
    mux_->OnGrpc([this, f = direct_->Factory()](int fd) { http_->ServeWith(fd, f); });
    mux_->OnHttp([this](int fd) { http_->ServeFd(fd); });
    mux_->Start();
  }
  ~DirectServer() {
    mux_->Close();
    http_->Shutdown(1000ms);
    grpc_->Shutdown(1000ms);
  }

  // A channel with a connection of its own.
  std::shared_ptr<grpc::Channel> Channel() const {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(200 << 20);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(mux_->port()), grpc::InsecureChannelCredentials(),
                                     args);
  }
  const rpc::DirectGrpc& direct() const { return *direct_; }

  std::atomic<int> served{0};

 private:
  std::shared_ptr<rpc::MethodTable> methods_;
  std::unique_ptr<rpc::GrpcServer> grpc_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<rpc::DirectGrpc> direct_;
  std::unique_ptr<rpc::PortMux> mux_;
};

// One call of Say with `message` (its wire form, not copied) and the
// authorization entries given.
grpc::Status Call(grpc::Channel& channel, const grpc::Slice& message, const std::vector<std::string>& authorization,
                  std::string* answer = nullptr) {
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext c;
  for (const std::string& value : authorization) c.AddMetadata("authorization", value);
  c.set_deadline(std::chrono::system_clock::now() + 60s);
  // A connection attempt that fails is tried again: what is judged here is
  // the call, not how its channel connects (24 at once on a busy machine).
  c.set_wait_for_ready(true);
  grpc::Slice copy(message);
  grpc::ByteBuffer in(&copy, 1), out;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&c, kSay, grpc::StubOptions(), &in, &out, [&done](grpc::Status st) { done.set_value(std::move(st)); });
  grpc::Status st = done.get_future().get();
  if (answer != nullptr && st.ok()) {
    std::vector<grpc::Slice> slices;
    (void)out.Dump(&slices);
    for (const auto& s : slices) answer->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return st;
}

// 24 calls at once, each announcing a 95 MiB message, with a made-up
// token, an empty one, a 64 KiB one, or two entries (one of them genuine):
// each is refused before its message is taken (with ResourceExhausted on
// its length prefix, or on its headers when they are malformed or over the
// bound), no handler runs, and what the server holds of request messages
// meanwhile stays under the public limit for each, never the messages. A
// genuine token still gets the full limit.
TEST(ClientLimitsDirect, CredentialsThatDoNotVerifyAreRefusedBeforeTheMessageIsTaken) {
  DirectServer server;
  // Shared by every call: gRPC sends a slice without copying it.
  static const std::string huge(95u << 20, 'x');
  const grpc::Slice message(huge.data(), huge.size(), grpc::Slice::STATIC_SLICE);
  struct Kind {
    const char* name;
    std::vector<std::string> authorization;
    grpc::StatusCode want;
  };
  const Kind kinds[] = {
      {"made-up token", {"Bearer garbage"}, grpc::StatusCode::RESOURCE_EXHAUSTED},
      // A field value ending in a space is malformed in HTTP/2: the stream
      // is reset (PROTOCOL_ERROR) on its headers.
      {"empty token", {"Bearer "}, grpc::StatusCode::INTERNAL},
      // A header block over the server's bound ends the connection.
      {"64 KiB token", {"Bearer " + std::string(64 * 1024, 'a')}, grpc::StatusCode::UNAVAILABLE},
      {"two entries", {kGenuine, "Bearer garbage"}, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };

  std::atomic<bool> calling{true};
  std::atomic<size_t> most_held{0};
  std::jthread sampler([&] {
    while (calling) {
      most_held = std::max(most_held.load(), server.direct().pending_request_bytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Outcome {
    const Kind* kind = nullptr;
    grpc::Status status;
  };
  std::vector<Outcome> outcomes(24);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      callers.emplace_back([&, i] {
        const Kind& k = kinds[i % 4];
        outcomes[i].kind = &k;
        auto channel = server.Channel();
        outcomes[i].status = Call(*channel, message, k.authorization);
      });
    }
  }
  calling = false;
  sampler.join();
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.status.error_code(), o.kind->want) << o.kind->name << ": " << o.status.error_message();
  }
  EXPECT_EQ(server.served.load(), 0);
  std::printf("24 calls announcing 95 MiB with credentials that do not verify: at most %zu bytes of request messages "
              "held at once\n",
              most_held.load());
  EXPECT_LT(most_held.load(), size_t{24} * kDefaultPublicBodyBytes);

  // A genuine token: a message over the public limit is taken and answered.
  rpctest::EchoRequest big;
  big.set_text(std::string(1u << 20, 'g'));
  const std::string wire = big.SerializeAsString();
  auto channel = server.Channel();
  std::string answer;
  const grpc::Status st = Call(*channel, grpc::Slice(wire), {kGenuine}, &answer);
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  rpctest::EchoResponse resp;
  ASSERT_TRUE(resp.ParseFromString(answer));
  EXPECT_EQ(resp.text(), std::to_string(1u << 20));
}

}  // namespace
}  // namespace orvane::apiserver::client_limits_direct_test
