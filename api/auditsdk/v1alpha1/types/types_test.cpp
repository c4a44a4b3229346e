// The JSON form of the audit event: what the client sends and the audit
// server stores, and what the audit server reads back.

#include "api/auditsdk/v1alpha1/types/types.h"

#include <gtest/gtest.h>

namespace orvane::auditsdk::v1alpha1::types::types_test {
namespace {

// Serves in both directions: as the exact text an empty record must produce and as input that must
// read back to an empty record. Lists and maps that were never set appear as null, and the times
// show year 1, the default of Timestamp. Adding, renaming or moving a member of Audit changes this
// text.
constexpr char kEmptyEvent[] =
    R"({"kind":"","apiVersion":"","level":"","auditID":"","stage":"","requestURI":"","verb":"",)"
    R"("user":{"username":"","groups":null},"impersonatedUser":{"username":"","groups":null},)"
    R"("sourceIPs":null,"userAgent":"",)"
    R"("objectRef":{"name":"","resource":"","namespace":"","apiGroup":"","apiVersion":""},)"
    R"("responseStatus":{"metadata":null,"status":"","reason":"","code":0},)"
    R"("requestReceivedTimestamp":"0001-01-01T00:00:00Z","stageTimestamp":"0001-01-01T00:00:00Z",)"
    R"("annotations":{"authorization.k8s.io/decision":"","authorization.k8s.io/reason":""},)"
    R"("clusterName":"","extraExplain":null})";

// Shared by the exact-text test and the round trip, so changing a value here means changing the
// expected text as well. AuditID is left unset and is therefore written as an empty string.
Audit FullEvent() {
  Audit a;
  a.Kind = "Event";
  a.ApiVersion = "audit.orvane.io/v1";
  a.Level = "RequestResponse";
  a.Stage = "ResponseComplete";
  a.RequestURI = "/v1alpha1.user.User/CreateUser";
  a.Verb = "Create";
  a.User = {"alice", std::vector<std::string>{"g1", "g2"}};
  // A set but empty list, to be written as [] where an unset one gives null.
  a.ImpersonatedUser = {"bob", std::vector<std::string>{}};
  a.SourceIPs = std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  a.UserAgent = "curl/8.0";
  a.ObjectRef = {"u1", "user", "ns", "g", "v1"};
  // Given out of order; std::set sorts it, so "a" is written before "b". The map in ExtraExplain
  // is sorted by key in the same way.
  a.ResponseStatus.Metadata = std::set<std::string>{"b", "a"};
  a.ResponseStatus.Status = "Success";
  a.ResponseStatus.Reason = "ok";
  a.ResponseStatus.Code = 201;
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023, so at eight hours east the text shows
  // 06:13:20 on the 15th.
  a.RequestReceivedTimestamp = Timestamp::FromUnixNano(1700000000123456789, 8 * 3600);
  a.StageTimestamp = Timestamp::FromUnixNano(1700000001000000000);
  a.Annotations = {"allow", "RBAC"};
  a.ClusterName = "-";
  a.ExtraExplain = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  return a;
}

// The comparison covers the whole text, so the order of members counts as much as their values.
TEST(AuditJson, EmptyEventWritesEveryMemberInOrder) {
  auto text = MarshalAudit(Audit{});
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, kEmptyEvent);
}

TEST(AuditJson, FullEventWritesSetListsMapsAndTimes) {
  auto text = MarshalAudit(FullEvent());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            R"({"kind":"Event","apiVersion":"audit.orvane.io/v1","level":"RequestResponse","auditID":"",)"
            R"("stage":"ResponseComplete","requestURI":"/v1alpha1.user.User/CreateUser","verb":"Create",)"
            R"("user":{"username":"alice","groups":["g1","g2"]},"impersonatedUser":{"username":"bob","groups":[]},)"
            R"("sourceIPs":["10.0.0.1","10.0.0.2"],"userAgent":"curl/8.0",)"
            R"("objectRef":{"name":"u1","resource":"user","namespace":"ns","apiGroup":"g","apiVersion":"v1"},)"
            R"("responseStatus":{"metadata":{"a":{},"b":{}},"status":"Success","reason":"ok","code":201},)"
            R"("requestReceivedTimestamp":"2023-11-15T06:13:20.123456789+08:00",)"
            R"("stageTimestamp":"2023-11-14T22:13:21Z",)"
            R"("annotations":{"authorization.k8s.io/decision":"allow","authorization.k8s.io/reason":"RBAC"},)"
            R"("clusterName":"-","extraExplain":{"a":"2","z":"1"}})");
}

// The comparison is member by member and includes the offsets of both times. The empty event is
// read as well, because null must come back as an unset list or map: an empty one would not equal
// the default record.
TEST(AuditJson, RoundTripKeepsEveryField) {
  Audit a = FullEvent();
  auto text = MarshalAudit(a);
  ASSERT_TRUE(text);
  auto back = UnmarshalAudit(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, a);
  auto empty = UnmarshalAudit(kEmptyEvent);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, Audit{});
}

// Looks at the written form alone. UnmarshalAudit refuses texts with an escaped NUL or backspace,
// so some of these rows could not be read back.
TEST(AuditJson, TextsEscapeHtmlControlAndInvalidUtf8) {
  struct Case {
    std::string in, want;
  };
  // The row with a NUL passes its length, three letters and three control bytes, because the
  // literal would otherwise end at the NUL. Invalid UTF-8 is replaced byte by byte: ff and the
  // unfinished c3 give two replacement characters, and the three bytes of an encoded surrogate
  // give three. U+2028 and U+2029 are valid in JSON but end a line in older JavaScript; they are
  // written as escapes.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)"},
      {"back\\slash\n\r\t\b\f", R"(back\\slash\n\r\t\b\f)"},
      {std::string("nul\x00\x01\x1f", 6), R"(nul\u0000\u0001\u001f)"},
      {"中文 é", "中文 é"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},
      {"bad\xff\xc3", R"(bad\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) {
    Audit a;
    a.Verb = c.in;
    auto text = MarshalAudit(a);
    ASSERT_TRUE(text);
    // The key and both quotes are part of the search, so the whole value has to match and not just
    // a piece of it.
    EXPECT_NE(text->find("\"verb\":\"" + c.want + "\""), std::string::npos) << *text;
  }
}

// Each row is checked both ways: the time must format to the text, and the text must parse back to
// an equal time. The row for -1 nanosecond covers rounding below the epoch, and the one at -05:30
// covers a day that changes because of the offset.
TEST(AuditTimestamp, FormatsRfc3339WithTrimmedFractionAndOffset) {
  struct Case {
    Timestamp t;
    const char* want;
  };
  const Case cases[] = {
      {Timestamp{}, "0001-01-01T00:00:00Z"},
      {Timestamp::FromUnixNano(0), "1970-01-01T00:00:00Z"},
      {Timestamp::FromUnixNano(1500000000), "1970-01-01T00:00:01.5Z"},
      {Timestamp::FromUnixNano(1000001), "1970-01-01T00:00:00.001000001Z"},
      {Timestamp::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z"},
      {Timestamp::FromUnixNano(0, 8 * 3600), "1970-01-01T08:00:00+08:00"},
      {Timestamp::FromUnixNano(0, -(5 * 3600 + 30 * 60)), "1969-12-31T18:30:00-05:30"},
  };
  for (const auto& c : cases) {
    auto text = c.t.Format();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    auto back = Timestamp::Parse(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().text();
    // Equality includes the offset, so parsing may not normalise a time to UTC.
    EXPECT_EQ(*back, c.t) << c.want;
  }
  EXPECT_TRUE(Timestamp{}.IsZero());
  // The zero time is the start of year 1; the Unix epoch is an ordinary time.
  EXPECT_FALSE(Timestamp::FromUnixNano(0).IsZero());
}

// The year limit applies to the fields as shown, not to the instant. 23:00 on the last day of 9999
// at -02:00 is 01:00 on the first day of year 10000 in UTC, so the same instant can be written at
// one offset and not at the other.
TEST(AuditTimestamp, YearOutsideFourDigitsCannotBeWritten) {
  auto t = Timestamp::Parse("9999-12-31T23:00:00-02:00");  // year 10000 in UTC
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Format());  // shown at its own offset it is still year 9999
  Audit a;
  // Only the offset is changed, yet this alone makes the whole event fail to marshal.
  a.StageTimestamp = t->UTC();
  auto text = MarshalAudit(a);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(AuditTimestamp, ParseRefusesMalformedTimes) {
  // Most rows break one rule of the form: a missing zone, month 13, 30 February, hour 24, a point
  // without digits, an offset without its colon, text after the zone. The five-digit year fails
  // because a fifth digit stands where the first hyphen belongs.
  for (const char* bad : {"", "2023-11-15", "2023-11-15 06:13:20Z", "2023-11-15T06:13:20", "2023-13-01T00:00:00Z",
                          "2023-02-30T00:00:00Z", "2023-11-15T24:00:00Z", "2023-11-15T06:13:20.Z",
                          "2023-11-15T06:13:20+0800", "2023-11-15T06:13:20Zjunk", "20231-11-15T06:13:20Z"}) {
    EXPECT_FALSE(Timestamp::Parse(bad)) << bad;
  }
  // The tenth digit is accepted and dropped, leaving nine.
  auto long_fraction = Timestamp::Parse("2023-11-15T06:13:20.1234567891Z");
  ASSERT_TRUE(long_fraction);
  EXPECT_EQ(long_fraction->Nanos(), 123456789);
}

// Letter case in keys, unknown members and nulls are tolerated at every level, while a value of
// the wrong JSON type is refused.
TEST(AuditJson, ReadingIsLenientOnKeysAndStrictOnTypes) {
  auto a = UnmarshalAudit(R"({"VERB":"Create","Kind":"Event","unknown":{"x":[1,2]},)"
                          R"("user":{"UserName":"alice","groups":["a",null]},"sourceips":["1.2.3.4"],)"
                          R"("responseStatus":{"code":404,"metadata":{"k":{}}},"extraExplain":{"k":null},)"
                          R"("stageTimestamp":"2023-11-15T06:13:20.5+08:00","requestReceivedTimestamp":null})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Verb, "Create");
  EXPECT_EQ(a->Kind, "Event");
  EXPECT_EQ(a->User.Username, "alice");
  // A null inside a list keeps its place as an empty text, so the list still has two entries. A
  // null map value likewise keeps its key.
  EXPECT_EQ(a->User.Groups, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(a->SourceIPs, (std::vector<std::string>{"1.2.3.4"}));
  EXPECT_EQ(a->ResponseStatus.Code, 404);
  EXPECT_EQ(a->ResponseStatus.Metadata, (std::set<std::string>{"k"}));
  EXPECT_EQ(a->ExtraExplain, (std::map<std::string, std::string>{{"k", ""}}));
  // 06:13:20.5 at +08:00 is 22:13:20.5 UTC on the day before, half a second after 1700000000.
  EXPECT_EQ(a->StageTimestamp.UnixMilli(), 1700000000500);
  EXPECT_EQ(a->StageTimestamp.OffsetSeconds(), 8 * 3600);
  EXPECT_TRUE(a->RequestReceivedTimestamp.IsZero());
  // The record was absent from the input, so its list stays unset rather than empty.
  EXPECT_FALSE(a->ImpersonatedUser.Groups.has_value());

  // An exact key wins over one that differs in case; a later one overwrites.
  auto b = UnmarshalAudit(R"({"verb":"A","Verb":"B"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Verb, "B");

  // The large code is the highest unsigned 64-bit value: it would fit in 64 bits without a sign
  // but is out of range for int64.
  for (const char* bad : {R"({"verb":1})", R"({"user":"alice"})", R"({"sourceIPs":"1.2.3.4"})",
                          R"({"sourceIPs":[1]})", R"({"responseStatus":{"code":"200"}})",
                          R"({"responseStatus":{"code":1.5}})", R"({"responseStatus":{"code":18446744073709551615}})",
                          R"({"responseStatus":{"metadata":{"k":1}}})", R"({"stageTimestamp":12})",
                          R"({"stageTimestamp":"yesterday"})", R"({"extraExplain":{"k":1}})", "[]", "", "{", "{} x"}) {
    EXPECT_FALSE(UnmarshalAudit(bad)) << bad;
  }
  auto err = UnmarshalAudit(R"({"user":{"username":7}})");
  ASSERT_FALSE(err);
  // The path is built from the JSON member names, not the C++ ones, and leads down through the
  // enclosing record.
  EXPECT_EQ(err.error().text(), "json: cannot unmarshal number into field Audit.user.username of type string");
}

}  // namespace
}  // namespace orvane::auditsdk::v1alpha1::types::types_test
