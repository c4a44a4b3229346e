// The multiplexer's relay of gRPC connections, with this test as the gRPC
// server on the far end of the pair and as the client.
#include "pkg/rpc/h2_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rpc/port_mux.h"
#include "test/support/raw_http2.h"

namespace orvane::rpc::h2_relay_test {
namespace {

namespace wire = testsupport::h2;
using namespace std::chrono_literals;

// From the loopback address `from`: each client address has its own count
// of resets.
int Dial(uint16_t port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Waits while the socket is full (gRPC's end of the pair is non-blocking).
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `want` bytes came, the peer ended, or `limit` passed.
std::string Read(int fd, size_t want, std::chrono::milliseconds limit = 5s, bool* ended = nullptr) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The address a socket has on its own side, as PeerAddress gives a peer's.
std::string LocalAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

bool EndsWithin(int fd, std::chrono::milliseconds limit) {
  bool ended = false;
  Read(fd, SIZE_MAX, limit, &ended);
  return ended;
}

// The multiplexer with the relay on, and what it hands to "gRPC".
class Relayed : public ::testing::Test {
 protected:
  void SetUp() override {
    PortMuxOptions options;
    options.grpc_bounds = H2StreamBounds{.max_concurrent_streams = 10, .max_resets_per_second = 20,
                                         .max_control_frames_per_second = 50};
    options.on_error = [this](std::string_view what) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(what);
    };
    mux_ = std::make_unique<PortMux>(options);
    ASSERT_TRUE(mux_->Listen("127.0.0.1", 0));
    mux_->OnGrpc([this](int fd) {
      std::lock_guard lock(mu_);
      handed_.push_back(fd);
      cv_.notify_all();
    });
    mux_->Start();
  }
  void TearDown() override {
    mux_.reset();
    for (int fd : handed_) ::close(fd);
  }

  // A client connected and past the preface, and the descriptor "gRPC" got.
  std::pair<int, int> Connect(const char* from = "127.0.0.1") {
    const int client = Dial(mux_->port(), from);
    EXPECT_TRUE(SendAll(client, h2::kClientPreface));
    std::unique_lock lock(mu_);
    const size_t before = taken_;
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return handed_.size() > before; }));
    taken_ = handed_.size();
    return {client, handed_.empty() ? -1 : handed_.back()};
  }

  // The multiplexer reports a closing right after it writes the GOAWAY.
  bool Reported(std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    do {
      {
        std::lock_guard lock(mu_);
        for (const auto& r : reports_) {
          if (r.find(what) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  bool RelaysEndWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (mux_->relayed() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return mux_->relayed() == 0;
  }

  std::unique_ptr<PortMux> mux_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> handed_;
  size_t taken_ = 0;
  std::vector<std::string> reports_;
};

// Both directions carry every byte in order, large frames too; gRPC's end
// knows the client's address; an end on either side reaches the other.
TEST_F(Relayed, CarriesBothWaysAndTellsTheClientAddress) {
  auto [client, server] = Connect();
  ASSERT_GE(server, 0);
  EXPECT_EQ(Read(server, h2::kClientPreface.size()), h2::kClientPreface);
  EXPECT_EQ(RelayedPeerAddress(server), LocalAddress(client)) << "the client's own address";
  EXPECT_EQ(RelayedPeerAddress(client), "") << "not a relayed descriptor";

  std::string up = wire::Frame(wire::kSettings, 0, 0, "") + wire::CallHeaders(1, "/a.B/C");
  for (int i = 0; i < 40; ++i) up += wire::Frame(wire::kData, 0, 1, std::string(16384, static_cast<char>('a' + i % 26)));
  std::string down;
  for (int i = 0; i < 40; ++i) down += wire::Frame(wire::kData, 0, 1, std::string(16384, static_cast<char>('A' + i % 26)));
  std::jthread writer([&, server = server] { SendAll(server, down); });
  ASSERT_TRUE(SendAll(client, up));
  EXPECT_EQ(Read(server, up.size()), up);
  EXPECT_EQ(Read(client, down.size()), down);
  writer.join();

  // The client's end of writing reaches gRPC, gRPC's close the client.
  ::shutdown(client, SHUT_WR);
  EXPECT_TRUE(EndsWithin(server, 2s));
  ::shutdown(server, SHUT_RDWR);
  EXPECT_TRUE(EndsWithin(client, 2s));
  EXPECT_TRUE(RelaysEndWithin(3s));
  EXPECT_EQ(RelayedPeerAddress(server), "") << "forgotten with its relay";
  ::close(client);
}

// Each abuse past its bound: gRPC never sees the frame that passed it and
// its end is closed; the client gets GOAWAY(ENHANCE_YOUR_CALM) naming the
// last stream it opened and the reason, and then the end.
TEST_F(Relayed, AClientPastABoundGetsGoAwayAndGrpcNeverSeesTheRest) {
  auto streams = [](uint32_t n, bool reset, bool data) {
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t id = 1 + 2 * i;
      out += wire::CallHeaders(id, "/a.B/C");
      if (data) out += wire::CallData(id, "m", false);
      if (reset) out += wire::RstStream(id, wire::kCancel);
    }
    return out;
  };
  std::string window_updates;
  for (int i = 0; i < 51; ++i) window_updates += wire::WindowUpdate(i % 2, 1);
  struct Case {
    const char* name;
    std::string allowed;  // what gRPC gets
    std::string beyond;   // what passes the bound, sent with it
    uint32_t last_stream;
    const char* reason;
  } cases[] = {
      {"reset before DATA", streams(20, true, false), wire::CallHeaders(41, "/a.B/C") + wire::RstStream(41, wire::kCancel),
       41, "too many reset streams"},
      {"reset after the first DATA", streams(20, true, true),
       wire::CallHeaders(41, "/a.B/C") + wire::CallData(41, "m", false) + wire::RstStream(41, wire::kCancel), 41,
       "too many reset streams"},
      {"streams beyond the limit, unrefused", streams(110, false, false), wire::CallHeaders(221, "/a.B/C"), 221,
       "too many streams open"},
      {"WINDOW_UPDATE flood", window_updates.substr(0, 50 * 13), window_updates.substr(50 * 13), 0,
       "too many control frames"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "127.0.0." + std::to_string(10 + n++);
    auto [client, server] = Connect(from.c_str());
    ASSERT_GE(server, 0);
    ASSERT_EQ(Read(server, h2::kClientPreface.size()), h2::kClientPreface);
    ASSERT_TRUE(SendAll(client, c.allowed));
    ASSERT_EQ(Read(server, c.allowed.size()), c.allowed);
    ASSERT_TRUE(SendAll(client, c.beyond));
    EXPECT_TRUE(EndsWithin(server, 2s)) << "gRPC's end closed, the frames past the bound unread";

    std::string want_goaway;
    std::string debug = std::string(8, '\0') + c.reason;
    for (int shift : {24, 16, 8, 0}) debug[3 - shift / 8] = static_cast<char>((c.last_stream >> shift) & 0xff);
    debug[7] = 11;
    want_goaway = wire::Frame(wire::kGoAway, 0, 0, debug);
    bool ended = false;
    EXPECT_EQ(Read(client, want_goaway.size() + 1, 3s, &ended), want_goaway);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(Reported(c.reason));
    ::close(client);
  }
  EXPECT_TRUE(RelaysEndWithin(3s));
}

// A client address's connections share the bound of resets: the one whose
// reset passes it is closed, another address's connection goes on.
TEST_F(Relayed, TheConnectionsOfOneAddressShareTheBoundOfResets) {
  auto [first, first_server] = Connect("127.0.0.20");
  auto [second, second_server] = Connect("127.0.0.20");
  auto [other, other_server] = Connect("127.0.0.21");
  auto resets = [](uint32_t first_id, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += wire::CallHeaders(first_id + 2 * i, "/a.B/C") + wire::RstStream(first_id + 2 * i, wire::kCancel);
    return out;
  };
  for (int fd : {first_server, second_server, other_server}) ASSERT_EQ(Read(fd, h2::kClientPreface.size()), h2::kClientPreface);
  const std::string fifteen = resets(1, 15);
  ASSERT_TRUE(SendAll(first, fifteen));
  EXPECT_EQ(Read(first_server, fifteen.size()), fifteen);
  ASSERT_TRUE(SendAll(other, fifteen));
  EXPECT_EQ(Read(other_server, fifteen.size()), fifteen);
  ASSERT_TRUE(SendAll(second, fifteen));  // the address's 16th to 30th
  EXPECT_TRUE(EndsWithin(second_server, 2s));
  bool ended = false;
  EXPECT_NE(Read(second, SIZE_MAX, 3s, &ended).find("too many reset streams"), std::string::npos);
  EXPECT_TRUE(ended);
  const std::string more = resets(31, 2);
  ASSERT_TRUE(SendAll(other, more));
  EXPECT_EQ(Read(other_server, more.size()), more) << "another address";
  for (int fd : {first, second, other}) ::close(fd);
}

// The GOAWAY follows a whole frame: a frame gRPC had begun to write when
// the bound was passed is passed on to its end first.
TEST_F(Relayed, TheGoAwayWaitsForTheFrameUnderWay) {
  auto [client, server] = Connect();
  ASSERT_GE(server, 0);
  ASSERT_EQ(Read(server, h2::kClientPreface.size()), h2::kClientPreface);
  const std::string frame = wire::Frame(wire::kHeaders, wire::kEndHeaders, 1, std::string(100, 'h'));
  ASSERT_TRUE(SendAll(server, frame.substr(0, 30)));
  ASSERT_EQ(Read(client, 30), frame.substr(0, 30));
  std::string flood;
  for (uint32_t id = 1; id < 100; id += 2) flood += wire::CallHeaders(id, "/a.B/C") + wire::RstStream(id, wire::kCancel);
  ASSERT_TRUE(SendAll(client, flood));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(SendAll(server, frame.substr(30) + "more that is never passed on"));
  bool ended = false;
  const std::string got = Read(client, SIZE_MAX, 3s, &ended);
  EXPECT_TRUE(ended);
  ASSERT_GE(got.size(), frame.size() - 30 + h2::kFrameHeaderSize);
  EXPECT_EQ(got.substr(0, frame.size() - 30), frame.substr(30));
  EXPECT_EQ(static_cast<uint8_t>(got[frame.size() - 30 + 3]), h2::kGoAway);
  EXPECT_EQ(got.find("more"), std::string::npos);
  ::close(client);
}

// Close() stops taking connections but leaves relayed ones to end as their
// sides end them (a server's graceful stop answers through them); the
// multiplexer's end ends them.
TEST_F(Relayed, RelaysOutliveCloseAndEndWithTheMultiplexer) {
  auto [client, server] = Connect();
  ASSERT_GE(server, 0);
  ASSERT_EQ(Read(server, h2::kClientPreface.size()), h2::kClientPreface);
  mux_->Close();
  const std::string frame = wire::Frame(wire::kGoAway, 0, 0, std::string(8, '\0'));
  ASSERT_TRUE(SendAll(server, frame));
  EXPECT_EQ(Read(client, frame.size()), frame);
  ASSERT_TRUE(SendAll(client, wire::WindowUpdate(0, 1)));
  EXPECT_EQ(Read(server, 13), wire::WindowUpdate(0, 1));
  EXPECT_EQ(mux_->relayed(), 1u);
  mux_.reset();
  EXPECT_TRUE(EndsWithin(client, 2s));
  EXPECT_TRUE(EndsWithin(server, 2s));
  ::close(client);
}

}  // namespace
}  // namespace orvane::rpc::h2_relay_test
