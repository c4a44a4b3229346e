/*
 * Pins the exact strings the formatting helpers return, including the %! markers for mismatched,
 * missing and surplus operands, and the way Errorf links its result to an Error argument. The
 * tests go through the public templates, so the ToArg conversions are covered along with the
 * formatting.
 */
#include "pkg/base/gofmt.h"

#include <gtest/gtest.h>

namespace orvane::gofmt::gofmt_test {
namespace {

TEST(Gofmt, VerbsProduceTheUsualTexts) {
  struct Case {
    std::string got, want;
  };
  Error cause("boom");
  // Every Sprintf call runs while this table is built, before the first comparison. The float rows
  // sit on both sides of the switch to an exponent: 0.0001 stays plain, 0.00001 does not.
  const Case cases[] = {
      {Sprintf("config init failed: %v", cause), "config init failed: boom"},
      {Sprintf("%s is not dir", std::string("y.yaml")), "y.yaml is not dir"},
      {Sprintf("%d items", 42), "42 items"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", "中文"), "\"中文\""},
      {Sprintf("%v %v", true, nullptr), "true <nil>"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 1000000.0), "1e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%5d|%-5d|%05d", 7, 7, -7), "    7|7    |-0007"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%T %T", std::string("s"), 3), "string int"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%v %v"), "%!v(MISSING) %!v(MISSING)"},
      {Sprintf("%v", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%w", cause), "boom"},
  };
  // EXPECT_EQ lets the loop go on, so one run reports every differing row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Gofmt, SprintSpacesOnlyBetweenNonStrings) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b");
}

TEST(Gofmt, ErrorfWrapsTheFirstErrorArgument) {
  Error inner = Error::WithPayload("inner", 7);
  Error e = Errorf("outer: %v", inner);
  EXPECT_EQ(e.text(), "outer: inner");
  // ASSERT stops the test here on null, because the next line dereferences the pointer.
  ASSERT_NE(e.As<int>(), nullptr);
  EXPECT_EQ(*e.As<int>(), 7);
  EXPECT_TRUE(e.Is(Error("inner")));
  EXPECT_EQ(Errorf("plain %d", 1).cause(), nullptr);
}

}  // namespace
}  // namespace orvane::gofmt::gofmt_test
