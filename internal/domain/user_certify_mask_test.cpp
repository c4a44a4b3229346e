// The masks under which real names and identity-card numbers are shown.
#include <gtest/gtest.h>

#include "internal/domain/user_certify_service.h"

namespace orvane::domain {
namespace {

// Stars count code points, not bytes: the four-byte emoji in "a😀" gives one star, and a lone "李"
// keeps all three bytes.
TEST(CertifyMaskTest, NamesKeepTheirFirstCodePoint) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"李", "李"},
      {"A", "A"},
      {"张三丰", "张**"},
      {"Anna", "A***"},
      {"Ωμέγα", "Ω****"},
      {"😀ab", "😀**"},
      {"a😀", "a*"},
  };
  // A mismatch doesn't stop the loop; the streamed input tells which row failed.
  for (const auto& tc : cases) EXPECT_EQ(MaskName(tc.in), tc.want) << tc.in;
}

// The rows of 9 and 10 bytes pin the threshold: nine come back whole, ten give 10 - 7 = 3 stars.
TEST(CertifyMaskTest, NumbersKeepThreeBytesInFrontAndFourAtTheEnd) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"123456789", "123456789"},
      {"1234567890", "123***7890"},
      {"110101199003071234", "110***********1234"},
      {"11010119900307123X", "110***********123X"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskIDCard(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace orvane::domain
