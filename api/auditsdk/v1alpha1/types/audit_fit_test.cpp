// Fitting events to the audit server's columns and line limit: texts cut on
// character boundaries with the mark, lists cut with the mark, and an event
// with every field at its worst still one line the server takes.

#include "api/auditsdk/v1alpha1/types/audit_fit.h"

#include <gtest/gtest.h>

namespace orvane::auditsdk::v1alpha1::types::audit_fit_test {
namespace {

// Characters of a text as the JSON form counts them: valid UTF-8 sequences,
// and any other byte alone.
size_t Chars(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    bool whole = i + len <= s.size();
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += whole ? len : 1;
  }
  return n;
}

bool ValidUtf8(const std::string& s) {
  Audit a;
  a.Verb = s;
  return MarshalAudit(a)->find("\\ufffd") == std::string::npos;
}

TEST(AuditFit, TextsAreCutOnCharacterBoundariesWithTheMark) {
  const std::string e_acute = "\xC3\xA9";         // 2 bytes
  const std::string han = "\xE6\xB1\x89";         // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";   // 4 bytes
  struct Case {
    const char* what;
    std::string text;
    size_t max;
    bool cut;
    std::string want;  // empty: only the properties are checked
  };
  const Case cases[] = {
      {"exactly the width", std::string(10, 'a'), 10, false, std::string(10, 'a')},
      {"one over", std::string(11, 'a'), 10, true, std::string(9, 'a') + std::string(kCutMark)},
      {"multi-byte at the width is not cut", std::string(5, 'a') + han + han + han + han + han, 10, false, ""},
      {"cut falls inside a 3-byte char", std::string(8, 'a') + han + han + han, 10, true,
       std::string(8, 'a') + han + std::string(kCutMark)},
      {"cut falls inside a 2-byte char", e_acute + e_acute + e_acute + e_acute, 3, true,
       e_acute + e_acute + std::string(kCutMark)},
      {"4-byte chars", emoji + emoji + emoji, 2, true, emoji + std::string(kCutMark)},
      {"a dangling lead byte counts as one char", std::string(4, 'a') + "\xE6\xB1", 5, true,
       std::string(4, 'a') + std::string(kCutMark)},
      {"stray continuation bytes count one each", std::string(20, '\x80'), 5, true,
       std::string(4, '\x80') + std::string(kCutMark)},
      {"width 0 leaves it", std::string(100, 'a'), 0, false, std::string(100, 'a')},
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    EXPECT_EQ(CutText(t, c.max), c.cut) << c.what;
    if (!c.want.empty()) EXPECT_EQ(t, c.want) << c.what;
    if (c.max > 0) EXPECT_LE(Chars(t), c.max) << c.what;
    if (ValidUtf8(c.text)) EXPECT_TRUE(ValidUtf8(t)) << c.what;
  }
}

TEST(AuditFit, FieldsAreCutToTheirColumnsAndListsKeepTheirFirstEntries) {
  Audit a;
  a.ObjectRef.Name = std::string(70 * 1024, 'n');
  a.ObjectRef.Resource = std::string(300, 'r');
  a.UserAgent = std::string(5000, 'u');
  a.User.Username = std::string(256, 'x');
  a.User.Groups.emplace();
  for (int i = 0; i < 100; ++i) a.User.Groups->push_back("g" + std::to_string(i));
  a.SourceIPs = std::vector<std::string>{"10.0.0.1", std::string(1000, 'i')};
  a.ClusterName = "-";
  Audit small = a;
  ASSERT_TRUE(FitAudit(a));
  EXPECT_EQ(a.ObjectRef.Name, std::string(kLongColumnChars - 1, 'n') + std::string(kCutMark));
  EXPECT_EQ(a.ObjectRef.Resource, std::string(kShortColumnChars - 1, 'r') + std::string(kCutMark));
  EXPECT_EQ(a.UserAgent.size(), kLongColumnChars - 1 + kCutMark.size());
  EXPECT_EQ(a.User.Username.size(), kShortColumnChars - 1 + kCutMark.size());
  ASSERT_EQ(a.User.Groups->size(), kMaxListEntries);
  EXPECT_EQ(a.User.Groups->front(), "g0");
  EXPECT_EQ(a.User.Groups->back(), kCutMark);
  EXPECT_EQ(a.SourceIPs->front(), "10.0.0.1");
  EXPECT_EQ(a.ClusterName, "-");

  Audit fine;
  fine.Verb = "Create";
  fine.ObjectRef.Name = std::string(kLongColumnChars, 'n');
  fine.User.Groups = std::vector<std::string>(kMaxListEntries, "g");
  Audit before = fine;
  EXPECT_FALSE(FitAudit(fine));
  EXPECT_EQ(fine, before);
}

// Every text at its worst (escaped characters only, so six bytes each in
// the JSON form) and every list, set and map long: still one line the
// audit server takes, and the first entries are what is kept.
TEST(AuditFit, AnEventWithEveryFieldAtItsMaximumFitsTheLineLimit) {
  const std::string worst(200000, '<');
  Audit a;
  for (std::string* t : {&a.Kind, &a.ApiVersion, &a.Level, &a.AuditID, &a.Stage, &a.RequestURI, &a.Verb,
                         &a.User.Username, &a.ImpersonatedUser.Username, &a.UserAgent, &a.ObjectRef.Name,
                         &a.ObjectRef.Resource, &a.ObjectRef.Namespace, &a.ObjectRef.ApiGroup, &a.ObjectRef.ApiVersion,
                         &a.ResponseStatus.Status, &a.ResponseStatus.Reason, &a.Annotations.AuthorizationK8SIoDecision,
                         &a.Annotations.AuthorizationK8SIoReason, &a.ClusterName}) {
    *t = worst;
  }
  auto many = [&](char c) {
    std::vector<std::string> v;
    for (int i = 0; i < 500; ++i) v.push_back(std::string(1, c) + std::to_string(i) + std::string(5000, '&'));
    return v;
  };
  a.User.Groups = many('u');
  a.ImpersonatedUser.Groups = many('i');
  a.SourceIPs = many('s');
  a.ResponseStatus.Metadata.emplace();
  for (const auto& m : many('m')) a.ResponseStatus.Metadata->insert(m);
  a.ExtraExplain.emplace();
  for (const auto& k : many('k')) (*a.ExtraExplain)[k] = std::string(5000, '>');

  ASSERT_TRUE(FitAudit(a));
  auto line = MarshalAudit(a);
  ASSERT_TRUE(line);
  EXPECT_LE(line->size() + 1, kMaxEventLineBytes);
  EXPECT_EQ(a.SourceIPs->back(), kCutMark);
  EXPECT_EQ(a.SourceIPs->front().substr(0, 2), "s0");
  EXPECT_EQ(a.ObjectRef.Name.size(), kLongColumnChars - 1 + kCutMark.size());
  // Fitting again changes nothing: the event already fits.
  Audit again = a;
  FitAudit(again);
  EXPECT_EQ(again, a);
  // What the audit server reads back is the event as fitted.
  auto back = UnmarshalAudit(*line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ObjectRef.Name, a.ObjectRef.Name);
}

}  // namespace
}  // namespace orvane::auditsdk::v1alpha1::types::audit_fit_test
