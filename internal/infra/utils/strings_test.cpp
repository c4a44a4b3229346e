/*
 * Checks the phone mask, the name rule, the random codes and the conversion of records and patch
 * operations to JSON. Fixed results are compared exactly, while random output is judged by its
 * form, length, range and spread. Record supplies the VisitFields method through which StructToMap
 * learns field names.
 */
#include "internal/infra/utils/strings.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/infra/utils/random.h"
#include "internal/infra/utils/struct_to_map.h"
#include "internal/infra/utils/patch_operation.h"

namespace orvane::utils {
namespace strings_test {
namespace {

TEST(MaskPhoneNumber, MasksTheMiddleDigits) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"13812345678", "138****5678"},
      {"+8613812345678", "+86138****5678"},
      {"138123456789", "-"},
      {"1381234567", "-"},
      {"", "-"},
      {"+8713812345678", "-"},
      {"abcdefghijk", "abcdefghijk"},
      {"+86abcdefghijk", "+86abcdefghijk"},
  };
  // The "+87" number has an accepted length but the wrong prefix, so it gives "-"; the letters
  // pass the length test and only miss the pattern.
  for (const auto& c : cases) EXPECT_EQ(MaskPhoneNumber(c.in), c.want) << c.in;
}

TEST(CheckNameIsValid, FollowsTheNamePattern) {
  for (const std::string& ok : std::vector<std::string>{"a", "dev-team", "a.b@c", "0x", std::string(63, 'a')}) {
    EXPECT_TRUE(CheckNameIsValid(ok)) << ok;
  }
  // The 64 letters are one past the limit of a first character, 61 inner ones and a last.
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "Dev", "a b", "a_b", "组", std::string(64, 'a')}) {
    EXPECT_FALSE(CheckNameIsValid(bad)) << bad;
  }
  EXPECT_EQ(BoolToInt(true), 1);
  EXPECT_EQ(BoolToInt(false), 0);
}

TEST(RandomCodes, HaveTheirFormsAndVary) {
  std::string code = GenRandNumberString(6);
  EXPECT_TRUE(std::regex_match(code, std::regex("^[0-9]{6}$"))) << code;
  EXPECT_EQ(GenRandNumberString(0), "");
  EXPECT_EQ(GenRandNumberString(200).size(), 200u);

  std::string order = Generate28RandomString();
  EXPECT_TRUE(std::regex_match(order, std::regex("^TVEK20[0-9]{26}$"))) << order;
  EXPECT_EQ(order.size(), 32u);

  // Every digit turns up in a long run; values below a bound stay below it.
  std::set<char> digits;
  for (char c : GenRandNumberString(1000)) digits.insert(c);
  // If digits are uniform, the chance of missing one in 1000 draws is about 10 * 0.9^1000, too
  // small to matter.
  EXPECT_EQ(digits.size(), 10u);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(RandomBelow(7), 7u);
}

struct Record {
  std::string Id;
  int Age = 0;
  std::vector<std::string> Tags;
  template <class V>
  void VisitFields(V&& v) const {
    v("Id", Id);
    v("Age", Age);
    v("Tags", Tags);
  }
};

TEST(StructToMap, KeysAreTheDeclaredFieldNames) {
  auto m = StructToMap(Record{"u1", 30, {"a"}});
  // nlohmann::json sorts object keys, so Age precedes Id although Id is visited first.
  EXPECT_EQ(m.dump(), R"({"Age":30,"Id":"u1","Tags":["a"]})");
  nlohmann::json op = PatchOperation{"remove", "/a", nullptr};
  EXPECT_EQ(op.dump(), R"({"op":"remove","path":"/a"})");
  op = PatchOperation{"add", "/a", 1};
  EXPECT_EQ(op.dump(), R"({"op":"add","path":"/a","value":1})");
}

}  // namespace
}  // namespace strings_test
}  // namespace orvane::utils
