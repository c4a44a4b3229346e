/*
 * Checks the bundle from the inside out: Render on single texts, then language choice and fallback
 * on a small bundle built in memory, then loading from files. The file tests use a temporary
 * directory to provoke broken and absent files, and finally the repository's own locale files,
 * which requires running from the repository root.
 */
#include "internal/infra/i18n/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace orvane::i18n {
namespace bundle_test {
namespace {

language::Tag Lang(const char* s) { return *language::Parse(s); }

TEST(I18nRender, FillsReferencesAndMarksMissingValues) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"{{.Field}}: {{ .Reason }}", "name: too short"},
      {"{{.Absent}}!", "<no value>!"},
      {"", ""},
      {"a {b} c", "a {b} c"},
  };
  Values v{{"Field", "name"}, {"Reason", "too short"}};
  for (const auto& c : cases) {
    auto r = Render(c.text, v);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want);
  }
  // In order: no closing braces, no leading dot, a dot without a name, a keyword instead of a
  // reference, and a hyphen in the name.
  for (const char* broken : {"{{.Field", "{{Field}}", "{{.}}", "{{ if .X }}", "{{.a-b}}"}) {
    EXPECT_FALSE(Render(broken, v)) << broken;
  }
}

class I18nBundleTest : public ::testing::Test {
 protected:
  I18nBundleTest() : bundle(Lang("en")) {
    // AddMessages stores texts without checking them, so the unclosed "Broken" fails only once it
    // is rendered.
    bundle.AddMessages(Lang("en"), {{"Hello", "Hello {{.Name}}"}, {"OnlyEn", "English only"}, {"Broken", "{{.x"}});
    // OnlyEn is left out here on purpose of the fallback case: a Chinese caller must get the
    // English text.
    bundle.AddMessages(Lang("zh"), {{"Hello", "你好 {{.Name}}"}});
  }
  Bundle bundle;
};

TEST_F(I18nBundleTest, PicksTheLanguageByMatchingAndFallsBackToEnglish) {
  struct Case {
    const char* accept;
    const char* id;
    const char* want;
  } cases[] = {
      {"zh-CN,zh;q=0.9", "Hello", "你好 Ann"},
      {"zh-TW", "Hello", "你好 Ann"},
      {"en", "Hello", "Hello Ann"},
      {"fr-FR", "Hello", "Hello Ann"},
      {"", "Hello", "Hello Ann"},
      {"!!garbage!!", "Hello", "Hello Ann"},
      {"ja,zh;q=0.1", "Hello", "你好 Ann"},
      {"zh-CN", "OnlyEn", "English only"},
  };
  // For "ja,zh;q=0.1" the bundle has no Japanese, so Chinese wins despite its low weight instead
  // of the default language.
  for (const auto& c : cases) {
    auto r = bundle.Localize(c.accept, c.id, {{"Name", "Ann"}});
    ASSERT_TRUE(r) << c.accept << " " << c.id;
    EXPECT_EQ(*r, c.want) << c.accept;
  }
  EXPECT_FALSE(bundle.Localize("zh", "Missing", {}));
  EXPECT_FALSE(bundle.Localize("en", "Broken", {}));
}

TEST(I18nBundleFiles, LoadsTomlFilesAndReportsBadOnes) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("i18n-test-" + std::to_string(::getpid()));
  fs::create_directories(dir / "locales");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded. B uses the table form, of which only "other" becomes the text.
  std::ofstream(dir / "locales" / "active.en.toml") << "A = \"alpha\"\n[B]\nother = \"beta {{.N}}\"\ndescription = \"x\"\n";
  std::ofstream(dir / "locales" / "active.zh.toml") << "A = \"unterminated\n";

  auto bundle = LoadLocales(dir.string());
  EXPECT_EQ(bundle->LanguageTags().size(), 1u);  // the broken Chinese file is skipped
  EXPECT_EQ(*bundle->Localize("zh", "A", {}), "alpha");
  EXPECT_EQ(*bundle->LocalizeDefault("B", {{"N", "1"}}), "beta 1");

  Bundle b(Lang("en"));
  // "fr" is taken from the name before the file is opened, so the failure seen here comes from the
  // open.
  auto missing = b.LoadMessageFile((dir / "locales" / "active.fr.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no such file"), std::string::npos);
  EXPECT_FALSE(b.LoadMessageFile((dir / "locales" / "active.zh.toml").string()));
  // An integer is neither a text nor a table, so the entry is refused.
  EXPECT_FALSE(b.AddMessageText(Lang("en"), "A = 1\n", "numbers"));
  fs::remove_all(dir);
}

TEST(I18nBundleFiles, RepositoryLocalesHoldTheSameIdsInBothLanguages) {
  auto bundle = LoadLocales(".");
  // LoadLocales skips files it cannot load, so the language count is what reveals a missing one.
  ASSERT_EQ(bundle->LanguageTags().size(), 2u) << "both locale files must load from the repository root";
  for (const char* id : {"PasswordFormatErr", "PhoneAlreadyExistsErr", "GroupExistsErr"}) {
    EXPECT_NE(bundle->Message(Lang("en"), id), nullptr) << id;
    EXPECT_NE(bundle->Message(Lang("zh"), id), nullptr) << id;
  }
}

}  // namespace
}  // namespace bundle_test
}  // namespace orvane::i18n
