// Leader election between real manager processes.
#include <gtest/gtest.h>

#include <signal.h>

#include "test/kube_client/fixture.h"

namespace orvane::testing::leader_election_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLease = 3000ms;
constexpr auto kRetry = 500ms;

class Manager {
 public:
  bool Start(const std::string& server, const std::string& id) {
    id_ = id;
    return proc_.Start(BinDir() + "/kube-leader-test-manager",
                       {"--server", server, "--identity", id, "--lease-ms", "3000", "--renew-ms", "2000",
                        "--retry-ms", "500"});
  }
  // Waits for a line starting with `prefix`; lines read meanwhile are kept.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = proc_.ReadLine(50ms);
      if (line.empty()) continue;
      lines_.push_back(line);
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Reads what arrives within `d`.
  void Drain(std::chrono::milliseconds d) { WaitFor("\x01never", d); }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  void Signal(int sig) { proc_.Stop(sig); }

 private:
  ChildProcess proc_;
  std::string id_;
  std::vector<std::string> lines_;
};

class LeaderElectionTest : public StandInTest {
 protected:
  std::string ReconciledBy(const std::string& name) {
    auto w = Widgets().Get(ctx_, name);
    if (!w || !w->contains("status")) return {};
    return (*w)["status"].value("reconciledBy", "");
  }
};

TEST_F(LeaderElectionTest, OneLeaderReconcilesAndAKilledLeaderIsReplacedWithinTheLease) {
  Manager a, b;
  ASSERT_TRUE(a.Start(standin_.url(), "a"));
  ASSERT_TRUE(a.WaitFor("leading a", 10s));
  ASSERT_TRUE(b.Start(standin_.url(), "b"));
  ASSERT_TRUE(Widgets().Create(ctx_, Widget("w1", 1)));
  EXPECT_TRUE(Eventually([&] { return ReconciledBy("w1") == "a"; }));
  b.Drain(1500ms);
  EXPECT_EQ(b.Count("leading"), 0);
  EXPECT_EQ(b.Count("reconciled"), 0);  // the waiting manager reconciles nothing

  a.Signal(SIGKILL);  // no release: b must wait for the lease to run out
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.WaitFor("leading b", 10s));
  auto handover = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(handover, kLease + 2 * kRetry + 1s);
  EXPECT_GT(handover, kLease - 2 * kRetry);
  ASSERT_TRUE(Widgets().Create(ctx_, Widget("w2", 1)));
  EXPECT_TRUE(Eventually([&] { return ReconciledBy("w2") == "b"; }));
  b.Signal(SIGTERM);
}

TEST_F(LeaderElectionTest, AStoppedLeaderReleasesTheLease) {
  Manager a, b;
  ASSERT_TRUE(a.Start(standin_.url(), "a"));
  ASSERT_TRUE(a.WaitFor("leading a", 10s));
  ASSERT_TRUE(b.Start(standin_.url(), "b"));
  b.Drain(1000ms);
  a.Signal(SIGTERM);
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.WaitFor("leading b", 10s));
  // The released lease is taken at b's next retry, well before it would expire.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, kLease - kRetry);
  b.Signal(SIGTERM);
}

}  // namespace
}  // namespace orvane::testing::leader_election_test
