/*
 * Checks the name fallbacks of menus, categories and product versions, and samples the Chinese
 * category table; the name tests run tables of cases and print the language when one fails.
 */
#include "internal/domain/product_nav.h"

#include <gtest/gtest.h>

#include "internal/domain/qproduct_version.h"

namespace orvane::domain {
namespace {

TEST(ProductNavNames, MenusFallBackToTheirEnglishEntryCategoriesToTheirName) {
  const LocalizedTexts both{{"zh-CN", "容器"}, {"en-US", "Containers"}};
  const LocalizedTexts emptyChinese{{"zh-CN", ""}, {"en-US", "Containers"}};
  const LocalizedTexts chineseOnly{{"zh-CN", "容器"}};
  struct Case {
    std::optional<LocalizedTexts> names;
    std::string language, menu, category;
  };
  // Each row runs one map through both types, so rows whose last two texts differ pin the
  // difference in fallback: "fr-FR" gives the menu "Containers" but the category "name".
  for (const auto& c : std::vector<Case>{
           {both, "zh-CN", "容器", "容器"},
           {both, "en-US", "Containers", "Containers"},
           {both, "", "Containers", "name"},                // no language: a menu takes "en-US"
           {both, "fr-FR", "Containers", "name"},
           {emptyChinese, "zh-CN", "Containers", "name"},   // an empty entry counts as missing
           {chineseOnly, "en-US", "", "name"},               // a menu's missing "en-US" gives the empty text
           {chineseOnly, "", "", "name"},
           {LocalizedTexts{}, "zh-CN", "", "name"},          // a present but empty map is still a map
           {std::nullopt, "zh-CN", "name", "name"},          // no map at all: the name
       }) {
    ProductNavMenu menu{.Name = "name", .LocalizedName = c.names};
    // A category's map is not optional, so the row without a map becomes an empty one here.
    ProductNavCategory category{.Name = "name", .LocalizedName = c.names.value_or(LocalizedTexts{})};
    EXPECT_EQ(menu.LocalizedNameByLanguage(c.language), c.menu) << c.language;
    EXPECT_EQ(category.LocalizedNameByLanguage(c.language), c.category) << c.language;
  }
}

TEST(ProductNavNames, TheChineseCategoryTable) {
  EXPECT_EQ(ZhCategoryMap().size(), 8u);
  EXPECT_EQ(ZhCategoryMap().at("container"), "容器");
  EXPECT_EQ(ZhCategoryMap().at("cloudnativeai"), "云原生AI");
  // The keys are the English names, so a lookup by the Chinese text finds nothing.
  EXPECT_FALSE(ZhCategoryMap().contains("容器"));
}

TEST(QProductVersionNames, AnEmptyLanguageMeansEnglishAndTheProductNameIsTheFallback) {
  QProductVersion v{.QProduct = "lodmir", .Version = "v1", .LocalizedName = {{"zh-CN", "容器管理"}, {"en-US", ""}}};
  struct Case {
    std::string language, want;
  };
  // The "en-US" text is still empty here, so "en-US" and the empty language both end at the
  // product name.
  for (const auto& c : std::vector<Case>{{"zh-CN", "容器管理"}, {"en-US", "lodmir"}, {"", "lodmir"}, {"de", "lodmir"}}) {
    EXPECT_EQ(v.LocalizedNameByLanguage(c.language), c.want) << c.language;
  }
  // Once the text is filled, the empty language finds it, which shows that it reads "en-US".
  v.LocalizedName["en-US"] = "Containers";
  EXPECT_EQ(v.LocalizedNameByLanguage(""), "Containers");
}

}  // namespace
}  // namespace orvane::domain
