// The API server under clients that try to wear it out without a token: huge
// bodies on the sign-in routes over REST and gRPC (and on a route no REST
// caller passes, with a made-up token), and one peer holding
// thousands of silent, idle and trickling connections. The server process
// is real; its memory is read from /proc while the attack runs.
#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/protogen/v1alpha1/login/login.grpc.pb.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e::hostile_clients_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace lg = ::v1alpha1::login;

// The resident memory of a process in bytes (0 once it is gone).
size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Samples a process's resident memory every few milliseconds and keeps the peak.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid) : pid_(pid), thread_([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const size_t now = ResidentBytes(pid_);
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  size_t Stop() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<size_t> peak_{0};
  std::jthread thread_;
};

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`, so
// that one test is several clients; -1 when it fails.
int Connect(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is chosen at connect(), per destination: thousands of
  // reconnections would otherwise run out of ports bound up front.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What arrives until the server closes or `limit` passes.
std::string ReadFor(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One request with "Connection: close" from `from`; the whole reply, or what
// came of it within `limit`.
std::string Ask(int port, const char* from, const std::string& method, const std::string& target,
                const std::string& token = "", std::chrono::milliseconds limit = 1000ms) {
  int fd = Connect(port, from);
  if (fd < 0) return "";
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  request += "\r\n";
  std::string reply = SendAll(fd, request) ? ReadFor(fd, limit) : "";
  ::close(fd);
  return reply;
}

class HostileClientsE2E : public SystemFixture {
 protected:
  void SetUp() override {
    // Thousands of connections of our own, beside the server's.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    SystemFixture::SetUp();
  }
};

// A 45 MiB JSON array on the sign-in route, and six 95 MiB user names at
// once to the session-limit check over gRPC: each is refused before it is
// parsed (or sent on to the identity server), and the server's memory
// stays within a small bound of what it held before.
TEST_F(HostileClientsE2E, HugeBodiesWithoutATokenAreRefusedCheaply) {
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const pid_t pid = api_.pid();
  std::this_thread::sleep_for(1s);
  const size_t before = ResidentBytes(pid);
  PeakMemory peak(pid);

  // REST: [1,1,1,...] of 45 MiB.
  std::string array = "[";
  array.reserve(45u << 20);
  while (array.size() < (45u << 20)) array += "1,";
  array.back() = ']';
  int fd = Connect(apiPort(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  const std::string head = "POST /apis/orvane.io/v1alpha1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Authorization: Bearer made-up\r\nContent-Length: " +
                           std::to_string(array.size()) + "\r\n\r\n";
  std::jthread body([&] { SendAll(fd, head) && SendAll(fd, array); });
  const std::string reply = ReadFor(fd, 10s);
  ::shutdown(fd, SHUT_RDWR);
  body.join();
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 100);

  // gRPC: six callers on their own connections.
  const std::string name(95u << 20, 'n');
  std::vector<grpc::Status> statuses(6);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < statuses.size(); ++i) {
      callers.emplace_back([&, i] {
        grpc::ChannelArguments args;
        args.SetMaxSendMessageSize(200 << 20);
        args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own
        auto stub = lg::Login::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(apiPort()),
                                                                 grpc::InsecureChannelCredentials(), args));
        grpc::ClientContext c;
        c.set_deadline(std::chrono::system_clock::now() + 60s);
        lg::CheckSessionLimitRequest req;
        req.set_username(name);
        lg::CheckSessionLimitResponse resp;
        statuses[i] = stub->CheckSessionLimit(&c, req, &resp);
      });
    }
  }
  const size_t top = peak.Stop();
  for (const auto& s : statuses) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s.error_message();
  }
  // Six messages of 95 MiB arrive whole before gRPC hands them over; the
  // server refuses each on arrival and keeps none.
  const size_t grown = top > before ? top - before : 0;
  std::printf("resident memory: %zu MiB before, peak %zu MiB (+%zu MiB)\n", before >> 20, top >> 20, grown >> 20);
  EXPECT_LT(grown, size_t{800} << 20) << "peak " << (top >> 20) << " MiB from " << (before >> 20) << " MiB";
  EXPECT_EQ(Send("GET", "http://127.0.0.1:" + std::to_string(apiPort()) + "/healthz").status, 200);
}

// A 95 MiB body to the password route, which no REST caller passes, with a
// made-up token: refused with 413 once the small limit is passed, not read
// whole for a 403. The body is sent piece by piece until the answer comes.
TEST_F(HostileClientsE2E, ATokenBuysNoLargeBodyOnARouteNoCallerPasses) {
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const size_t total = 95u << 20;
  int fd = Connect(apiPort(), "127.0.0.3");
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /apis/orvane.io/v1alpha1/authenticate-with-password HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nAuthorization: Bearer made-up\r\nContent-Length: " +
      std::to_string(total) + "\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, head));
  const std::string piece(64 * 1024, ' ');
  std::string reply;
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sent < total && reply.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      reply = ReadFor(fd, 2s);
      break;
    }
    const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<size_t>(n);
    else if (errno != EAGAIN && errno != EWOULDBLOCK) reply = ReadFor(fd, 2s);
  }
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 200) << " after " << sent << " bytes";
  // What the socket buffers took on top of the 64 KiB the server read.
  std::printf("body bytes sent before the refusal: %zu\n", sent);
  EXPECT_LT(sent, size_t{16} << 20);
  EXPECT_EQ(Send("GET", "http://127.0.0.1:" + std::to_string(apiPort()) + "/healthz").status, 200);
}

// Sends `head`, then a body of `total` bytes piece by piece until the
// server answers (or closes, or `limit` passes): the reply and how many
// body bytes went out before it.
std::pair<std::string, size_t> StreamUntilAnswered(int fd, const std::string& head, size_t total,
                                                   std::chrono::seconds limit = 30s) {
  if (!SendAll(fd, head)) return {ReadFor(fd, 2s), 0};
  const std::string piece(64 * 1024, ' ');
  std::string reply;
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (sent < total && reply.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      reply = ReadFor(fd, 2s);
      break;
    }
    const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<size_t>(n);
    else if (errno != EAGAIN && errno != EWOULDBLOCK) reply = ReadFor(fd, 2s);
  }
  if (reply.empty()) reply = ReadFor(fd, 2s);
  return {reply, sent};
}

// 24 clients at once send 95 MiB bodies to three ordinary routes with
// credentials that do not verify: a made-up bearer token, an empty one, a
// 64 KiB one, or two Authorization fields (one of them genuine). Each is
// refused with 413 (431 for the field over 64 KiB) on its head, before the
// body is read, and the server's memory stays within 100 MB of what it
// held. A genuine token still gets the route's full limit.
TEST_F(HostileClientsE2E, CredentialsThatDoNotVerifyBuyNoLargeBody) {
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string genuine = AdminToken();
  ASSERT_FALSE(genuine.empty());
  const pid_t pid = api_.pid();
  const size_t before = ResidentBytes(pid);
  PeakMemory peak(pid);

  constexpr size_t kTotal = 95u << 20;
  const char* const routes[] = {"PUT /apis/orvane.io/v1alpha1/smtp-setting", "POST /apis/orvane.io/v1alpha1/users",
                                "POST /apis/orvane.io/v1alpha1/groups"};
  struct Credentials {
    const char* name;
    std::string fields;
    const char* status;
  };
  const Credentials kinds[] = {
      {"made-up token", "Authorization: Bearer garbage\r\n", "413"},
      {"empty token", "Authorization: Bearer \r\n", "413"},
      {"64 KiB token", "Authorization: Bearer " + std::string(64 * 1024, 'a') + "\r\n", "431"},
      {"two fields", "Authorization: Bearer " + genuine + "\r\nAuthorization: Bearer garbage\r\n", "413"},
  };
  struct Outcome {
    std::string what, reply, want;
    size_t sent = 0;
  };
  std::vector<Outcome> outcomes(24);
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      clients.emplace_back([&, i] {
        const std::string route = routes[i % 3];
        const Credentials& c = kinds[i % 4];
        Outcome& o = outcomes[i];
        o.what = route + " with " + c.name;
        o.want = c.status;
        int fd = Connect(apiPort(), "127.0.0.4");
        if (fd < 0) return;
        const std::string head = route + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + c.fields +
                                 "Content-Length: " + std::to_string(kTotal) + "\r\n\r\n";
        std::tie(o.reply, o.sent) = StreamUntilAnswered(fd, head, kTotal);
        ::close(fd);
      });
    }
  }
  const size_t top = peak.Stop();
  size_t most = 0;
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o.reply.starts_with("HTTP/1.1 " + o.want + " ")) << o.what << ": " << o.reply.substr(0, 120);
    most = std::max(most, o.sent);
  }
  const size_t grown = top > before ? top - before : 0;
  std::printf("24 bodies of 95 MiB: at most %zu bytes sent on one before its refusal; resident memory %zu MiB "
              "before, peak %zu MiB (+%zu MiB)\n",
              most, before >> 20, top >> 20, grown >> 20);
  // What the socket buffers take, on top of nothing the server read.
  EXPECT_LT(most, size_t{16} << 20);
  EXPECT_LT(grown, size_t{100} << 20) << "peak " << (top >> 20) << " MiB from " << (before >> 20) << " MiB";

  // A genuine token: a body over the public limit is read and passed on
  // (refused or served by the route itself, not for its size).
  const std::string body = R"({"host":")" + std::string(200 * 1024, 'h') + R"("})";
  Reply big = Send("PUT", Api("smtp-setting"), body, genuine);
  EXPECT_NE(big.status, 413) << big.body.substr(0, 200);
  EXPECT_NE(big.status, 0);
}

// The same credentials on direct gRPC calls of the three methods behind
// those routes: a message over the public limit is refused with
// ResourceExhausted for its size, as a call without credentials is (the
// limit is chosen from the call's headers, before its message is taken),
// not passed on for a refusal of its caller. A genuine token gets the full
// limit.
TEST_F(HostileClientsE2E, DirectCallsWithCredentialsThatDoNotVerifyGetThePublicLimit) {
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string genuine = AdminToken();
  ASSERT_FALSE(genuine.empty());
  const char* const methods[] = {"/v1alpha1.smtpsetting.SmtpSetting/SetSmtpServer",
                                 "/v1alpha1.user.Users/CreateUser", "/v1alpha1.group.Group/CreateGroup"};
  struct Credentials {
    const char* name;
    std::vector<std::string> authorization;
    // A header block over the server's bound may instead end the
    // connection it came on, before any of the message is taken.
    bool or_connection_closed = false;
    // A value with a trailing blank is a malformed field in HTTP/2: its
    // stream may be reset (PROTOCOL_ERROR) on its headers instead.
    bool or_stream_reset = false;
  };
  const Credentials kinds[] = {
      {"no token", {}},
      {"made-up token", {"Bearer garbage"}},
      {"empty token", {"Bearer "}, false, true},
      {"64 KiB token", {"Bearer " + std::string(64 * 1024, 'a')}, true},
      {"two entries", {"Bearer " + genuine, "Bearer garbage"}},
  };
  // Over the public limit (64 KiB); what it holds does not matter, as the
  // size is judged before the message is parsed.
  const std::string message(1u << 20, 'x');
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(8 << 20);
  grpc::GenericStub stub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials(), args));
  auto call = [&](const std::string& method, const std::vector<std::string>& authorization) {
    grpc::ClientContext c;
    for (const std::string& value : authorization) c.AddMetadata("authorization", value);
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    grpc::Slice slice(message);
    grpc::ByteBuffer in(&slice, 1), out;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&c, method, grpc::StubOptions(), &in, &out,
                   [&done](grpc::Status st) { done.set_value(std::move(st)); });
    return done.get_future().get();
  };
  for (const char* method : methods) {
    for (const Credentials& k : kinds) {
      const grpc::Status st = call(method, k.authorization);
      const bool refused = st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
                           (k.or_connection_closed && st.error_code() == grpc::StatusCode::UNAVAILABLE) ||
                           (k.or_stream_reset && st.error_code() == grpc::StatusCode::INTERNAL &&
                            st.error_message().find("RST_STREAM with error code 1") != std::string::npos);
      EXPECT_TRUE(refused) << method << " with " << k.name << ": " << st.error_code() << " " << st.error_message();
    }
    // A genuine token: the message is taken (and then fails to parse).
    const grpc::Status st = call(method, {"Bearer " + genuine});
    EXPECT_NE(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << method << ": " << st.error_message();
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << method << ": " << st.error_message();
  }
}

// One peer (127.0.0.2) keeps 1,100 connections of each kind open, opening
// new ones as the server closes them: silent, idle after a request, and
// trickling a chunked body. Another client (127.0.0.1) is answered within a
// second throughout, both the health check and a request with a token.
TEST_F(HostileClientsE2E, OnePeerWithThousandsOfConnectionsLocksNobodyOut) {
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  const int port = apiPort();
  const std::string authed = "/apis/orvane.io/v1alpha1/current-user";
  ASSERT_NE(Ask(port, "127.0.0.1", "GET", authed, admin, 5000ms).find("HTTP/1.1 200 "), std::string::npos);

  enum Kind { kSilent, kIdle, kTrickle };
  auto open = [&](Kind kind) {
    int fd = Connect(port, "127.0.0.2");
    if (fd < 0) return -1;
    if (kind == kIdle) {
      SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    } else if (kind == kTrickle) {
      SendAll(fd, "POST " + authed + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + admin +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n");
    }
    return fd;
  };
  std::atomic<bool> attacking{true};
  std::atomic<size_t> reopened{0};
  std::jthread attacker([&] {
    std::vector<pollfd> fds;
    std::vector<Kind> kinds;
    for (Kind kind : {kSilent, kIdle, kTrickle}) {
      for (int i = 0; i < 1100; ++i) {
        fds.push_back(pollfd{open(kind), POLLIN, 0});
        kinds.push_back(kind);
      }
    }
    auto last_trickle = std::chrono::steady_clock::now();
    while (attacking) {
      ::poll(fds.data(), fds.size(), 100);
      for (size_t i = 0; i < fds.size() && attacking; ++i) {
        if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
        // Closed (or a reply came): read it off; a closed one is opened anew.
        char buf[4096];
        ssize_t n = fds[i].fd >= 0 ? ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) : 0;
        if (n > 0) continue;
        if (fds[i].fd >= 0) ::close(fds[i].fd);
        fds[i].fd = open(kinds[i]);
        fds[i].revents = 0;
        ++reopened;
      }
      if (std::chrono::steady_clock::now() - last_trickle > 1s) {
        last_trickle = std::chrono::steady_clock::now();
        for (size_t i = 0; i < fds.size(); ++i) {
          if (kinds[i] == kTrickle && fds[i].fd >= 0) ::send(fds[i].fd, "1\r\nz\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
    for (auto& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  });
  std::this_thread::sleep_for(3s);  // the peer's connections are all open by now
  int answered = 0;
  constexpr int kRounds = 25;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string health = Ask(port, "127.0.0.1", "GET", "/healthz");
    const std::string me = Ask(port, "127.0.0.1", "GET", authed, admin);
    const auto took = std::chrono::steady_clock::now() - start;
    const bool ok = health.starts_with("HTTP/1.1 200 ") && me.starts_with("HTTP/1.1 200 ");
    EXPECT_TRUE(ok) << "round " << i << ": " << health.substr(0, 60) << " / " << me.substr(0, 60);
    EXPECT_LT(took, 2s) << "round " << i;
    answered += ok;
    std::this_thread::sleep_for(400ms);
  }
  attacking = false;
  attacker.join();
  std::printf("answered %d of %d while the peer reopened %zu connections\n", answered, kRounds, reopened.load());
  EXPECT_EQ(answered, kRounds);

  // gRPC calls started and reset at once, a hundred at a time on one
  // connection, leave the server answering.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = lg::Login::NewStub(channel);
  lg::CheckSessionLimitRequest req;
  req.set_username("nobody");
  for (int batch = 0; batch < 30; ++batch) {
    constexpr int kCalls = 100;
    std::vector<grpc::ClientContext> contexts(kCalls);
    std::vector<lg::CheckSessionLimitResponse> responses(kCalls);
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < kCalls; ++i) {
      stub->async()->CheckSessionLimit(&contexts[i], &req, &responses[i], [&](grpc::Status) {
        std::lock_guard lock(mu);
        ++done;
        cv.notify_all();
      });
      contexts[i].TryCancel();
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == kCalls; })) << "batch " << batch;
  }
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 5s);
  lg::CheckSessionLimitResponse resp;
  EXPECT_TRUE(stub->CheckSessionLimit(&c, req, &resp).ok());
  EXPECT_TRUE(Ask(port, "127.0.0.1", "GET", "/healthz").starts_with("HTTP/1.1 200 "));
}

}  // namespace
}  // namespace orvane::e2e::hostile_clients_e2e_test
