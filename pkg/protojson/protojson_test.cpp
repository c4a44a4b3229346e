/*
 * Checks the JSON codec through its public calls, on messages generated for the purpose. The
 * marshal tests fill a message and mostly compare the whole text, so field order and the absence
 * of spaces are part of what they pin. Tables of JSON inputs then go through Unmarshal, each into
 * a fresh message, and are judged by the decoded fields or by the error text. Further tests cover
 * the two decoding options, and a round trip ties both directions together.
 */
#include "pkg/protojson/protojson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "pkg/protojson/testdata/codec_test.pb.h"

namespace orvane::protojson::protojson_test {
namespace {

using test::Sample;

TEST(ProtojsonMarshal, EmptyMessageWritesEveryFieldWithDefaults) {
  Sample s;
  auto json = Marshal(s);
  ASSERT_TRUE(json) << json.error().text();
  // The text also pins what is left out: the optional `opt` and the oneof members `a` and `b` are
  // unset, so their names do not appear, while the unset message fields do appear as null.
  EXPECT_EQ(*json,
            R"({"name":"","i32":0,"i64":"0","u64":"0","flag":false,"d":0,"f":0,"data":"","color":"COLOR_UNSPECIFIED",)"
            R"("inner":null,"items":[],"ids":[],"counts":{},"ts":null,"dur":null,"meta":null,"value":null,)"
            R"("wrapped":null,"mask":null,"any":null,"userName":""})");
}

TEST(ProtojsonMarshal, ValuesInTheirJsonForms) {
  Sample s;
  s.set_name("a\"b\n\x01");
  // This is -(2^53 + 1), which a double cannot hold, so a detour through floating point would
  // change the last digit.
  s.set_i64(-9007199254740993);
  s.set_u64(18446744073709551615ull);
  s.set_d(1e-7);
  s.set_f(1.5f);
  // The explicit length keeps the leading zero byte, which would otherwise end the text at once.
  // The bytes 00 FF give AP8= in base64.
  s.set_data("\x00\xff", 2);
  s.set_color(test::GREEN);
  s.mutable_inner()->set_n(3);
  s.add_ids(1);
  s.add_ids(-2);
  (*s.mutable_counts())["z"] = 1;
  (*s.mutable_counts())["a"] = 2;
  s.mutable_ts()->set_seconds(1700000000);
  // 5000000 ns is 5 ms, and the fraction is written with three digits, as .005.
  s.mutable_ts()->set_nanos(5000000);
  // Seconds and nanos of a negative Duration carry the same sign: -1 s and -500000000 ns together
  // make "-1.500s".
  s.mutable_dur()->set_seconds(-1);
  s.mutable_dur()->set_nanos(-500000000);
  (*s.mutable_meta()->mutable_fields())["k"].set_string_value("v");
  // A Value that is set to null writes the same JSON as an unset one, so the output alone does not
  // tell them apart.
  s.mutable_value()->set_null_value(google::protobuf::NULL_VALUE);
  s.mutable_wrapped()->set_value("w");
  s.mutable_mask()->add_paths("user_name");
  s.mutable_mask()->add_paths("inner.n");
  test::Inner packed;
  packed.set_name("p");
  s.mutable_any()->PackFrom(packed);
  s.set_b(7);
  auto json = Marshal(s);
  ASSERT_TRUE(json) << json.error().text();
  // The map entries were added as z, then a, but are expected in key order, which keeps the output
  // repeatable. The packed message's fields stand beside "@type" in the same object, defaults
  // included.
  EXPECT_EQ(*json,
            R"({"name":"a\"b\n\u0001","i32":0,"i64":"-9007199254740993","u64":"18446744073709551615","flag":false,)"
            R"("d":1e-7,"f":1.5,"data":"AP8=","color":"GREEN","inner":{"name":"","n":3},"items":[],"ids":["1","-2"],)"
            R"("counts":{"a":2,"z":1},"ts":"2023-11-14T22:13:20.005Z","dur":"-1.500s","meta":{"k":"v"},"value":null,)"
            R"("wrapped":"w","mask":"userName,inner.n",)"
            R"("any":{"@type":"type.googleapis.com/orvane.protojson.test.Inner","name":"p","n":0},"b":7,"userName":""})");
}

TEST(ProtojsonMarshal, RepeatedEnumsByNameAndUnnamedNumbersAsNumbers) {
  test::Enums e;
  // 7 and -1 have no name in Color, so they are expected as bare numbers among the quoted names.
  for (int v : {1, 0, 2, 7, -1}) e.add_colors(static_cast<test::Color>(v));
  // Two names share 1: the first one defined is written.
  for (int v : {1, 2, 1, 3, 4}) e.add_aliased(static_cast<test::Aliased>(v));
  // 1 lies between two named numbers but has no name itself, so a lookup that only checked the
  // range would fail here.
  for (int v : {10, 1, 0, 1000000}) e.add_sparse(static_cast<test::Sparse>(v));
  auto json = Marshal(e);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json, R"({"colors":["RED","COLOR_UNSPECIFIED","GREEN",7,-1],"aliased":["FIRST","SECOND","FIRST",3,"FOURTH"],)"
                   R"("sparse":["TEN",1,"SPARSE_ZERO","MILLION"]})");
}

TEST(ProtojsonMarshal, InvalidUtf8IsReplaced) {
  Sample s;
  // 0xFF can never occur in UTF-8, and 0xC3 starts a two-byte sequence that the text cuts short.
  // Each one is replaced separately, hence two U+FFFD in the expected text.
  s.set_name("ok\xff\xc3");
  auto json = Marshal(s);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"name\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << *json;
}

TEST(ProtojsonMarshal, QuotedTextsEscapeOnlyWhatJsonRequires) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"a\\b\"c", R"("a\\b\"c")"},
      {"\tmid\nend\x1f", R"("\tmid\nend\u001f")"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},
      {"x\x80y", "\"x\xEF\xBF\xBDy\""},
  };
  for (const auto& c : cases) {
    // Starting with a bracket shows that the call appends and leaves what `out` already holds.
    std::string out = "[";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "[" + std::string(c.want)) << c.in;
  }
}

TEST(ProtojsonUnmarshal, AcceptedInputs) {
  struct Case {
    const char* name;
    const char* json;
    std::function<void(const Sample&)> check;
  };
  std::vector<Case> cases = {
      {"empty body", "", [](const Sample& s) { EXPECT_EQ(s.ByteSizeLong(), 0u); }},
      {"white space only", " \n\t ", [](const Sample& s) { EXPECT_EQ(s.ByteSizeLong(), 0u); }},
      {"json and schema names", R"({"userName":"x","i32":"12","i64":34,"u64":"5"})",
       [](const Sample& s) {
         EXPECT_EQ(s.user_name(), "x");
         EXPECT_EQ(s.i32(), 12);
         EXPECT_EQ(s.i64(), 34);
         EXPECT_EQ(s.u64(), 5u);
       }},
      {"schema name", R"({"user_name":"y"})", [](const Sample& s) { EXPECT_EQ(s.user_name(), "y"); }},
      {"unknown members ignored", R"({"nope":{"deep":[1,2]},"name":"n"})",
       [](const Sample& s) { EXPECT_EQ(s.name(), "n"); }},
      {"first value only", R"({"name":"first"} {"name":"second"} garbage)",
       [](const Sample& s) { EXPECT_EQ(s.name(), "first"); }},
      {"enum by name and by number", R"({"color":"RED","items":[{"n":1}]})",
       [](const Sample& s) { EXPECT_EQ(s.color(), test::RED); }},
      {"undeclared enum number kept", R"({"color":9})", [](const Sample& s) { EXPECT_EQ(s.color(), 9); }},
      {"null clears", R"({"name":null,"inner":null})", [](const Sample& s) { EXPECT_FALSE(s.has_inner()); }},
      {"well-known types",
       R"({"ts":"2023-11-14T23:13:20.005+01:00","dur":"1.5s","meta":{"a":[1,"b",null,{"c":true}]},"wrapped":"w",)"
       R"("mask":"userName,inner.n","any":{"@type":"type.googleapis.com/orvane.protojson.test.Inner","name":"p"}})",
       [](const Sample& s) {
         // 23:13:20 at +01:00 is 22:13:20 UTC, so the offset has to be subtracted to reach
         // 1700000000.
         EXPECT_EQ(s.ts().seconds(), 1700000000);
         EXPECT_EQ(s.ts().nanos(), 5000000);
         EXPECT_EQ(s.dur().seconds(), 1);
         EXPECT_EQ(s.dur().nanos(), 500000000);
         // The null inside the array counts as an element, which makes four.
         EXPECT_EQ(s.meta().fields().at("a").list_value().values_size(), 4);
         EXPECT_EQ(s.wrapped().value(), "w");
         // This must stop the check on a mismatch, because the next line reads the first path by
         // index.
         ASSERT_EQ(s.mask().paths_size(), 2);
         EXPECT_EQ(s.mask().paths(0), "user_name");
         test::Inner inner;
         // UnpackTo succeeds only when the type URL names Inner, so this checks the resolved type
         // as well as the bytes.
         ASSERT_TRUE(s.any().UnpackTo(&inner));
         EXPECT_EQ(inner.name(), "p");
       }},
      {"bytes in both alphabets", R"({"data":"AP8"})", [](const Sample& s) { EXPECT_EQ(s.data(), std::string("\x00\xff", 2)); }},
      {"map", R"({"counts":{"a":"1","b":2}})", [](const Sample& s) { EXPECT_EQ(s.counts().at("a"), 1); }},
      {"floats", R"({"d":"NaN","f":"-Infinity"})", [](const Sample& s) { EXPECT_TRUE(std::isnan(s.d())); }},
  };
  for (const auto& c : cases) {
    Sample s;
    auto ok = Unmarshal(c.json, &s);
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().text();
    c.check(s);
  }
}

TEST(ProtojsonUnmarshal, RefusedInputs) {
  struct Case {
    const char* name;
    std::string json;
    const char* text_part;
  };
  // The numeric cases sit right at the limits: 2147483648 is 2^31, one above the largest int32,
  // and 9223372036854775808.0 is 2^63, which a double holds exactly but an int64 does not. The
  // 100000-deep array must be refused because the field wants text, with an error that names the
  // array and not the depth.
  std::vector<Case> cases = {
      {"unknown enum name", R"({"color":"BLUE"})", "invalid value for enum field color: \"BLUE\""},
      {"malformed json", R"({"name":)", "syntax error"},
      {"bad escape", R"({"name":"\x"})", "syntax error"},
      {"non-utf-8 text", "{\"name\":\"\xff\"}", "syntax error"},
      {"not an object", R"([1,2])", "unexpected token"},
      {"int32 out of range", R"({"i32":2147483648})", "invalid value for int32 field i32"},
      {"fractional integer", R"({"i64":1.5})", "invalid value for int64 field i64"},
      {"string for bool", R"({"flag":"true"})", "invalid value for bool field flag"},
      {"two oneof members", R"({"a":"x","b":1})", "oneof orvane.protojson.test.Sample.choice is already set"},
      {"bad timestamp", R"({"ts":"yesterday"})", "invalid google.protobuf.Timestamp value"},
      {"bad base64", R"({"data":"***"})", "invalid value for bytes field data"},
      {"deep nesting", std::string(200, '[') + std::string(200, ']'), ""},
      {"int64 just past the range as a float", R"({"i64":9223372036854775808.0})", "invalid value for int64 field i64"},
      {"deep array for a text field", R"({"name":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "invalid value for string field name: array"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto ok = Unmarshal(c.json, &s);
    ASSERT_FALSE(ok) << c.name;
    // An empty text_part is found in any text, so such a case only requires that decoding fails.
    EXPECT_NE(ok.error().text().find(c.text_part), std::string::npos) << c.name << ": " << ok.error().text();
  }
  // Nested values deeper than the limit are refused rather than recursed into.
  Sample s;
  // A Value field accepts arrays, so the field's type gives no reason to refuse this input and the
  // depth limit has to.
  std::string deep = R"({"value":)" + std::string(500, '[') + std::string(500, ']') + "}";
  auto ok = Unmarshal(deep, &s);
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().text().find("recursion depth"), std::string::npos) << ok.error().text();
}

TEST(ProtojsonUnmarshal, StrictDecodingNamesTheFirstUnknownMemberAtAnyDepth) {
  const UnmarshalOptions strict{.reject_unknown_members = true};
  struct Case {
    const char* name;
    const char* json;
    const char* want;  // empty: accepted
  } cases[] = {
      {"known members by both names", R"({"userName":"x","user_name":"y","items":[{"n":1}]})", ""},
      {"top level", R"({"name":"n","nope":1})", R"(proto: unknown field "nope" in orvane.protojson.test.Sample)"},
      {"inside a repeated message", R"({"items":[{"n":1,"extra":true}]})",
       R"(proto: unknown field "extra" in orvane.protojson.test.Inner)"},
      // Struct members are data, not fields.
      {"free-form struct", R"({"meta":{"anything":1}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    auto ok = Unmarshal(c.json, &s, strict);
    // An accepted case yields the empty text here, so one comparison serves both outcomes.
    EXPECT_EQ(ok ? "" : ok.error().text(), c.want);
    Sample lenient;
    EXPECT_TRUE(Unmarshal(c.json, &lenient)) << "without the option, unknown members stay ignored";
  }
}

// The value bound is counted before parsing, to the value; text in strings
// does not count, and nesting deeper than a message may go fails early.
TEST(ProtojsonUnmarshal, TheValueBoundHoldsBeforeParsing) {
  // Builds an object with a name and n ids. The name is full of commas and brackets, which would
  // push the count over the bound if text inside strings were counted.
  auto ids = [](int n) {
    std::string json = R"({"name":"a,b,[c]{","ids":[)";
    for (int i = 0; i < n; ++i) json += (i ? ",1" : "1");
    return json + "]}";
  };
  // The object, its two members' separator, the array and its elements.
  const UnmarshalOptions bounded{.max_values = 10};
  Sample s;
  // Seven ids use up the bound exactly: 1 object + 1 separator + 1 array + 7 elements = 10. An
  // eighth makes 11 and is refused.
  EXPECT_TRUE(Unmarshal(ids(7), &s, bounded));
  EXPECT_EQ(s.ids_size(), 7);
  auto over = Unmarshal(ids(8), &s, bounded);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "proto: more than 10 values in the JSON text");
  EXPECT_TRUE(Unmarshal(ids(8), &s)) << "no bound without the option";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The bound of 1000 is far above the roughly 200 values here, so only the nesting can cause the
  // failure.
  auto nested = Unmarshal(R"({"meta":)" + deep + "}", &s, UnmarshalOptions{.max_values = 1000});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "proto: exceeded maximum recursion depth");
}

// JSON null for a Value field reads back as the null Value (set), so compare
// the JSON of the round trip rather than the bytes.
TEST(ProtojsonRoundTrip, MarshalUnmarshalMarshalIsStable) {
  Sample s;
  s.set_name("名前");
  s.set_i64(INT64_MIN);
  s.set_color(test::RED);
  s.add_items()->set_name("i");
  // This is 0001-01-01T00:00:00Z, the earliest time a Timestamp may hold.
  s.mutable_ts()->set_seconds(-62135596800);
  // Zero is also the default, so only the field's presence can make it appear in the JSON and
  // survive the trip.
  s.set_opt(0);
  auto json = Marshal(s);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("opt":0)"), std::string::npos) << "a set optional field is written";
  Sample back;
  ASSERT_TRUE(Unmarshal(*json, &back));
  EXPECT_EQ(back.name(), s.name());
  EXPECT_EQ(back.i64(), INT64_MIN);
  EXPECT_EQ(Marshal(back).value(), *json);
}

}  // namespace
}  // namespace orvane::protojson::protojson_test
