// The stand-in's JSON writer gives nlohmann's compact text, byte for byte.
#include "standins/kube-apiserver/json_text.h"

#include <gtest/gtest.h>

namespace orvane::standins::kubeapiserver::json_text_test {
namespace {

using json = nlohmann::json;

// Starts from a non-empty string so that a writer which overwrote its output would be caught. The
// 7 dropped at the end is the length of "prefix:".
std::string Text(const json& j) {
  std::string out = "prefix:";
  AppendJsonText(out, j);
  EXPECT_TRUE(out.starts_with("prefix:")) << "appends, keeps what was there";
  return out.substr(7);
}

// Uses dump() itself as the expected value, so no text is written out by hand and the two writers
// are compared on whatever nlohmann produces.
TEST(JsonText, SameTextAsDump) {
  std::string every_control;
  // Appending one character at a time keeps the zero byte, which would end a C string literal
  // passed as a plain pointer.
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  const struct {
    const char* name;
    json doc;
  } cases[] = {
      {"an object in key order", json::parse(R"({"b":1,"a":{"y":[],"x":{}},"c":[1,"two",null,true,false]})")},
      {"empty containers", json::parse(R"({"o":{},"a":[],"s":""})")},
      {"quotes and backslashes", json{{"s", "a\"b\\c/d"}, {"k\"\\ey", 1}}},
      {"every control character", json{{"s", every_control}, {every_control, "key"}}},
      {"DEL and non-ASCII as they are", json{{"s", "\x7f\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80"}}},
      {"integers at the ends of their range",
       json::parse("[0,-0,-1,9223372036854775807,-9223372036854775808,18446744073709551615]")},
      {"floating point", json::parse("[1.0,-2.5,1e2,1E-2,0.1,3.141592653589793,-0.0,1.7976931348623157e308]")},
      {"not finite", json::array({std::numeric_limits<double>::infinity(), std::nan("")})},
      {"bare scalars", json("plain")},
      {"a long string with escapes at both ends", json(std::string("\n") + std::string(5000, 'x') + "\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.doc), c.doc.dump());
  }
}

// Covers a byte that never occurs in UTF-8, a sequence cut off after its lead byte, an encoded
// surrogate and an overlong form.
TEST(JsonText, RefusesTextThatIsNotUtf8AsDumpDoes) {
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80" /* a surrogate */, "\xc0\xaf" /* overlong */}) {
    SCOPED_TRACE(bad);
    json doc = {{"s", bad}};
    // Checks nlohmann first, so the second expectation rests on the library really refusing the
    // same document with the same exception type.
    EXPECT_THROW((void)doc.dump(), json::type_error);
    std::string out;
    EXPECT_THROW(AppendJsonText(out, doc), json::type_error);
  }
}

}  // namespace
}  // namespace orvane::standins::kubeapiserver::json_text_test
