// Leader election between real manager processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

#include "pkg/controller/leader_election.h"
#include "pkg/kube/scheme.h"
#include "test/kube_client/fixture.h"

namespace orvane::testing::leader_election_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLease = 3000ms;
constexpr auto kRetry = 500ms;

// A lease of half the usual times, for the tests that lose it on purpose.
struct LeaseTimes {
  int lease_ms = 3000, renew_ms = 2000, retry_ms = 500;
};
constexpr LeaseTimes kShortLease{1500, 1000, 250};

class Manager {
 public:
  bool Start(const std::string& server, const std::string& id, LeaseTimes t = {}) {
    id_ = id;
    return proc_.Start(BinDir() + "/kube-leader-test-manager",
                       {"--server", server, "--identity", id, "--lease-ms", std::to_string(t.lease_ms),
                        "--renew-ms", std::to_string(t.renew_ms), "--retry-ms", std::to_string(t.retry_ms)});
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
  // Sends `sig` without waiting for an exit (SIGSTOP, SIGCONT).
  void Send(int sig) { ::kill(proc_.pid(), sig); }
  bool Running() const { return proc_.Running(); }

 private:
  ChildProcess proc_;
  std::string id_;
  std::vector<std::string> lines_;
};

class LeaderElectionTest : public StandInTest {
 protected:
  // The stand-in keeps its objects in a file, so that it can be stopped and
  // started again with them.
  std::vector<std::string> Flags() const override { return {"--state", dir_.path() + "/state.json"}; }
  // Stops the stand-in for `away`, then starts it again on its port.
  void RestartStandIn(std::chrono::milliseconds away) {
    const uint16_t port = standin_.port();
    standin_.Stop();
    std::this_thread::sleep_for(away);
    ASSERT_TRUE(standin_.Start({"--kinds", kinds_, "--namespace", "team", "--namespace", "other", "--namespace", "ns",
                                "--state", dir_.path() + "/state.json"},
                               port));
  }
  kube::ResourceClient Leases() const {
    auto rest = kube::RESTClientFor(cfg_, {"coordination.k8s.io", "v1"});
    EXPECT_TRUE(rest);
    return {*rest, kube::LeaseResource(), "kube-system"};
  }
  std::string Holder() {
    auto lease = Leases().Get(ctx_, "test-manager");
    return lease ? (*lease)["spec"].value("holderIdentity", "") : "";
  }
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

// However the lease is lost, the manager stops its controllers, stays up and
// campaigns again: it leads again once the lease is free, and reconciles.
TEST_F(LeaderElectionTest, ALostLeaseEndsTheTermAndTheManagerLeadsAgain) {
  struct Case {
    std::string name;
    std::function<void(Manager&)> lose;
  };
  const std::vector<Case> cases = {
      {"taken over by hand",
       [this](Manager&) {
         auto lease = Leases().Get(ctx_, "test-manager");
         ASSERT_TRUE(lease);
         (*lease)["spec"]["holderIdentity"] = "intruder";
         (*lease)["spec"]["renewTime"] = controller::FormatMicroTime(std::chrono::system_clock::now());
         ASSERT_TRUE(Leases().Update(ctx_, *lease));
       }},
      {"taken by hand with a renew time a day ahead",
       [this](Manager&) {
         // Expiry is judged by the candidate's own clock, from when it saw
         // the record change: a time stamp from the future holds no longer.
         auto lease = Leases().Get(ctx_, "test-manager");
         ASSERT_TRUE(lease);
         (*lease)["spec"]["holderIdentity"] = "from-the-future";
         (*lease)["spec"]["renewTime"] =
             controller::FormatMicroTime(std::chrono::system_clock::now() + std::chrono::hours(24));
         ASSERT_TRUE(Leases().Update(ctx_, *lease));
       }},
      {"the API away beyond the lease",
       [this](Manager&) { RestartStandIn(2500ms); }},
      {"the process stalled beyond the lease",
       [](Manager& m) {
         m.Send(SIGSTOP);
         std::this_thread::sleep_for(2500ms);
         m.Send(SIGCONT);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager a;
    ASSERT_TRUE(a.Start(standin_.url(), "a", kShortLease));
    ASSERT_TRUE(a.WaitFor("leading a", 10s));
    c.lose(a);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(a.WaitFor("standing down a", 10s));
    EXPECT_TRUE(a.WaitFor("leading a", 15s));
    EXPECT_TRUE(a.Running());
    EXPECT_EQ(Holder(), "a");
    const std::string name = "after-" + std::to_string(n++);
    ASSERT_TRUE(Widgets().Create(ctx_, Widget(name, 1)));
    EXPECT_TRUE(Eventually([&] { return ReconciledBy(name) == "a"; }));
    a.Signal(SIGTERM);
  }
}

// Two replicas never lead at once: a leader stalled past its lease steps
// down when it runs again, the other keeps the lease; a lease deleted by
// hand is made again by its leader, and the other does not take it.
TEST_F(LeaderElectionTest, TheStandbyNeverLeadsBesideALeader) {
  Manager a, b;
  ASSERT_TRUE(a.Start(standin_.url(), "a", kShortLease));
  ASSERT_TRUE(a.WaitFor("leading a", 10s));
  ASSERT_TRUE(b.Start(standin_.url(), "b", kShortLease));
  b.Drain(500ms);

  ASSERT_TRUE(Leases().Delete(ctx_, "test-manager"));
  b.Drain(3000ms);  // twice the lease
  a.Drain(100ms);
  EXPECT_EQ(b.Count("leading"), 0);
  EXPECT_EQ(a.Count("standing down"), 0);
  EXPECT_EQ(Holder(), "a");

  a.Send(SIGSTOP);
  ASSERT_TRUE(b.WaitFor("leading b", 10s));
  a.Send(SIGCONT);
  EXPECT_TRUE(a.WaitFor("standing down a", 10s));
  a.Drain(2000ms);
  EXPECT_EQ(a.Count("leading a"), 1);  // the first term only
  EXPECT_EQ(Holder(), "b");
  ASSERT_TRUE(Widgets().Create(ctx_, Widget("w-b", 1)));
  EXPECT_TRUE(Eventually([&] { return ReconciledBy("w-b") == "b"; }));
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
}

}  // namespace
}  // namespace orvane::testing::leader_election_test
