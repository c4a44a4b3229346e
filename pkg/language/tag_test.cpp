/*
 * Runs the tag parser and the Accept-Language list parser over tables of inputs. Accepted tags are
 * checked for their canonical text and for the script and region they yield, refused ones for a
 * single shared error text. List results go through Names, so one comparison covers both the order
 * of the tags and their canonical form.
 */
#include "pkg/language/tag.h"

#include <gtest/gtest.h>

namespace orvane::language::tag_test {
namespace {

TEST(LanguageTag, ParsesAndCanonicalisesWellFormedTags) {
  struct Case {
    const char* in;
    const char* canonical;
    // Script and region are expected even where the input names neither: "zh" yields Hans and CN,
    // while "zh_TW" yields Hant from its region. Zzzz and ZZ stand where none is known, as for
    // "tlh".
    const char* script;
    const char* region;
  } cases[] = {
      {"en", "en", "Latn", "US"},
      {"EN-gb", "en-GB", "Latn", "GB"},
      {"zh_TW", "zh-TW", "Hant", "TW"},
      {"zh-hant", "zh-Hant", "Hant", "TW"},
      {"zh-Hans-CN", "zh-Hans-CN", "Hans", "CN"},
      {"zh", "zh", "Hans", "CN"},
      {"sr-Latn", "sr-Latn", "Latn", "RS"},
      {"es-419", "es-419", "Latn", "419"},
      {"de-CH-1996", "de-CH-1996", "Latn", "CH"},
      {"en-US-u-ca-gregory", "en-US-u-ca-gregory", "Latn", "US"},
      {"x-private", "und-x-private", "Zzzz", "ZZ"},
      {"tlh", "tlh", "Zzzz", "ZZ"},
      {"zh-yue-HK", "yue-HK", "Hant", "HK"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.in);
    // ASSERT leaves the test here on failure, before t is dereferenced below.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->String(), c.canonical) << c.in;
    EXPECT_EQ(t->MaxScript(), c.script) << c.in;
    EXPECT_EQ(t->MaxRegion(), c.region) << c.in;
  }
}

TEST(LanguageTag, RefusesMalformedTags) {
  for (const char* in : {"", "-", "e", "en-", "en--US", "abcd", "en-US-u", "123", "en_US!", "toolongtag", "en-a-b",
                         "en US", "x"}) {
    auto t = Parse(in);
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error().text(), "language: tag is not well-formed") << in;
  }
}

std::vector<std::string> Names(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.String());
  return out;
}

TEST(AcceptLanguageList, OrdersByWeightAndDropsZero) {
  struct Case {
    const char* in;
    // A tag without a weight ranks above q=0.8, and equal weights keep their input order (ja
    // before ko). Blank elements are skipped, and an empty list is a success with no tags.
    std::vector<std::string> want;
  } cases[] = {
      {"zh-CN,zh;q=0.9", {"zh-CN", "zh"}},
      {"fr;q=0.5, en-GB , de;q=0.8", {"en-GB", "de", "fr"}},
      {"a1;q=0", {}},
      {"en;q=0,fr", {"fr"}},
      {"ja;q=0.5,ko;q=0.5", {"ja", "ko"}},
      {"*", {"und"}},
      {"", {}},
      {" , ,en", {"en"}},
      {"en;Q=1.0", {"en"}},
  };
  for (const auto& c : cases) {
    auto tags = ParseAcceptLanguage(c.in);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(tags) << c.in << ": " << tags.error().text();
    EXPECT_EQ(Names(*tags), c.want) << c.in;
  }
}

TEST(AcceptLanguageList, RefusesMalformedLists) {
  // One bad element refuses the whole list: "en-,fr" fails although "fr" alone would parse.
  for (const char* in : {"!!!", "en;q=2", "en;q=x", "en;r=1", "en;q", "en-,fr", "zh-CN;q=0.9.1"}) {
    EXPECT_FALSE(ParseAcceptLanguage(in)) << in;
  }
}

}  // namespace
}  // namespace orvane::language::tag_test
