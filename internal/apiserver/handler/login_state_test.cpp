// The login state: only states this key signed, once each, while fresh.
#include "internal/apiserver/handler/login_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace orvane::apiserver::handler {
namespace {

// The signer reads `now` through the captured `this`, so a test moves time by changing the field,
// with no waiting. Lifetime and key are fixed.
struct ClockedSigner {
  int64_t now = 1'700'000'000;
  LoginStateSigner signer{"a-test-key", 600, [this] { return now; }};
};

TEST(LoginState, AFreshStateIsTakenBackOnceOnly) {
  ClockedSigner s;
  const std::string state = s.signer.Issue();
  EXPECT_NE(state, s.signer.Issue()) << "every state is new";
  ASSERT_TRUE(s.signer.Redeem(state));
  auto again = s.signer.Redeem(state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "login state was already used");
}

TEST(LoginState, RefusesWhatThisKeyDidNotSignOrWhatIsNotFresh) {
  ClockedSigner s;
  const std::string good = s.signer.Issue();
  const size_t first = good.find('.'), last = good.rfind('.');
  std::string flipped_mac = good;
  // Swaps the last character for a different one whatever it was. The length stays the same, so
  // the refusal has to come from comparing the bytes.
  flipped_mac.back() = flipped_mac.back() == 'A' ? 'B' : 'A';
  // The issuing time moved back: the MAC no longer covers it.
  std::string moved_time = good.substr(0, first + 1) + std::to_string(s.now - 1) + good.substr(last);
  // This signer runs on the system clock, not the test's, but that does not matter: the MAC is
  // checked before the time is read.
  LoginStateSigner other("another-key");
  struct Case {
    const char* name;
    std::string state;
    const char* want;
  } cases[] = {
      {"missing", "", "login state is missing"},
      {"the fixed text of old consoles", "somestate", "login state is not valid"},
      {"another key's state", other.Issue(), "login state is not valid"},
      {"MAC changed", flipped_mac, "login state is not valid"},
      {"time changed", moved_time, "login state is not valid"},
      {"a part more", good + ".x", "login state is not valid"},
      {"empty nonce", good.substr(first), "login state is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.signer.Redeem(c.state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_TRUE(s.signer.Redeem(good)) << "refusals do not use the state up";

  const std::string old = s.signer.Issue();
  // 601 is the first second past the lifetime of 600; at exactly 600 the state would still pass.
  s.now += 601;
  auto expired = s.signer.Redeem(old);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "login state has expired");

  // After the clock goes back, issued - now is 120, more than the 60 seconds of leeway.
  const std::string future = s.signer.Issue();
  s.now -= 120;  // issued two minutes ahead of this clock
  EXPECT_EQ(s.signer.Redeem(future).error().text(), "login state has expired");
}

TEST(LoginState, ReplicasWithTheSameKeyAcceptEachOthersStates) {
  LoginStateSigner a("shared-key"), b("shared-key");
  EXPECT_TRUE(b.Redeem(a.Issue()));
  // Empty keys are replaced by random ones, so the two signers share nothing.
  LoginStateSigner random1(""), random2("");
  EXPECT_FALSE(random2.Redeem(random1.Issue())) << "a generated key is each process's own";
}

TEST(LoginState, OneStateRedeemedConcurrentlySucceedsOnce) {
  LoginStateSigner signer("k");
  const std::string state = signer.Issue();
  std::atomic<int> ok{0};
  // The threads spin on this until all have been started, which makes their Redeem calls overlap
  // as much as possible.
  std::atomic<bool> go{false};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 24; ++i) {
    tasks.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (signer.Redeem(state)) ++ok;
    });
  }
  go = true;
  // Destroying a jthread joins it, so every attempt has finished before the count is read.
  tasks.clear();
  EXPECT_EQ(ok.load(), 1);
}

TEST(LoginState, UsedStatesAreForgottenOnceTheyWouldHaveExpired) {
  ClockedSigner s;
  const std::string state = s.signer.Issue();
  ASSERT_TRUE(s.signer.Redeem(state));
  s.now += 601;
  // Forgetting it does not make it good again: it has expired.
  EXPECT_EQ(s.signer.Redeem(state).error().text(), "login state has expired");
  // The expired state above was refused before the clean-up step. This fresh one gets that far, so
  // it is the call that drops the old nonce.
  EXPECT_TRUE(s.signer.Redeem(s.signer.Issue()));
}

}  // namespace
}  // namespace orvane::apiserver::handler
