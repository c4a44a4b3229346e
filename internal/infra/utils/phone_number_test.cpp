/*
 * Pins down the canonical phone number form: many spellings of one number must give one text, and
 * input that is not exactly one number must give nullopt. The first tests pass country code and
 * national number separately, the last passes them as a single text and also checks the test for
 * canonical form.
 */
#include "internal/infra/utils/phone_number.h"

#include <gtest/gtest.h>

namespace orvane::utils {
namespace phone_number_test {
namespace {

TEST(CanonicalPhoneNumber, EverySpellingOfOneNumberGivesOneText) {
  const std::pair<const char*, const char*> spellings[] = {
      {"86", "13800000001"},    {"+86", "13800000001"},     {"086", "13800000001"},   {"+086", "13800000001"},
      {"0086", "13800000001"},  {" 86 ", "13800000001 "},    {"86", " 13800000001"},   {"86", "138-0000-0001"},
      {"86", "138 0000 0001"},  {"86", "138.0000.0001"},    {"+86", "138-0000 0001"},
  };
  for (const auto& [cc, national] : spellings) {
    EXPECT_EQ(CanonicalPhoneNumber(cc, national), "+8613800000001") << cc << " / " << national;
  }
  EXPECT_EQ(CanonicalPhoneNumber("1", "2025550123"), "+12025550123");
  // Three digits is the longest country code accepted.
  EXPECT_EQ(CanonicalPhoneNumber("+358", "401234567"), "+358401234567");
}

TEST(CanonicalPhoneNumber, AnythingButOneNumberIsRefused) {
  // Some rows sit on a limit. "13800000001 13800000002 1" has only single blanks, so it falls to
  // the digit count: 2 + 23 is over 15. "123" is one digit short of a national number, "1234" one
  // digit too long for a country code, and "0" is empty once its zeros are dropped.
  const std::pair<const char*, const char*> refused[] = {
      {"86", "13800000001,13800000002"}, {"86", "13800000001;13800000002"}, {"86", "13800000001 13800000002 1"},
      {"86", "+8613800000001"},          {"86", "1380000000a"},             {"86", ""},
      {"86", "-13800000001"},            {"86", "13800000001-"},            {"86", "138--00000001"},
      {"86", "138\t00000001"},           {"86", "13800000001\n"},           {"86", "13800000001\r"},
      {"86", "１３８００００００００１"},  {"", "13800000001"},              {"+", "13800000001"},
      {"++86", "13800000001"},           {"8 6", "13800000001"},            {"0", "13800000001"},
      {"1234", "13800000001"},           {"86", "123"},                     {"86", "1234567890123456"},
  };
  for (const auto& [cc, national] : refused) {
    EXPECT_EQ(CanonicalPhoneNumber(cc, national), std::nullopt) << cc << " / " << national;
  }
  // The explicit length keeps the NUL inside the view; read as a C string it would end after
  // "1380000" and be accepted. The literal is split so that the zeros after \0 are not taken into
  // the octal escape.
  EXPECT_EQ(CanonicalPhoneNumber("86", std::string_view("1380000\0" "0001", 12)), std::nullopt);
}

TEST(CanonicalStoredPhoneNumber, StoredSpellingsMeetTheCanonicalForm) {
  for (const char* stored : {"8613800000001", "+8613800000001", "008613800000001", "+86 138-0000-0001"}) {
    EXPECT_EQ(CanonicalStoredPhoneNumber(stored), "+8613800000001") << stored;
  }
  // "1234" is one digit short of the minimum of five, one for the country code and four for the
  // national number. Only one "+" is stripped, so a second one is refused.
  for (const char* bad : {"", "-", "+86138,00000001", "86a", "++8613800000001", "1234"}) {
    EXPECT_EQ(CanonicalStoredPhoneNumber(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(IsCanonicalPhoneNumber("+8613800000001"));
  // The first three convert to a canonical number but differ from it as text; the last does not
  // convert at all.
  for (const char* other : {"8613800000001", "+86 13800000001", "+08613800000001", "+86138,1"}) {
    EXPECT_FALSE(IsCanonicalPhoneNumber(other)) << other;
  }
}

}  // namespace
}  // namespace phone_number_test
}  // namespace orvane::utils
