/*
 * Checks how text from a query string or a path variable becomes fields of a protobuf message, and
 * which error texts come back when it cannot. Query cases go through Bind, which decodes the
 * string and then binds the pairs, so an expected error may come from either step. Path cases call
 * PopulateFieldFromPath directly with one path and one value. Integers differ between the two:
 * "0x1A" is 26 in a path, while "0x1" in a query is a syntax error. Table cases bind into a fresh
 * request, so nothing set by one case can satisfy or break the next.
 */
#include "pkg/gateway/field_values.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "pkg/base/gofmt.h"
#include "pkg/gateway/testdata/binding_test.pb.h"

namespace orvane::gateway::field_values_test {
namespace {

// A decoding failure is returned unchanged before `req` is touched, which lets one table hold
// decoding and binding errors side by side. `notes` may be null, and the "field not found" texts
// are then discarded.
Result<void> Bind(std::string_view query, gatewaytest::ListRolesRequest* req, std::vector<std::string> filter = {},
                  std::vector<std::string>* notes = nullptr) {
  auto values = ParseQuery(query);
  if (!values) return Fail(values.error());
  return PopulateQueryParameters(req, *values, filter, [notes](std::string_view s) {
    if (notes) notes->emplace_back(s);
  });
}

TEST(QueryBinding, AcceptedForms) {
  gatewaytest::ListRolesRequest a, b, c;
  // The three queries spell the same request differently: `+`, `%20` and a bare space all give a
  // space, `%21` gives `!`, and the enum is taken by name or by its number 2.
  ASSERT_TRUE(Bind("page_size=5&role_type=QUERY_CUSTOM&search=x+y%21", &a));
  ASSERT_TRUE(Bind("pageSize=5&role_type=2&search=x%20y!", &b));
  ASSERT_TRUE(Bind("pageSize=5&roleType=2&search=x y!", &c));
  // Comparing the serialized bytes covers the whole message, so a key that landed in a wrong field
  // would show up as well.
  EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
  EXPECT_EQ(a.SerializeAsString(), c.SerializeAsString());
  EXPECT_EQ(a.page_size(), 5);
  EXPECT_EQ(a.role_type(), gatewaytest::QUERY_CUSTOM);
  EXPECT_EQ(a.search(), "x y!");

  gatewaytest::ListRolesRequest d;
  // Repeated keys append to a list, and `labels[k]=3` stores 3 under the map key "k". The blob is
  // decoded twice: `AP8%3D` becomes `AP8=` as a URL escape, then the bytes 00 ff as base64.
  ASSERT_TRUE(Bind("enabled=T&filter.name=n&filter.ids=1&filter.ids=2&labels[k]=3&tags=a&tags=b&ratio=0.5&count=7"
                   "&blob=AP8%3D&since=2023-11-14T22:13:20Z&limit=9&a=x",
                   &d));
  EXPECT_TRUE(d.enabled());
  EXPECT_EQ(d.filter().name(), "n");
  EXPECT_EQ(d.filter().ids_size(), 2);
  EXPECT_EQ(d.labels().at("k"), 3);
  EXPECT_EQ(d.tags_size(), 2);
  EXPECT_EQ(d.ratio(), 0.5);
  EXPECT_EQ(d.count(), 7u);
  // The length is passed because the literal begins with a NUL, at which a plain C string would
  // end, leaving nothing to compare.
  EXPECT_EQ(d.blob(), std::string("\x00\xff", 2));
  EXPECT_EQ(d.since().seconds(), 1700000000);
  // The wrapper message takes the bare text "9" as its value; the key needs no ".value".
  EXPECT_EQ(d.limit().value(), 9);
  EXPECT_EQ(d.a(), "x");
}

TEST(QueryBinding, UnknownKeysAndFilteredKeysAreSkipped) {
  gatewaytest::ListRolesRequest req;
  // Set beforehand so that a filtered key that was bound after all would be seen overwriting it.
  req.set_search("from path");
  std::vector<std::string> notes;
  // The filter entry "filter" also covers "filter.name", being a prefix of its path, while "page"
  // is not filtered and must still be bound.
  ASSERT_TRUE(Bind("foo=1&search=other&filter.name=q&page=2", &req, {"search", "filter"}, &notes));
  EXPECT_EQ(req.search(), "from path");
  // Skipping has to happen before the path is walked, or an empty submessage would be left behind.
  EXPECT_FALSE(req.has_filter());
  EXPECT_EQ(req.page(), 2);
  // Filtered keys are skipped silently, so the only note is the one for "foo".
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "field not found in \"gatewaytest.ListRolesRequest\": \"foo\"");
}

TEST(QueryBinding, ErrorTexts) {
  // `want` is the whole text. Values that do not convert carry the prefix `parsing field "k": `,
  // while failures of the path, the oneof, the number of values or the URL decoding stand without
  // it. 99999999999 is out of range because `page` ends at 2147483647.
  struct {
    const char* query;
    const char* want;
  } cases[] = {
      {"role_type=7", "parsing field \"role_type\": \"7\" is not a valid value"},
      {"role_type=bogus", "parsing field \"role_type\": \"bogus\" is not a valid value"},
      {"page=abc", "parsing field \"page\": strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"page=99999999999", "parsing field \"page\": strconv.ParseInt: parsing \"99999999999\": value out of range"},
      // Query integers are decimal only.
      {"page=0x1", "parsing field \"page\": strconv.ParseInt: parsing \"0x1\": invalid syntax"},
      {"page=1_0", "parsing field \"page\": strconv.ParseInt: parsing \"1_0\": invalid syntax"},
      {"page=", "parsing field \"page\": strconv.ParseInt: parsing \"\": invalid syntax"},
      {"page=1&page=2", "too many values for field \"page\": 1, 2"},
      {"enabled=yes", "parsing field \"enabled\": strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"count=-1", "parsing field \"count\": strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"ratio=x", "parsing field \"ratio\": strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"search.x=1", "invalid path: \"search\" is not a message"},
      {"filters.name=1", "invalid path: \"filters\" is not a message"},
      {"a=1&b=2", "field already set for oneof \"pick\""},
      {"page=%zz", "invalid URL escape \"%zz\""},
      {"page=1%", "invalid URL escape \"%\""},
      {"page=1;page_size=2", "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    gatewaytest::ListRolesRequest req;
    auto r = Bind(c.query, &req);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().text(), c.want) << c.query;
  }
}

// Setting a field behind a dot also creates the message that holds it, and a slash in the value is
// ordinary text.
TEST(PathBinding, SetsNestedFieldsFromText) {
  gatewaytest::ListRolesRequest req;
  ASSERT_TRUE(PopulateFieldFromPath(&req, "filter.name", "a/b"));
  EXPECT_EQ(req.filter().name(), "a/b");
  EXPECT_FALSE(PopulateFieldFromPath(&req, "page", "x"));
}

// Path integers take the base from their prefix and allow underscores
// between digits; the texts of the failures name the whole value.
TEST(PathBinding, IntegersTakeTheBaseFromTheirPrefix) {
  // The prefix picks the base: "010" is octal 8, and "08" fails because 8 is no octal digit. An
  // underscore may follow the prefix, so "0x_1f" is 31, but "_1" has nothing before it. 0x80000000
  // is 2147483648, one above the largest `page`.
  struct {
    const char* field;
    const char* text;
    // Wide enough for both fields: 4294967295 fits `count` but not the signed 32-bit `page`.
    int64_t want;       // when error is empty
    const char* error;  // the failure text, or ""
  } cases[] = {
      {"page", "26", 26, ""},
      {"page", "0x1A", 26, ""},
      {"page", "0X1a", 26, ""},
      {"page", "010", 8, ""},
      {"page", "0o17", 15, ""},
      {"page", "0b101", 5, ""},
      {"page", "0", 0, ""},
      {"page", "-0x10", -16, ""},
      {"page", "+7", 7, ""},
      {"page", "1_000", 1000, ""},
      {"page", "0x_1f", 31, ""},
      {"page", "-2147483648", -2147483648LL, ""},
      {"page", "08", 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"page", "0x", 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"page", "1__0", 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"page", "_1", 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"page", "1_", 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"page", "2147483648", 0, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"page", "0x80000000", 0, "strconv.ParseInt: parsing \"0x80000000\": value out of range"},
      {"count", "0xffffffff", 4294967295LL, ""},
      {"count", "-1", 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"count", "0x100000000", 0, "strconv.ParseUint: parsing \"0x100000000\": value out of range"},
  };
  for (const auto& c : cases) {
    gatewaytest::ListRolesRequest req;
    auto got = PopulateFieldFromPath(&req, c.field, c.text);
    // Everything but "page" is read from `count`, so a case for a third field needs its own branch
    // here. The value is compared only when binding succeeded.
    int64_t value = std::string_view(c.field) == "page" ? req.page() : static_cast<int64_t>(req.count());
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(value, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // The converter's text alone: the gateway puts the parameter's name in front.
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// A variable that names one field of the request itself (the common route)
// keeps every rule of path binding: each kind of field, the JSON name, a
// field the request does not have (left alone), a list and a oneof.
TEST(PathBinding, OneFieldOfEachKind) {
  struct {
    const char* field;
    const char* text;
    const char* want;   // the request in text format after binding, when error is empty
    const char* error;  // the failure text, or ""
  } cases[] = {
      {"search", "a b/c", "search: \"a b/c\"", ""},
      {"pageSize", "0x10", "page_size: 16", ""},
      {"role_type", "QUERY_CUSTOM", "role_type: QUERY_CUSTOM", ""},
      {"role_type", "1", "role_type: QUERY_SYSTEM", ""},
      {"role_type", "NOPE", "", "\"NOPE\" is not a valid value"},
      {"enabled", "true", "enabled: true", ""},
      {"ratio", "0.5", "ratio: 0.5", ""},
      {"blob", "aGk=", "blob: \"hi\"", ""},
      {"since", "2024-01-02T03:04:05Z", "since { seconds: 1704164645 }", ""},
      {"limit", "7", "limit { value: 7 }", ""},
      {"tags", "x", "tags: \"x\"", ""},
      {"a", "first", "a: \"first\"", ""},
      {"no_such_field", "x", "", ""},
  };
  for (const auto& c : cases) {
    gatewaytest::ListRolesRequest req;
    auto got = PopulateFieldFromPath(&req, c.field, c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(got) << c.field << "=" << c.text;
      EXPECT_EQ(got.error().text(), c.error);
      // The expected message is parsed and compared only for cases that succeed.
      continue;
    }
    ASSERT_TRUE(got) << c.field << "=" << c.text << ": " << got.error().text();
    gatewaytest::ListRolesRequest want;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, &want)) << c.want;
    // An extra field set by mistake would change the bytes too. For "no_such_field" the expected
    // text is empty, so binding must succeed and leave the request empty.
    EXPECT_EQ(req.SerializeAsString(), want.SerializeAsString()) << c.field << "=" << c.text << ": " << req.ShortDebugString();
  }

  // A list variable appends; a oneof member is refused once another is set.
  gatewaytest::ListRolesRequest req;
  // These calls share one request on purpose of the check: the second "tags" value must join the
  // first, not replace it.
  ASSERT_TRUE(PopulateFieldFromPath(&req, "tags", "x"));
  ASSERT_TRUE(PopulateFieldFromPath(&req, "tags", "y"));
  EXPECT_EQ(req.tags_size(), 2);
  ASSERT_TRUE(PopulateFieldFromPath(&req, "a", "first"));
  auto second = PopulateFieldFromPath(&req, "b", "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "field already set for oneof \"pick\"");
  // Setting `b` through protobuf would clear `a`, so the surviving value shows that the refusal
  // comes before the write.
  EXPECT_EQ(req.a(), "first");
}

}  // namespace
}  // namespace orvane::gateway::field_values_test
