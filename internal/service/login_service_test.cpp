// When a password counts as right: only a grant that succeeds with both
// tokens; an empty password is never sent; every session a grant opened is
// ended again, whatever the answer; the service hands the store's answer on
// and refuses every grant without a store.
#include "internal/service/login_service.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::service {
namespace {

class ScriptedLogin : public domain::ILoginRepository {
 public:
  Result<domain::LoginTokens> OpenidConnectToken(const Context&, const domain::LoginGrant& grant) override {
    if (const auto* p = std::get_if<domain::GrantPassword>(&grant)) asked.push_back(p->Username + ":" + p->Password);
    return answer;
  }
  Result<void> EndSession(const Context&, const domain::LoginTokens& tokens) override {
    ended.push_back(tokens.RefreshToken + "/" + tokens.SessionState);
    return endAnswer;
  }
  Result<domain::LoginTokens> answer = domain::LoginTokens{"id", "refresh", "s1"};
  Result<void> endAnswer = Ok();
  std::vector<std::string> asked, ended;
};

TEST(PasswordIsRight, OnlyAGrantWithBothTokensSaysSo) {
  struct Case {
    const char* name;
    Result<domain::LoginTokens> answer;
    std::string password;
    bool right;
    bool asked;
    std::vector<std::string> ended;  // the sessions ended after the grant
    Result<void> endAnswer = Ok();
  } cases[] = {
      {"both tokens", domain::LoginTokens{"id", "refresh", "s1"}, "pw", true, true, {"refresh/s1"}},
      {"no ID token", domain::LoginTokens{"", "refresh", "s1"}, "pw", false, true, {"refresh/s1"}},
      {"no refresh token", domain::LoginTokens{"id", "", "s1"}, "pw", false, true, {"/s1"}},
      {"refused", Fail("401 Unauthorized"), "pw", false, true, {}},
      {"empty password", domain::LoginTokens{"id", "refresh", "s1"}, "", false, false, {}},
      // The password was right; a session that could not be ended is logged.
      {"the session stays", domain::LoginTokens{"id", "refresh", "s1"}, "pw", true, true, {"refresh/s1"},
       Fail("503 Service Unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<ScriptedLogin>();
    store->answer = c.answer;
    store->endAnswer = c.endAnswer;
    auto login = NewLoginService(store);
    EXPECT_EQ(PasswordIsRight(login.get(), Context::Background(), "ann", c.password), c.right);
    EXPECT_EQ(store->asked, c.asked ? std::vector<std::string>{"ann:" + c.password} : std::vector<std::string>{});
    EXPECT_EQ(store->ended, c.ended);
  }
  EXPECT_FALSE(PasswordIsRight(nullptr, Context::Background(), "ann", "pw"));
  auto storeless = NewLoginService(nullptr);
  EXPECT_FALSE(storeless->OpenidConnectToken(Context::Background(), domain::GrantPassword{"ann", "pw"}));
  EXPECT_FALSE(PasswordIsRight(storeless.get(), Context::Background(), "ann", "pw"));
}

}  // namespace
}  // namespace orvane::service
