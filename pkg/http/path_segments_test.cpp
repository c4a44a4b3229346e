#include "pkg/http/path_segments.h"

#include <gtest/gtest.h>

namespace orvane::http::path_segments_test {
namespace {

TEST(PathSegment, RefusesWhatWouldLeaveItsSegmentAndEscapesTheRest) {
  const struct {
    std::string_view value;
    std::string_view want;  // the encoded segment, or empty when refused
  } cases[] = {
      // Refused: as sent, or once (or more often) percent-decoded.
      {"", ""},
      {".", ""},
      {"..", ""},
      {"%2E", ""},
      {"%2E%2E", ""},
      {"%2e.", ""},
      {".%2e", ""},
      {"%252E%252E", ""},  // a server that decodes twice meets ".."
      {"a/b", ""},
      {"/", ""},
      {"a%2Fb", ""},
      {"a%2fb", ""},
      {"%252F", ""},
      {"../x", ""},
      // Kept, each as one encoded segment.
      {"...", "..."},
      {".a", ".a"},
      {"a.", "a."},
      {"8f14e45f-ceea-467f-a0e6-1c3b8c4b8c4e", "8f14e45f-ceea-467f-a0e6-1c3b8c4b8c4e"},
      {"a b?c#d;e", "a%20b%3Fc%23d%3Be"},
      {"100%", "100%25"},    // not an escape: taken as text
      {"%41", "%2541"},      // decodes to "A": harmless, sent as the text it is
      {"a\\b", "a%5Cb"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    auto got = PathSegment(c.value);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << "'" << c.value << "' gave " << *got;
      EXPECT_TRUE(IsRefusedPathSegment(got.error())) << c.value;
      EXPECT_TRUE(got.error().text().starts_with("invalid path segment: ")) << got.error().text();
      EXPECT_FALSE(PathSegmentFault(c.value).empty()) << c.value;
    } else {
      ASSERT_TRUE(got.has_value()) << "'" << c.value << "': " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.value;
      EXPECT_TRUE(PathSegmentFault(c.value).empty()) << c.value;
    }
  }
}

TEST(JoinPath, JoinsEncodedSegmentsAndFailsOnTheFirstRefusedOne) {
  auto ok = JoinPath("http://h:1/auth/admin/realms", {"orvane", "users", "u 1", "groups"});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, "http://h:1/auth/admin/realms/orvane/users/u%201/groups");
  EXPECT_EQ(JoinPath("/base", {}).value(), "/base");

  for (std::string_view bad : {"..", "", "%2E%2E", "a/b"}) {
    auto refused = JoinPath("http://h:1/auth/admin/realms", {"orvane", "users", bad});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(IsRefusedPathSegment(refused.error())) << bad;
    // The refused value is kept for logs, never put in the text.
    EXPECT_EQ(refused.error().As<RefusedPathSegment>()->value, bad);
  }
  EXPECT_FALSE(IsRefusedPathSegment(Error("other")));
}

}  // namespace
}  // namespace orvane::http::path_segments_test
