/*
 * Runs two tables against the matcher: one scores single pairs with Compare, the other sends
 * Accept-Language text through ParseAcceptLanguage and Best. The second compares the text of the
 * chosen tag, not its confidence. Its two matchers differ in their supported lists and in whether
 * a shared script may decide.
 */
#include "pkg/language/matcher.h"

#include <gtest/gtest.h>

namespace orvane::language::matcher_test {
namespace {

std::vector<Tag> Tags(std::initializer_list<const char*> names) {
  std::vector<Tag> out;
  // Names have to be well-formed tags, as the parse result is dereferenced directly.
  for (const char* n : names) out.push_back(*Parse(n));
  return out;
}

TEST(LanguageMatcher, ScoresLanguageScriptAndRegion) {
  // zh-TW against zh is Hant against Hans, hence Low; zh-HK against zh-Hant agrees on Hant but has
  // region HK against TW, hence High.
  struct Case {
    const char* desired;
    const char* supported;
    Confidence want;
  } cases[] = {
      {"en", "en-US", Confidence::kExact},
      {"zh-CN", "zh", Confidence::kExact},
      {"zh-Hans", "zh", Confidence::kExact},
      {"en-GB", "en-US", Confidence::kHigh},
      {"zh-TW", "zh", Confidence::kLow},
      {"zh-TW", "zh-Hant", Confidence::kExact},
      {"zh-HK", "zh-Hant", Confidence::kHigh},
      {"sr-Latn", "sr", Confidence::kNo},
      {"fr", "en", Confidence::kNo},
      {"no", "nb", Confidence::kExact},
      {"und", "en", Confidence::kNo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(*Parse(c.desired), *Parse(c.supported)), c.want) << c.desired << " vs " << c.supported;
  }
}

TEST(LanguageMatcher, PicksByPreferenceThenFallsBack) {
  Matcher two(Tags({"en", "zh"}));
  // Here zh comes first and is the default, and en-US is the one entry in Latin script.
  Matcher four(Tags({"zh", "zh-Hans", "zh-Hant", "en-US"}), {.prefer_same_script = true});
  struct Case {
    const Matcher* matcher;
    const char* accept;
    const char* want;
  } cases[] = {
      {&two, "zh-CN,zh;q=0.9", "zh"},
      {&two, "fr-FR", "en"},
      {&two, "", "en"},
      {&two, "zh-TW", "zh"},
      {&two, "ja", "en"},
      {&two, "zh-TW,en;q=0.8", "en"},  // a related-script match loses to a real one later on
      {&two, "en-GB,zh;q=0.5", "en"},  // the preferred language wins over a closer later one
      {&four, "en-GB", "en-US"},
      {&four, "zh-TW", "zh-Hant"},
      {&four, "fr", "en-US"},  // no match: same (Latin) script
      {&four, "ja", "zh"},     // no match, no same script: the default
      {&four, "ru", "zh"},
      {&four, "*", "zh"},
  };
  for (const auto& c : cases) {
    auto desired = ParseAcceptLanguage(c.accept);
    // An empty value parses to no tags and passes here, after which Best returns the default.
    ASSERT_TRUE(desired) << c.accept;
    Match m = c.matcher->Best(*desired);
    EXPECT_EQ(c.matcher->supported()[m.index].String(), c.want) << c.accept;
  }
}

}  // namespace
}  // namespace orvane::language::matcher_test
