#include "pkg/rpc/nul_text.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "pkg/rpc/status.h"

namespace orvane::rpc {
namespace nul_text_test {

using namespace std::string_literals;

TEST(NulText, FindsNulInEveryKindOfStringField) {
  struct Case {
    const char* name;
    std::function<void(google::protobuf::Struct&)> fill;
    std::optional<std::string> where;
  };
  const std::vector<Case> cases = {
      {"none", [](auto& s) { (*s.mutable_fields())["a"].set_string_value("plain text"); }, std::nullopt},
      {"empty message", [](auto&) {}, std::nullopt},
      {"map value, nested",
       [](auto& s) { (*s.mutable_fields())["role"].set_string_value("Admin\0x"s); },
       "fields[value].stringValue"},
      {"map key", [](auto& s) { (*s.mutable_fields())["ro\0le"s].set_number_value(1); }, "fields[key]"},
      {"repeated element",
       [](auto& s) {
         auto* list = (*s.mutable_fields())["roles"].mutable_list_value();
         list->add_values()->set_string_value("Admin");
         list->add_values()->set_string_value("\0"s);
       },
       "fields[value].listValue.values[1].stringValue"},
      {"NUL alone at the end",
       [](auto& s) { (*s.mutable_fields())["k"].set_string_value("keepme\0"s); },
       "fields[value].stringValue"},
  };
  for (const auto& c : cases) {
    google::protobuf::Struct s;
    c.fill(s);
    EXPECT_EQ(FindNulText(s), c.where) << c.name;
  }
}

TEST(NulText, BytesAreNotText) {
  google::protobuf::BytesValue bytes;
  bytes.set_value("\0\1\2"s);
  EXPECT_EQ(FindNulText(bytes), std::nullopt);
  google::protobuf::StringValue text;
  text.set_value("a\0"s);
  EXPECT_EQ(FindNulText(text), "value");
}

TEST(NulText, InterceptorRefusesBeforeTheHandler) {
  auto guard = NulTextInterceptor();
  int handled = 0;
  UnaryHandler handler = [&](const Context&, const Message&) -> Result<MessagePtr> {
    ++handled;
    return MessagePtr(std::make_unique<google::protobuf::StringValue>());
  };
  google::protobuf::StringValue bad;
  bad.set_value("keepme\0other"s);
  auto refused = guard(Context::Background(), bad, UnaryServerInfo{"/x.Y/Z"}, handler);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FromError(refused.error()).code, Code::kInvalidArgument);
  EXPECT_EQ(FromError(refused.error()).message, "value: text must not contain the NUL character (U+0000)");
  EXPECT_EQ(handled, 0);

  google::protobuf::StringValue good;
  good.set_value("keepme");
  EXPECT_TRUE(guard(Context::Background(), good, UnaryServerInfo{"/x.Y/Z"}, handler));
  EXPECT_EQ(handled, 1);
}

}  // namespace nul_text_test
}  // namespace orvane::rpc
