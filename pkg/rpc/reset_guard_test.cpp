#include "pkg/rpc/reset_guard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace orvane::rpc::reset_guard_test {
namespace {

using namespace std::chrono_literals;

TEST(ResetGuard, DescriptorOfPeerNames) {
  struct {
    const char* peer;
    int want;
  } cases[] = {
      {"fd:12", 12}, {"fd:0", 0}, {"fd:", -1}, {"fd:-3", -1}, {"fd:12x", -1}, {"ipv4:127.0.0.1:5000", -1}, {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ResetGuard::DescriptorOf(c.peer), c.want) << c.peer;
}

// A connection as a socket pair: the guard holds one end, the test reads
// what the "client" end receives.
struct Pair {
  int server = -1, client = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  ~Pair() {
    ::close(server);
    ::close(client);
  }
  std::string peer() const { return "fd:" + std::to_string(server); }
  // What the client end has received, and whether the server end is shut.
  std::string Received(bool* ended) {
    std::string out;
    char buf[256];
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      *ended = n == 0;
      return out;
    }
  }
};

// Within a second up to the bound pass; the one beyond closes the
// connection with GOAWAY(ENHANCE_YOUR_CALM); a new second starts afresh;
// untracked connections, other peers and a bound of 0 are left alone.
TEST(ResetGuard, ClosesAConnectionPastItsBoundWithinASecond) {
  std::vector<std::string> heard;
  ResetGuard guard(3, [&](std::string_view peer) { heard.emplace_back(peer); });
  Pair a, b, untracked;
  guard.Track(a.server);
  guard.Track(b.server);
  const auto t0 = ResetGuard::Clock::now();
  bool ended = false;

  // b: three per second for three seconds, never beyond.
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < 3; ++i) guard.Reset(b.peer(), t0 + std::chrono::seconds(s) + i * 100ms);
  }
  EXPECT_EQ(b.Received(&ended), "");
  EXPECT_FALSE(ended);

  for (int i = 0; i < 3; ++i) guard.Reset(a.peer(), t0 + i * 10ms);
  EXPECT_EQ(a.Received(&ended), "");
  EXPECT_FALSE(ended);
  guard.Reset(a.peer(), t0 + 40ms);
  const std::string got = a.Received(&ended);
  ASSERT_EQ(got.size(), 9u + 8u + 22u);
  EXPECT_EQ(got[3], '\x07');                                 // GOAWAY
  EXPECT_EQ(got.substr(5, 4), std::string(4, '\0'));        // on stream 0
  EXPECT_EQ(got.substr(13, 4), std::string("\0\0\0\x0b", 4));  // ENHANCE_YOUR_CALM
  EXPECT_EQ(got.substr(17), "too many reset streams");
  EXPECT_TRUE(ended);
  guard.Reset(a.peer(), t0 + 50ms);  // once is enough
  EXPECT_EQ(guard.closed(), 1u);
  EXPECT_EQ(heard, std::vector<std::string>{a.peer()});

  for (int i = 0; i < 10; ++i) guard.Reset(untracked.peer(), t0);
  for (int i = 0; i < 10; ++i) guard.Reset("ipv4:127.0.0.1:1", t0);
  EXPECT_EQ(untracked.Received(&ended), "");
  EXPECT_FALSE(ended);

  ResetGuard off(0);
  Pair c;
  off.Track(c.server);
  for (int i = 0; i < 100; ++i) off.Reset(c.peer(), t0);
  EXPECT_EQ(c.Received(&ended), "");
  EXPECT_FALSE(ended);
}

// A descriptor closed and taken by a new connection is not the connection
// the counts were for: nothing is closed until the new one is tracked.
TEST(ResetGuard, ADescriptorReusedByAnotherSocketIsNotClosed) {
  ResetGuard guard(1);
  auto old_pair = std::make_unique<Pair>();
  const int number = old_pair->server;
  guard.Track(number);
  guard.Reset(old_pair->peer());
  old_pair.reset();
  Pair fresh;  // likely on the same numbers; made sure of below
  if (fresh.server != number) {
    ASSERT_EQ(::dup2(fresh.server, number), number);
  }
  guard.Reset("fd:" + std::to_string(number));
  bool ended = false;
  EXPECT_EQ(fresh.Received(&ended), "");
  EXPECT_FALSE(ended);
  if (fresh.server != number) ::close(number);
}

}  // namespace
}  // namespace orvane::rpc::reset_guard_test
