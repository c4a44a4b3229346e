// Stored verification codes: salted, never in clear, and nothing but the
// exact code matches.
#include "internal/infra/sms/code_hash.h"

#include <gtest/gtest.h>

namespace orvane::sms {
namespace code_hash_test {
namespace {

TEST(CodeHash, OnlyTheExactCodeMatchesAndTheCodeIsNotInTheText) {
  const std::string stored = HashVerificationCode("493817");
  EXPECT_EQ(stored.find("493817"), std::string::npos);
  EXPECT_EQ(stored.size(), std::string("sha256$").size() + 32 + 1 + 64);
  EXPECT_TRUE(VerificationCodeMatches(stored, "493817"));
  for (const char* wrong : {"", "49381", "4938170", "493818", " 493817", "093817"}) {
    EXPECT_FALSE(VerificationCodeMatches(stored, wrong)) << wrong;
  }
  // A fresh salt each time: the same code never gives the same text twice.
  EXPECT_NE(HashVerificationCode("493817"), stored);
}

TEST(CodeHash, StoredTextsOfAnotherFormNeverMatch) {
  const std::string good = HashVerificationCode("111111");
  for (std::string stored : {std::string("111111"), std::string(""), std::string("sha256$"),
                             "sha256$" + good.substr(7, 31) + "$" + good.substr(40),  // short salt
                             good.substr(0, good.size() - 1),                           // short digest
                             "md5$" + good.substr(7)}) {
    EXPECT_FALSE(VerificationCodeMatches(stored, "111111")) << stored;
  }
}

TEST(Redact, ReplacesEveryOccurrence) {
  struct {
    const char* text;
    const char* secret;
    const char* want;
  } cases[] = {
      {R"(vars: {"code":"123456"})", "123456", R"(vars: {"code":"******"})"},
      {"123456 and 123456", "123456", "****** and ******"},
      {"no secret here", "123456", "no secret here"},
      {"kept", "", "kept"},
      {"111111111111", "111111", "************"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.text, c.secret), c.want) << c.text;
}

}  // namespace
}  // namespace code_hash_test
}  // namespace orvane::sms
