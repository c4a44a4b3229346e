#include "pkg/jsondepth/jsondepth.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/jsondepth/parse.h"

namespace orvane::jsondepth {
namespace {

// Arrays `depth` deep: [[[...]]].
std::string Arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects and arrays taking turns, `depth` in all, with a value at the bottom:
// {"a":[{"a":[... 1 ...]}]}.
std::string Mixed(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += R"({"a":)";
      close.insert(0, "}");
    } else {
      open += "[";
      close.insert(0, "]");
    }
  }
  return open + "1" + close;
}

TEST(JsonDepth, AcceptsUpToTheBoundAndRefusesBeyond) {
  struct Case {
    size_t depth;
    bool within;
  };
  for (const Case c : {Case{1, true}, Case{10, true}, Case{512, true}, Case{513, false},
                       Case{100000, false}}) {
    SCOPED_TRACE(c.depth);
    for (const std::string& text : {Arrays(c.depth), Mixed(c.depth)}) {
      EXPECT_EQ(Within(text), c.within);
      EXPECT_EQ(Check(text).has_value(), c.within);
      nlohmann::json parsed = Parse(text);
      EXPECT_EQ(parsed.is_discarded(), !c.within);
      if (c.within) {
        EXPECT_NO_THROW(ParseOrThrow(text));
      } else {
        EXPECT_THROW(ParseOrThrow(text), nlohmann::json::parse_error);
      }
    }
  }
  EXPECT_EQ(Check(Arrays(513)).error().text(), "the JSON text nests deeper than 512 levels");
  EXPECT_TRUE(Within(Arrays(3), 3));
  EXPECT_FALSE(Within(Arrays(4), 3));
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  const std::string many(100000, '[');
  struct Case {
    const char* what;
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"brackets in a value", R"({"a":")" + many + R"("})", true},
      {"brackets in a key", R"({")" + many + R"(":1})", true},
      {"an escaped quote does not end the string", R"(["\")" + many + R"("])", true},
      {"an escaped backslash does", R"(["\\")" + many, false},
      {"siblings do not add up", "[" + Arrays(400) + "," + Arrays(400) + "]", true},
      {"stray closers do not buy depth", std::string(1000, ']') + Arrays(513), false},
      {"an unterminated string", "[\"" + many, true},
      {"not JSON at all, but deep", "x" + many, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Within(c.text), c.within);
  }
}

TEST(JsonDepth, ParseStillRefusesWhatIsNotJson) {
  EXPECT_TRUE(Parse("[1,").is_discarded());
  EXPECT_TRUE(Parse("").is_discarded());
  EXPECT_EQ(Parse(R"({"a":[1,2]})")["a"][1], 2);
  EXPECT_THROW(ParseOrThrow("{"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace orvane::jsondepth
