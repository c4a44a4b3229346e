// The answer member the signature covers is taken verbatim, and the text a
// request signature covers is the platform's sorted form.
#include "internal/infra/certify/ali/open_api.h"

#include <gtest/gtest.h>

namespace orvane::certify::ali {
namespace open_api_test {
namespace {

// The rows that succeed pin down inner spaces, braces and an escaped quote inside a string, and a
// nested member of the same name that must lose to the top-level one. The nullptr rows cover
// cut-off text, a non-object, an absent or repeated member, and stray text after the last value,
// which fails although the wanted member was already read.
TEST(RawMemberTest, TakesTheMemberTextAsSent) {
  struct Case {
    const char* body;
    const char* name;
    const char* want;  // nullptr: not found / unreadable
  } cases[] = {
      {R"({"a_response":{"code":"10000", "msg":"Success"},"sign":"xyz"})", "a_response",
       R"({"code":"10000", "msg":"Success"})"},
      {R"({"a_response":{"code":"10000"},"sign":"xyz"})", "sign", R"("xyz")"},
      {R"( { "x" : [1, {"y": "}"}] , "a_response" : {"s":"q\"}{"} , "sign":"k" } )", "a_response",
       R"({"s":"q\"}{"})"},
      {R"({"x":{"a_response":{"inner":1}},"a_response":{"outer":2}})", "a_response", R"({"outer":2})"},
      {R"({"n":12.5e3,"t":true,"a_response":null})", "a_response", "null"},
      {R"({"a_response":{"code":"10000"})", "a_response", nullptr},
      {R"({"b_response":{}})", "a_response", nullptr},
      {R"(["a_response"])", "a_response", nullptr},
      {"", "a_response", nullptr},
      {R"({"a_response":"unterminated})", "a_response", nullptr},
      {R"({"a_response":{"code":"10000"},"a_response":{"code":"40004"}})", "a_response", nullptr},
      {R"({"a_response":{"code":"10000"},"sign":"x" trailing})", "a_response", nullptr},
      {"{}", "a_response", nullptr},
  };
  for (const auto& tc : cases) {
    auto got = RawMember(tc.body, tc.name);
    if (tc.want == nullptr) {
      EXPECT_FALSE(got) << tc.body;
    } else {
      // An assertion, not an expectation: the next line dereferences the result, which must hold a
      // value by then.
      ASSERT_TRUE(got) << tc.body << ": " << got.error().text();
      EXPECT_EQ(*got, tc.want) << tc.body;
    }
  }
}

TEST(SignContentTest, SortedWithoutSignAndEmptyValues) {
  Params p = {{"version", "1.0"}, {"sign", "S"}, {"app_id", "1"}, {"biz_content", R"({"a":"b c"})"},
              {"notify_url", ""}, {"charset", "utf-8"}};
  // The sign entry goes by its name and notify_url for its empty value, while the quotes and the
  // space in biz_content stay unescaped.
  EXPECT_EQ(SignContent(p), R"(app_id=1&biz_content={"a":"b c"}&charset=utf-8&version=1.0)");
  // A separator inside a name or value must be escaped, or x=1&y would read as two parameters.
  EXPECT_EQ(FormEncode({{"a b", "x=1&y"}, {"c", "中"}}), "a%20b=x%3D1%26y&c=%E4%B8%AD");
  EXPECT_EQ(ResponseNodeName("alipay.user.certify.open.query"), "alipay_user_certify_open_query_response");
  EXPECT_EQ(GatewayTimestamp(0), "1970-01-01 08:00:00");
}

}  // namespace
}  // namespace open_api_test
}  // namespace orvane::certify::ali
