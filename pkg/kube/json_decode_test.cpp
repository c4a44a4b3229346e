// The fast decoder gives exactly nlohmann's document (number kinds included)
// and never accepts text nlohmann refuses.
#include "pkg/kube/json_decode.h"

#include <gtest/gtest.h>

namespace orvane::kube::json_decode_test {
namespace {

// Equal values of the same kinds all the way down: nlohmann's == counts an
// unsigned 1 equal to a signed 1, and the difference shows in later reads.
void ExpectSameDocument(const Object& got, const Object& want, const std::string& where = "$") {
  // A failed ASSERT returns from this call alone, so the caller goes on to its remaining members.
  // Checking the type first keeps the container steps below from running on values of different
  // kinds.
  ASSERT_EQ(got.type(), want.type()) << where;
  if (want.is_object()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    // Both objects iterate in key order, so the two iterators can move in step and a differing key
    // shows up at the first mismatch. The size check above keeps `jt` from running past its end.
    for (auto it = want.begin(), jt = got.begin(); it != want.end(); ++it, ++jt) {
      ASSERT_EQ(jt.key(), it.key()) << where;
      ExpectSameDocument(*jt, *it, where + "." + it.key());
    }
  } else if (want.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (size_t i = 0; i < want.size(); ++i) ExpectSameDocument(got[i], want[i], where + "[" + std::to_string(i) + "]");
  } else {
    // Comparing the printed form tells -0.0 from 0.0, which == would call equal.
    EXPECT_EQ(got.dump(), want.dump()) << where;
  }
}

// One row of a table: `name` labels failures through SCOPED_TRACE, `text` is the input.
struct Case {
  const char* name;
  std::string text;
};

// The integer row sits on both sides of each 64-bit edge: 18446744073709551615 still fits unsigned
// and 18446744073709551616 becomes floating point, while -9223372036854775808 still fits signed
// and -9223372036854775809 does not.
const Case kAccepted[] = {
    {"every kind", R"({"o":{"k":"v"},"a":[1,"x",null],"t":true,"f":false,"n":null,"s":"text","i":7,"e":{},"l":[]})"},
    {"blanks around tokens", " \n\t{ \"a\" : [ 1 , 2 ] ,\r\n \"b\" : { } }  \n"},
    {"a repeated key keeps the last", R"({"a":1,"b":2,"a":{"x":3}})"},
    {"escapes in strings", R"({"s":"q\"b\\s\/n\nt\tu\u00e9\ud83d\ude00\b\f\r"})"},
    {"escapes in keys", R"({"k\"ey":1,"\u0041":2,"tab\tkey":3})"},
    {"raw UTF-8", "{\"s\":\"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\",\"\xc3\xa9\":1}"},
    {"integer kinds and ranges",
     "[0,-0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,"
     "-9223372036854775808,-9223372036854775809,123456789012345678901234567890]"},
    {"floating point", "[1.0,-2.5,1e2,1E-2,0.1,3.141592653589793,-0.0,2.2250738585072014e-308,1.7976931348623157e308]"},
    {"a list as the server sends it",
     R"({"kind":"WidgetList","apiVersion":"example.test/v1","metadata":{"resourceVersion":"42"},"items":[)"
     R"({"metadata":{"name":"w0","namespace":"bench","labels":{"a":"b"}},"spec":{"payload":"xxxx","index":0}},)"
     R"({"metadata":{"name":"w1","namespace":"bench"},"spec":{"payload":"yy\"y","index":1}}]})"},
    {"nested arrays", "[[[[[]]],[[1]]],[]]"},
};

TEST(DecodeJSON, GivesNlohmannsDocument) {
  for (const Case& c : kAccepted) {
    SCOPED_TRACE(c.name);
    Object want = Object::parse(c.text);
    // The decoders take a mutable string, so each one gets a fresh copy and the table stays as
    // written.
    std::string text = c.text;
    auto fast = DecodeJSONFast(text);
    ASSERT_TRUE(fast.has_value()) << "the fast path passed on it";
    ExpectSameDocument(*fast, want);
    // Only the characters are compared; capacity is free to grow.
    EXPECT_EQ(text, c.text) << "the text itself is left alone";
    text = c.text;
    auto decoded = DecodeJSON(text);
    ASSERT_TRUE(decoded.has_value());
    ExpectSameDocument(*decoded, want);
  }
}

TEST(DecodeJSON, LeavesRareDocumentsToNlohmann) {
  const Case cases[] = {
      {"a bare string", R"("text")"},
      {"a bare number", "5"},
      {"null", " null "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // Only the full entry point is checked, since the fast path alone may return nothing for a
    // bare scalar.
    auto decoded = DecodeJSON(text);
    ASSERT_TRUE(decoded.has_value());
    ExpectSameDocument(*decoded, Object::parse(c.text));
  }
}

// A document from a server is read up to 512 levels deep, on either path;
// one nested deeper (beyond simdjson's own limit too) is refused.
TEST(DecodeJSON, BoundsNesting) {
  // Depth 2 gives {"a":[1]}: even levels open an object and odd ones an array. Closers go in at
  // the front, so the innermost level closes first.
  auto nested = [](size_t depth) {  // objects and arrays taking turns
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
      open += i % 2 ? "[" : R"({"a":)";
      close.insert(0, i % 2 ? "]" : "}");
    }
    return open + "1" + close;
  };
  struct DepthCase {
    size_t depth;
    bool read;
  };
  // 512 and 513 pin the two sides of the bound; the larger depths check that refusal comes as an
  // empty result and not as a stack overflow.
  for (const DepthCase c : {DepthCase{10, true}, DepthCase{512, true}, DepthCase{513, false}, DepthCase{3000, false},
                            DepthCase{100000, false}}) {
    SCOPED_TRACE(c.depth);
    const std::string doc = nested(c.depth);
    std::string text = doc;
    auto decoded = DecodeJSON(text);
    ASSERT_EQ(decoded.has_value(), c.read);
    // The comparison recurses once per level, so it runs just for accepted depths, at most 512.
    if (c.read) ExpectSameDocument(*decoded, Object::parse(doc));
    // The same depth as bare brackets: here the innermost level is an empty array, which must
    // count toward the bound like one that holds a value.
    text = std::string(c.depth, '[') + std::string(c.depth, ']');
    EXPECT_EQ(DecodeJSON(text).has_value(), c.read);
  }
}

TEST(DecodeJSON, RefusesWhatIsNotJSON) {
  const Case cases[] = {
      {"empty", ""},
      {"blanks only", "  \n"},
      {"trailing text", R"({"a":1} x)"},
      {"a second document", R"({"a":1}{"b":2})"},
      {"a missing value", R"({"a":})"},
      {"a trailing comma in an object", R"({"a":1,})"},
      {"a trailing comma in an array", "[1,]"},
      {"unterminated", R"({"a":[1,2)"},
      {"an unterminated string", R"({"a":"abc)"},
      {"single quotes", "{'a':1}"},
      {"a leading zero", R"({"a":01})"},
      {"a bare minus", "[-]"},
      {"a bare point", "[1.]"},
      {"a leading point", "[.5]"},
      {"a bare word", "[tru]"},
      {"NaN", "[NaN]"},
      {"an unknown escape", R"({"a":"\q"})"},
      {"a lone surrogate", R"({"a":"\ud800"})"},
      {"a raw control character in a value", std::string("{\"a\":\"x\x01y\"}")},
      {"a raw newline in an escaped value", std::string("{\"a\":\"\\n\ny\"}")},
      {"a raw control character in a key", std::string("{\"a\x01\":1}")},
      {"invalid UTF-8", "{\"a\":\"\xff\"}"},
      {"a truncated UTF-8 sequence", "{\"a\":\"\xc3\"}"},
      {"a key that is not a string", "{1:2}"},
      {"a number beyond the double range", "[1e400]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With exceptions turned off, nlohmann returns a discarded value for bad text. This proves
    // each row is a true refusal case before the decoders are judged by it.
    ASSERT_TRUE(Object::parse(c.text, nullptr, false).is_discarded()) << "nlohmann accepts it: not a refusal case";
    std::string text = c.text;
    // The fast path must refuse by itself here: had it accepted, DecodeJSON's result could differ
    // from nlohmann's.
    EXPECT_FALSE(DecodeJSONFast(text).has_value());
    text = c.text;
    EXPECT_FALSE(DecodeJSON(text).has_value());
  }
}

TEST(DecodeJSON, LargeListOfObjects) {
  // Past the size where each body gets a parser of its own.
  std::string text = R"({"items":[)";
  const std::string payload(2000, 'x');
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) text += ',';
    text += R"({"metadata":{"name":"w)" + std::to_string(i) + R"("},"spec":{"payload":")" + payload + R"(","i":)" +
            std::to_string(i) + "}}";
  }
  text += "]}";
  // 1000 payloads of 2000 characters pass 1 MiB (1048576 bytes) by themselves; the assertion fails
  // if someone shrinks the numbers until the large-body case is no longer reached.
  ASSERT_GT(text.size(), size_t{1} << 20);
  // The expected document is parsed before `text` is handed to the decoder as a mutable string.
  const Object want = Object::parse(text);
  auto fast = DecodeJSONFast(text);
  ASSERT_TRUE(fast.has_value());
  ExpectSameDocument(*fast, want);
}

}  // namespace
}  // namespace orvane::kube::json_decode_test
