// The template engine: field references and printing, the escaping hook,
// parse and execution errors, and the bounds.
#include "pkg/texttemplate/texttemplate.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::texttemplate::texttemplate_test {
namespace {

// Differs from the default pair, so the cases can show that plain "{{" stays literal text.
const Delimiters kDollar{"{{$$", "$$}}"};

// The empty list is built with json::array() because empty braces would give null. Workspace is an
// integer and Big a double, which is why only Big can print with an exponent.
nlohmann::json Data() {
  return nlohmann::json{{"ID", "u-1"},
                        {"Name", "ann"},
                        {"Enabled", true},
                        {"Workspace", 42},
                        {"Groups", {"g1", "g2"}},
                        {"NoGroups", nlohmann::json::array()},
                        {"Ratio", 0.5},
                        {"Big", 1234567.0},
                        {"Null", nullptr},
                        {"Nested", {{"Inner", {{"Deep", "yes"}}}, {"B", 2}}}};
}

TEST(TemplateTest, RendersReferencesInTheirTextForm) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Besides each kind of value, the table covers tabs and line breaks around a reference, absent
  // fields at two levels, and a right delimiter with no left one before it.
  const Case cases[] = {
      {"plain text only", "plain text only"},
      {"", ""},
      {"id={{$$.ID$$}}", "id=u-1"},
      {"{{$$ .Name $$}}-{{$$\t.ID\n$$}}", "ann-u-1"},
      {"{{$$.Enabled$$}} {{$$.Workspace$$}}", "true 42"},
      {"{{$$.Groups$$}}|{{$$.NoGroups$$}}", "[g1 g2]|[]"},
      {"{{$$.Ratio$$}} {{$$.Big$$}}", "0.5 1.234567e+06"},
      {"{{$$.Null$$}}", "<nil>"},
      {"{{$$.Nested.Inner.Deep$$}}", "yes"},
      {"{{$$.Nested$$}}", "map[B:2 Inner:map[Deep:yes]]"},
      {"{{$$.Missing$$}}/{{$$.Nested.Missing$$}}", "<no value>/<no value>"},
      // The usual braces are literal text under other delimiters.
      {"{{.ID}} {{$$.ID$$}}", "{{.ID}} u-1"},
      {"a $$}} b", "a $$}} b"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("eventdata", c.text, kDollar);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    auto out = t->Execute(Data());
    ASSERT_TRUE(out) << c.text << ": " << out.error().text();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

TEST(TemplateTest, DefaultDelimitersAndTheWholeData) {
  auto t = Template::Parse("t", "{{ . }}");
  ASSERT_TRUE(t);
  // The root is a bare string, which "." prints without needing an object.
  auto out = t->Execute(nlohmann::json("just text"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "just text");
}

TEST(TemplateTest, EscaperSeesOnlyInsertedValues) {
  auto t = Template::Parse("u", "https://h/p?a={{$$.V$$}}&b=1", kDollar);
  ASSERT_TRUE(t);
  std::string seen;
  auto out = t->Execute(nlohmann::json{{"V", "x&y"}}, [&seen](std::string_view v) {
    // The separator makes calls countable: "x&y;" means one call, with the raw value. The "&" in
    // the literal part never reaches the lambda.
    seen += std::string(v) + ";";
    return "[" + std::string(v) + "]";
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "https://h/p?a=[x&y]&b=1");
  EXPECT_EQ(seen, "x&y;");
  // A missing value passes through the escaper too.
  out = t->Execute(nlohmann::json::object(), [](std::string_view v) { return "<" + std::string(v) + ">"; });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "https://h/p?a=<<no value>>&b=1");
}

TEST(TemplateTest, ParseErrorsAreErrors) {
  const char* bad[] = {
      "{{$$.ID",            // unclosed
      "x {{$$ $$}}",        // empty action
      "{{$$ ID $$}}",       // not a reference
      "{{$$ .ID | html $$}}",
      "{{$$ .ID.  $$}}",
      "{{$$ ..ID $$}}",
      "{{$$ .A-B $$}}",
      "{{$$ printf \"%s\" .ID $$}}",
      "{{$$ if .ID $$}}x{{$$ end $$}}",
  };
  for (const char* text : bad) {
    auto t = Template::Parse("eventdata", text, kDollar);
    ASSERT_FALSE(t) << text;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(t.error().text().rfind("template: eventdata:1: ", 0), 0u) << t.error().text();
  }
  // The line of the failing action is named.
  auto t = Template::Parse("eventdata", "a\nb\n{{$$ nope $$}}", kDollar);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text().rfind("template: eventdata:3: ", 0), 0u) << t.error().text();
}

TEST(TemplateTest, FieldOfANonObjectIsAnExecutionError) {
  // Parsing succeeds because the chain is well formed; only the data shows that ID is a text with
  // no fields.
  auto t = Template::Parse("eventdata", "{{$$.ID.Length$$}}", kDollar);
  ASSERT_TRUE(t);
  auto out = t->Execute(Data());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("can't evaluate field Length"), std::string::npos) << out.error().text();
}

TEST(TemplateTest, Bounds) {
  // Template size.
  EXPECT_FALSE(Template::Parse("t", std::string(kMaxTemplateBytes + 1, 'x')));
  // Chain length.
  std::string chain = "{{";
  // The inclusive bound makes 33 names, one more than allowed.
  for (size_t i = 0; i <= kMaxFieldDepth; ++i) chain += ".a";
  EXPECT_FALSE(Template::Parse("t", chain + "}}"));
  // Output size: a value repeated past the limit.
  std::string many;
  // Each value of 1000 bytes fits by itself. Fifty of them reach exactly 50,000, which is still
  // allowed, and the 51st goes over, so this exercises the check on the running total.
  for (int i = 0; i < 100; ++i) many += "{{.V}}";
  auto t = Template::Parse("t", many);
  ASSERT_TRUE(t);
  auto out = t->Execute(nlohmann::json{{"V", std::string(1000, 'v')}}, nullptr, 50'000);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("output longer than"), std::string::npos);
  // Deeply nested data prints as an error, not a stack overflow.
  nlohmann::json deep = "leaf";
  // Wraps the leaf in 69 lists; printing stops with an error at depth 65, before the leaf is
  // reached.
  for (size_t i = 0; i < kMaxValueDepth + 5; ++i) deep = nlohmann::json::array({deep});
  auto whole = Template::Parse("t", "{{.}}");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->Execute(deep));
}

TEST(PrintValueTest, NumbersInShortestForm) {
  struct Case {
    nlohmann::json v;
    bool asFloat;
    const char* want;
  };
  // The pairs sit on both sides of the switch between forms: 0.0001 and 100000 stay decimal, while
  // 0.00001 and 1e6 take an exponent. The sum 0.1 + 0.2 needs 17 digits to read back as the same
  // double.
  const Case cases[] = {
      {1234567, false, "1234567"},     {1234567, true, "1.234567e+06"}, {123456, true, "123456"},
      {0.00001, false, "1e-05"},       {0.0001, false, "0.0001"},       {1e6, false, "1e+06"},
      {-2.5, false, "-2.5"},           {100000.0, false, "100000"},     {0.1 + 0.2, false, "0.30000000000000004"},
      {1e21, false, "1e+21"},          {-7, true, "-7"},                {0, true, "0"},
  };
  for (const auto& c : cases) {
    auto p = PrintValue(c.v, c.asFloat);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.want) << c.v.dump();
  }
  // Keys are given as b, a but print in sorted order, and the nested 1 shows that small integers
  // look the same with numbersAsFloat on.
  EXPECT_EQ(*PrintValue(nlohmann::json{{"b", {1, "x", nullptr}}, {"a", true}}, true), "map[a:true b:[1 x <nil>]]");
}

}  // namespace
}  // namespace orvane::texttemplate::texttemplate_test
