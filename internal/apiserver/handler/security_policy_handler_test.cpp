// The security-policy handler's start-up step: the session-limit row is made
// before anything serves, and a store that cannot make it ends the process.
#include "internal/apiserver/handler/security_policy_handler.h"

#include <gtest/gtest.h>

#include <atomic>

namespace orvane::apiserver::handler {
namespace {

// Answers every operation with `failure` (none when empty) and counts the
// row creations.
class StartupPolicies : public domain::ISecurityPolicyService {
 public:
  // An empty text means success; anything else becomes the error text of InsureSessionLimit.
  explicit StartupPolicies(std::string failure) : failure_(std::move(failure)) {}
  std::atomic<int> insured{0};

  // The count goes up before the answer is chosen, so a failed attempt is counted as well.
  Result<void> InsureSessionLimit(const Context&) override {
    ++insured;
    return answer();
  }
  // From here on the operations ignore failure_ and return a fixed error: start-up is expected to
  // need the row creation only.
  Result<domain::AccountLockoutPolicy> GetAccountLockoutPolicy(const Context&) override { return Fail("unused"); }
  Result<bool> GetLogoutPolicy(const Context&) override { return Fail("unused"); }
  Result<std::vector<domain::PasswordPolicy>> GetPasswordPolicy(const Context&) override { return Fail("unused"); }
  Result<domain::SessionLimit> GetSessionLimit(const Context&) override { return Fail("unused"); }
  Result<int64_t> GetSessionTimeoutPolicy(const Context&) override { return Fail("unused"); }
  Result<void> SetAccountLockoutPolicy(const Context&, const domain::AccountLockoutPolicy&) override {
    return Fail("unused");
  }
  Result<void> SetLogoutPolicy(const Context&, bool) override { return Fail("unused"); }
  Result<void> SetPasswordPolicy(const Context&, const std::vector<domain::PasswordPolicy>&) override {
    return Fail("unused");
  }
  Result<void> SetSessionTimeoutPolicy(const Context&, int64_t) override { return Fail("unused"); }
  Result<void> SetSystemSessionLimit(const Context&, int64_t, bool) override { return Fail("unused"); }
  Result<void> SetTimeSessionLimit(const Context&, const types::Time&, const types::Time&, bool) override {
    return Fail("unused");
  }
  Result<void> SetUserSessionLimit(const Context&, int64_t, bool) override { return Fail("unused"); }

 private:
  Result<void> answer() const {
    if (failure_.empty()) return Ok();
    return Fail(failure_);
  }
  std::string failure_;
};

TEST(SecurityPolicyHandlerStartup, MakesTheSessionLimitRowOnceBeforeServing) {
  auto policies = std::make_shared<StartupPolicies>("");
  // The second dependency is null in both tests, so construction has to get by without using it.
  auto handler = NewSecurityPolicyHandler(policies, nullptr);
  ASSERT_NE(handler, nullptr);
  // No request has been made yet, so the one creation counted must have happened inside
  // NewSecurityPolicyHandler.
  EXPECT_EQ(policies->insured.load(), 1);
}

TEST(SecurityPolicyHandlerStartupDeathTest, AStoreThatCannotMakeTheRowEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the dying statement instead of only
  // forking, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, and the pattern is matched against what that child
  // writes to stderr. The two spaces after "insure" are part of the expected message, and the
  // store's own error must follow it.
  EXPECT_DEATH(NewSecurityPolicyHandler(std::make_shared<StartupPolicies>("connection refused"), nullptr),
               "insure  session limit failed.*connection refused");
}

}  // namespace
}  // namespace orvane::apiserver::handler
