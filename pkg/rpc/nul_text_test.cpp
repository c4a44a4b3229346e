#include "pkg/rpc/nul_text.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "pkg/rpc/status.h"
#include "pkg/rpc/testdata/text_kinds.pb.h"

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

TEST(ControlText, FindsWhatEachKindRefuses) {
  struct Case {
    const char* name;
    std::function<void(rpctest::TextKinds&)> fill;
    std::optional<std::string> where;
    char32_t code_point = 0;
  };
  const std::vector<Case> cases = {
      {"plain and non-ASCII text", [](auto& m) { m.set_name("Ann B\xc3\xa9 \xe5\x90\x8d \xe2\x80\xa7"); }, std::nullopt},
      {"U+0001 in a name", [](auto& m) { m.set_name("a\x01"); }, "name", 0x01},
      {"escape in a name", [](auto& m) { m.set_name("\x1b[31mred"); }, "name", 0x1B},
      {"DEL in a name", [](auto& m) { m.set_name("a\x7f"); }, "name", 0x7F},
      {"line feed in a name", [](auto& m) { m.set_name("a\nb"); }, "name", 0x0A},
      {"tab in a name", [](auto& m) { m.set_name("a\tb"); }, "name", 0x09},
      {"line separator in a name", [](auto& m) { m.set_name("a\xe2\x80\xa8"); }, "name", 0x2028},
      {"first C1 control in a name", [](auto& m) { m.set_name("a\xc2\x80"); }, "name", 0x80},
      {"next line in a name", [](auto& m) { m.set_name("a\xc2\x85" "b"); }, "name", 0x85},
      {"C1 control sequence introducer", [](auto& m) { m.set_name("\xc2\x9b" "31mred"); }, "name", 0x9B},
      {"last C1 control in a name", [](auto& m) { m.set_name("a\xc2\x9f"); }, "name", 0x9F},
      {"next line in notes", [](auto& m) { m.set_notes("one\n\xc2\x85two"); }, "notes", 0x85},
      {"no-break space and latin letters", [](auto& m) { m.set_name("\xc2\xa0\xc2\xbf\xc3\xa9"); }, std::nullopt},
      {"C1 byte alone is no character", [](auto& m) { m.set_name("a\x85"); }, std::nullopt},
      {"cut sequence at the end", [](auto& m) { m.set_name("a\xc2"); }, std::nullopt},
      {"paragraph separator in a name", [](auto& m) { m.set_name("\xe2\x80\xa9"); }, "name", 0x2029},
      {"line breaks and tabs in notes", [](auto& m) { m.set_notes("one\r\ntwo\n\tthree"); }, std::nullopt},
      {"escape in notes", [](auto& m) { m.set_notes("one\n\x1b"); }, "notes", 0x1B},
      {"separator in notes", [](auto& m) { m.set_notes("one\xe2\x80\xa8two"); }, "notes", 0x2028},
      {"anything in a payload", [](auto& m) { m.set_payload("\x01\x1b\x7f\n\xe2\x80\xa8"); }, std::nullopt},
      {"repeated element", [](auto& m) { m.add_tags("ok"); m.add_tags("b\rad"); }, "tags[1]", 0x0D},
      {"multi-line elements", [](auto& m) { m.add_lines("a\nb"); m.add_lines("\x02"); }, "lines[1]", 0x02},
      {"map key is one line", [](auto& m) { (*m.mutable_labels())["k\n"] = "v"; }, "labels[key]", 0x0A},
      {"map value takes the map's kind", [](auto& m) { (*m.mutable_labels())["k"] = "a\nb"; }, std::nullopt},
      {"nested message", [](auto& m) { m.mutable_inner()->set_name("x\x1f"); }, "inner.name", 0x1F},
      {"NUL is not a control character here", [](auto& m) { m.set_name("a\0"s); }, std::nullopt},
      {"cut separator at the end", [](auto& m) { m.set_name("a\xe2\x80"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    rpctest::TextKinds m;
    c.fill(m);
    auto found = FindControlText(m);
    ASSERT_EQ(found.has_value(), c.where.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->where, *c.where) << c.name;
    EXPECT_EQ(found->code_point, c.code_point) << c.name;
  }
}

TEST(ControlText, InterceptorRefusesNulFirstThenControlCharacters) {
  auto guard = NulTextInterceptor();
  int handled = 0;
  UnaryHandler handler = [&](const Context&, const Message&) -> Result<MessagePtr> {
    ++handled;
    return MessagePtr(std::make_unique<rpctest::TextKinds>());
  };
  auto call = [&](const rpctest::TextKinds& m) { return guard(Context::Background(), m, UnaryServerInfo{"/x.Y/Z"}, handler); };
  rpctest::TextKinds m;
  m.set_name("token\x1b[2J");
  auto refused = call(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FromError(refused.error()).code, Code::kInvalidArgument);
  EXPECT_EQ(FromError(refused.error()).message, "name: text must not contain the control character U+001B");
  m.set_notes("a\0"s);
  refused = call(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FromError(refused.error()).message, "notes: text must not contain the NUL character (U+0000)");
  EXPECT_EQ(handled, 0);

  rpctest::TextKinds good;
  good.set_name("token");
  good.set_notes("line one\nline two");
  EXPECT_TRUE(call(good));
  EXPECT_EQ(handled, 1);
}

}  // namespace nul_text_test
}  // namespace orvane::rpc
