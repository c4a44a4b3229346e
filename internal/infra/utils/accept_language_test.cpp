/*
 * Runs header values through a context's incoming metadata and checks which of the two languages
 * comes out. It also separates an unmatched or unreadable value, which still yields a language,
 * from a missing one.
 */
#include "internal/infra/utils/accept_language.h"

#include <gtest/gtest.h>

#include "pkg/base/metadata.h"

namespace orvane::utils {
namespace accept_language_test {
namespace {

// Builds the context as a forwarded request would carry it, with the header under its metadata
// key.
Context WithLanguage(const std::string& value) {
  IncomingMetadata md;
  md.md.Append("grpcgateway-accept-language", value);
  return Context::Background().WithValue(std::move(md));
}

TEST(GetAcceptLanguage, MatchesTheSupportedLanguages) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"en-GB", "en-US"},
      {"en-US,en;q=0.9", "en-US"},
      {"zh-TW", "zh-CN"},
      {"zh-CN,zh;q=0.9,en;q=0.8", "zh-CN"},
      {"fr", "en-US"},       // no match, Latin script
      {"de-DE,fr;q=0.5", "en-US"},
      {"ja", "zh-CN"},       // no match, another script
      {"ru", "zh-CN"},
      {"ko,en;q=0.1", "en-US"},  // a later real match beats the fallback
      {"@@not a language@@", "zh-CN"},
      {"", "zh-CN"},
  };
  // Both functions must agree here, since a present value, even an empty one, gives a non-empty
  // language.
  for (const auto& c : cases) {
    EXPECT_EQ(GetAcceptLanguage(WithLanguage(c.header)), c.want) << c.header;
    EXPECT_EQ(GetDefaultLanguage(WithLanguage(c.header)), c.want) << c.header;
  }
}

TEST(GetAcceptLanguage, WithoutTheHeader) {
  EXPECT_EQ(GetAcceptLanguage(Context::Background()), "");
  EXPECT_EQ(GetDefaultLanguage(Context::Background()), "zh-CN");
  // Metadata that lacks the key must act like no metadata at all.
  IncomingMetadata other;
  other.md.Append("authorization", "x");
  Context ctx = Context::Background().WithValue(other);
  EXPECT_EQ(GetAcceptLanguage(ctx), "");
  EXPECT_EQ(GetDefaultLanguage(ctx), "zh-CN");
}

}  // namespace
}  // namespace accept_language_test
}  // namespace orvane::utils
