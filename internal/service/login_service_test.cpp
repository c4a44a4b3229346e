// When a password counts as right: only a grant that succeeds with both
// tokens; an empty password is never sent; the service hands the store's
// answer on and refuses every grant without a store.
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
  Result<domain::LoginTokens> answer = domain::LoginTokens{"id", "refresh"};
  std::vector<std::string> asked;
};

TEST(PasswordIsRight, OnlyAGrantWithBothTokensSaysSo) {
  struct Case {
    const char* name;
    Result<domain::LoginTokens> answer;
    std::string password;
    bool right;
    bool asked;
  } cases[] = {
      {"both tokens", domain::LoginTokens{"id", "refresh"}, "pw", true, true},
      {"no ID token", domain::LoginTokens{"", "refresh"}, "pw", false, true},
      {"no refresh token", domain::LoginTokens{"id", ""}, "pw", false, true},
      {"refused", Fail("401 Unauthorized"), "pw", false, true},
      {"empty password", domain::LoginTokens{"id", "refresh"}, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<ScriptedLogin>();
    store->answer = c.answer;
    auto login = NewLoginService(store);
    EXPECT_EQ(PasswordIsRight(login.get(), Context::Background(), "ann", c.password), c.right);
    EXPECT_EQ(store->asked, c.asked ? std::vector<std::string>{"ann:" + c.password} : std::vector<std::string>{});
  }
  EXPECT_FALSE(PasswordIsRight(nullptr, Context::Background(), "ann", "pw"));
  auto storeless = NewLoginService(nullptr);
  EXPECT_FALSE(storeless->OpenidConnectToken(Context::Background(), domain::GrantPassword{"ann", "pw"}));
  EXPECT_FALSE(PasswordIsRight(storeless.get(), Context::Background(), "ann", "pw"));
}

}  // namespace
}  // namespace orvane::service
