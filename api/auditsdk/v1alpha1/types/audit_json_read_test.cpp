// Reading an event line as the audit server does: what it takes, what it
// refuses, and that nothing in a line can run it past the line's end or
// deepen its stack.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/auditsdk/v1alpha1/types/types.h"

namespace orvane::auditsdk::v1alpha1::types::audit_json_read_test {
namespace {

// The value is pasted in as raw JSON text, so a case can hand over something malformed or of the
// wrong type. The text before it is 23 bytes long, which puts the first byte of the value at
// offset 23; expected error offsets count from there.
std::string Verb(std::string_view value_json) { return R"({"kind":"Event","verb":)" + std::string(value_json) + "}"; }

// Lines that must be accepted, each with the exact text its verb must end up holding. The raw
// string literals keep their backslashes, so it is the JSON reader and not the C++ compiler that
// resolves those escapes.
TEST(AuditJsonRead, TextsAreUnescapedAndUnicodeKept) {
  struct Case {
    const char* what;
    std::string line;
    std::string verb;
  };
  const Case cases[] = {
      {"plain", Verb(R"("Create")"), "Create"},
      {"simple escapes", Verb(R"("q\" b\\ s\/ \n\r\t")"), "q\" b\\ s/ \n\r\t"},
      {"html-safe escapes", Verb(R"("\u003c\u003e\u0026")"), "<>&"},
      {"escaped BMP and a surrogate pair", Verb(R"("\u00e9\u4E2D\ud83d\ude00")"), "é中😀"},
      {"raw UTF-8", Verb("\"é中😀\""), "é中😀"},
      {"escape after raw UTF-8", Verb(R"("中\n")"), "中\n"},
      {"empty", Verb(R"("")"), ""},
      {"null leaves it empty", Verb("null"), ""},
      {"blanks everywhere", " \t{ \"verb\" :\r\n\"V\" , \"kind\" : \"Event\" } \n", "V"},
      {"key in another case", R"({"VeRb":"V"})", "V"},
      {"later member wins", R"({"verb":"A","verb":"B"})", "B"},
      {"escaped key", R"({"v\u0065rb":"V"})", "V"},
      {"unknown members of every type", R"({"x":{"a":[1,-2.5e+3,{"b":null}],"c":true,"d":false},"y":[],"z":{},)"
                                        R"("w":"\u00e9\n","verb":"V"})", "V"},
      {"unknown member inside a record", R"({"user":{"uid":[1,{"k":"v"}],"username":"u"},"verb":"V"})", "V"},
      // never stored, so only its syntax counts
      {"NUL and controls in an unknown member", R"({"requestObject":{"data":"\u0000\b\u0001"},"verb":"V"})", "V"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = UnmarshalAudit(c.line);
    // The result is dereferenced next, so a refused line has to end the test here; the rows after
    // it are then not run.
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->Verb, c.verb);
  }

  // Deep nesting in an unknown member is read without recursion.
  const std::string deep = R"({"x":)" + std::string(30000, '[') + std::string(30000, ']') + R"(,"verb":"V"})";
  // A reader that made one call per bracket would be 30,000 calls deep here. The verb after the
  // brackets shows that reading resumes at the right level once they are closed.
  auto a = UnmarshalAudit(deep);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Verb, "V");

  // A long text is read whole: the record is fitted after reading.
  auto longer = UnmarshalAudit(Verb("\"" + std::string(60000, 'v') + "\""));
  ASSERT_TRUE(longer);
  // The size counts only the letters between the quotes, so an exact match rules out a cut at some
  // smaller buffer or field limit.
  EXPECT_EQ(longer->Verb.size(), 60000u);
}

// Each line must fail, and for the expected reason. Input that stops too early is told apart from
// a wrong character: an open "{" reports an unexpected end, while {"verb"} has a brace where a
// colon belongs and is invalid JSON.
TEST(AuditJsonRead, MalformedLinesAreRefused) {
  struct Case {
    const char* what;
    std::string line;
    std::string reason;  // the start of the error text; empty: any
  };
  using namespace std::string_literals;
  // The raw NUL row needs the s suffix, since a plain literal would end at the NUL; its offset is
  // 23 for the quote, 24 for the a, 25 for the NUL. In the raw control row a z follows \x01
  // because a b would be taken into the hex escape. Among the bad UTF-8, c0 af is a two-byte
  // spelling of "/" and ed a0 80 encodes the surrogate U+D800. The code rows sit one past each end
  // of int64, and 2e2 is refused although it equals 200: the number must be written as a plain
  // integer.
  const Case cases[] = {
      // control characters and NUL, raw or escaped
      {"raw NUL", Verb("\"a\0b\""s), "invalid JSON at offset 25: control character in a string"},
      {"raw control", Verb("\"a\x01z\""), "invalid JSON"},
      {"raw line feed", Verb("\"a\nb\""), "invalid JSON"},
      {"escaped NUL", Verb(R"("a\u0000b")"), "a text holds a NUL character"},
      {"escaped control", Verb(R"("a\u001fb")"), "a text holds a control character"},
      {"backspace", Verb(R"("a\bb")"), "a text holds a control character"},
      {"NUL in a key", "{\"ve\\u0000rb\":\"V\"}", "a text holds a NUL character"},
      // bad text
      {"invalid UTF-8", Verb("\"\xff\""), "invalid JSON"},
      {"overlong UTF-8", Verb("\"\xc0\xaf\""), "invalid JSON"},
      {"raw surrogate", Verb("\"\xed\xa0\x80\""), "invalid JSON"},
      {"cut UTF-8 sequence", Verb("\"\xe4\xb8\""), "invalid JSON"},
      {"lone high surrogate", Verb(R"("\ud800")"), "invalid JSON"},
      {"high surrogate and a letter", Verb(R"("\ud800\u0041")"), "invalid JSON"},
      {"lone low surrogate", Verb(R"("\udc00")"), "invalid JSON"},
      {"unknown escape", Verb(R"("\x41")"), "invalid JSON"},
      {"short \\u escape", Verb(R"("\u12")"), "invalid JSON"},
      {"unterminated string", R"({"verb":"abc)", "unexpected end of JSON input"},
      // bad syntax
      {"empty", "", "unexpected end of JSON input"},
      {"blanks", "  ", "unexpected end of JSON input"},
      {"open object", "{", "unexpected end of JSON input"},
      {"member without a value", R"({"verb"})", "invalid JSON"},
      {"member with an empty value", R"({"verb":})", "invalid JSON"},
      {"trailing comma", R"({"verb":"V",})", "invalid JSON"},
      {"leading comma", R"({,"verb":"V"})", "invalid JSON"},
      {"unquoted key", R"({verb:"V"})", "invalid JSON"},
      {"single quotes", R"({'verb':'V'})", "invalid JSON"},
      {"text after the object", R"({} x)", "invalid JSON"},
      {"two objects", R"({}{})", "invalid JSON"},
      {"bad literal", R"({"x":nul})", "invalid JSON"},
      {"leading zero", R"({"x":01})", "invalid JSON"},
      {"bare minus", R"({"x":-})", "invalid JSON"},
      {"fraction without digits", R"({"x":1.})", "invalid JSON"},
      {"bad array in an unknown member", R"({"x":[1 2]})", "invalid JSON"},
      {"bad object in an unknown member", R"({"x":{"a" 1}})", "invalid JSON"},
      {"unclosed array in an unknown member", R"({"x":[[1])", "unexpected end of JSON input"},
      {"bad syntax after a known member", R"({"verb":"V","x":[}])", "invalid JSON"},
      // no event
      {"array", "[]", "json: cannot unmarshal array into value of type types.Audit"},
      {"string", R"("x")", "json: cannot unmarshal string into value of type types.Audit"},
      {"number", "5", "json: cannot unmarshal number into value of type types.Audit"},
      // wrong types
      {"number for a text", Verb("5"), "json: cannot unmarshal number into field Audit.verb of type string"},
      {"bool for a text", Verb("true"), "json: cannot unmarshal bool into field Audit.verb of type string"},
      {"object for a text", Verb("{}"), "json: cannot unmarshal object into field Audit.verb of type string"},
      {"text for a record", R"({"user":"alice"})",
       "json: cannot unmarshal string into field Audit.user of type types.User"},
      {"number in a record", R"({"objectRef":{"name":7}})",
       "json: cannot unmarshal number into field Audit.objectRef.name of type string"},
      {"text for a list", R"({"sourceIPs":"1.2.3.4"})",
       "json: cannot unmarshal string into field Audit.sourceIPs of type []string"},
      {"number in a list", R"({"sourceIPs":["a",1]})",
       "json: cannot unmarshal number into field Audit.sourceIPs of type string"},
      {"text for the code", R"({"responseStatus":{"code":"200"}})",
       "json: cannot unmarshal string into field Audit.responseStatus.code of type int64"},
      {"fraction for the code", R"({"responseStatus":{"code":1.5}})",
       "json: cannot unmarshal number 1.5 into field Audit.responseStatus.code of type int64"},
      {"exponent for the code", R"({"responseStatus":{"code":2e2}})", "json: cannot unmarshal number 2e2"},
      {"code above int64", R"({"responseStatus":{"code":9223372036854775808}})", "json: cannot unmarshal number"},
      {"code below int64", R"({"responseStatus":{"code":-9223372036854775809}})", "json: cannot unmarshal number"},
      {"number in the metadata", R"({"responseStatus":{"metadata":{"k":1}}})",
       "json: cannot unmarshal number into field Audit.responseStatus.metadata of type struct {}"},
      {"number in the extra map", R"({"extraExplain":{"k":1}})",
       "json: cannot unmarshal number into field Audit.extraExplain of type string"},
      {"array for the extra map", R"({"extraExplain":[]})",
       "json: cannot unmarshal array into field Audit.extraExplain of type map[string]string"},
      {"number for a time", R"({"stageTimestamp":12})", "Time.UnmarshalJSON: input is not a JSON string"},
      {"bad time", R"({"stageTimestamp":"yesterday"})", "parsing time \"yesterday\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = UnmarshalAudit(c.line);
    // Reading the error below needs a failed result, so a line that is wrongly accepted ends the
    // test.
    ASSERT_FALSE(a);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It lets a row leave out the tail of a message, such as the offset, and an empty reason
    // would match any error.
    EXPECT_EQ(a.error().text().rfind(c.reason, 0), 0u) << a.error().text();
  }
}

// Writes a record and reads it back, with values chosen to strain the escaping: quotes, a tab, a
// line feed, HTML characters and text outside ASCII.
TEST(AuditJsonRead, EveryFieldOfTheWrittenFormReadsBack) {
  // Every member gets a value other than its default, so one lost in either direction breaks the
  // final comparison. A member added to Audit has to be set here too; left at its default it would
  // compare equal even if it were never written.
  Audit a;
  a.Kind = "Event";
  a.ApiVersion = "audit.orvane.io/v1";
  a.Level = "RequestResponse";
  a.AuditID = "id-1";
  a.Stage = "ResponseComplete";
  a.RequestURI = "/v1alpha1.user.User/CreateUser?x=<&>";
  a.Verb = "Create";
  a.User = {"alice \"a\"", std::vector<std::string>{"g1", "组"}};
  // Set but empty, which differs from never set: it must come back as an empty list and not as
  // null.
  a.ImpersonatedUser = {"bob", std::vector<std::string>{}};
  a.SourceIPs = std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  a.UserAgent = "curl/8.0\ttab";
  a.ObjectRef = {"u1", "user", "ns", "g", "v1"};
  a.ResponseStatus.Metadata = std::set<std::string>{"b", "a"};
  a.ResponseStatus.Status = "Success";
  a.ResponseStatus.Reason = "line one\nline two";
  a.ResponseStatus.Code = -201;
  // The fraction uses all nine digits and the offset is not zero. Both take part in the
  // comparison, so the same instant read back in UTC would fail.
  a.RequestReceivedTimestamp = Timestamp::FromUnixNano(1700000000123456789, 8 * 3600);
  a.StageTimestamp = Timestamp::FromUnixNano(1700000001000000000);
  a.Annotations = {"allow", "RBAC"};
  a.ClusterName = "-";
  // The line separator sits in a key, so map keys have to survive escaping as well as values do.
  a.ExtraExplain = std::map<std::string, std::string>{{"z", "1"}, {"a\u2028", "2"}};
  auto line = MarshalAudit(a);
  ASSERT_TRUE(line);
  auto back = UnmarshalAudit(*line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, a);
}

}  // namespace
}  // namespace orvane::auditsdk::v1alpha1::types::audit_json_read_test
