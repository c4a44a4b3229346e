// The theme and top-navigation stores on both engines: rows made only where
// missing, texts stored as given, resets from the reset copies, the cache
// emptied by writes, the image limits, and two changes of different fields
// made at once both staying.
#include "internal/repository/theme_db.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "internal/repository/top_nav_db.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

class ThemeDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    themes_ = std::make_shared<ThemeDBRepository>(db_);
    nav_ = std::make_shared<TopNavDBRepository>(db_);
  }
  std::string Css(Result<domain::ThemePtr> r) {
    EXPECT_TRUE(r) << r.error().text();
    return r ? (*r)->Css : "<error>";
  }
  domain::TopNav Nav() {
    auto r = nav_->GetConfig(ctx_);
    EXPECT_TRUE(r) << r.error().text();
    return r ? **r : domain::TopNav{};
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<ThemeDBRepository> themes_;
  std::shared_ptr<TopNavDBRepository> nav_;
};

TEST_P(ThemeDBTest, ThemesAreCreatedOnceStoredAsGivenAndReset) {
  auto missing = themes_->GetTheme(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Code: TH001, Message: , Detail: theme not found");

  ASSERT_TRUE(themes_->InsureThemes("a{}", "b{}", "<p>f</p>"));
  ASSERT_TRUE(themes_->InsureThemes("X", "Y", "Z"));  // a restart keeps the rows
  EXPECT_EQ(Css(themes_->GetTheme(ctx_)), "a{}");
  EXPECT_EQ(Css(themes_->GetLoginTheme(ctx_)), "b{}");
  EXPECT_EQ(Css(themes_->GetFooterTheme(ctx_)), "<p>f</p>");
  auto footer = themes_->GetFooterTheme(ctx_);
  ASSERT_TRUE(footer);
  EXPECT_EQ((*footer)->ID, "ff53791b-43c7-45a0-bc1c-0351291bff2e");
  EXPECT_EQ((*footer)->Name, "footer_theme");

  // The footer is HTML stored byte for byte; a read right after a write sees it.
  const std::string html = "<script>alert('x')</script>\n\xE4\xB8\xAD";
  ASSERT_TRUE(themes_->SetFooterTheme(ctx_, html));
  EXPECT_EQ(Css(themes_->GetFooterTheme(ctx_)), html);
  ASSERT_TRUE(themes_->SetTheme(ctx_, ""));
  EXPECT_EQ(Css(themes_->GetTheme(ctx_)), "");
  EXPECT_EQ(Css(themes_->GetLoginTheme(ctx_)), "b{}");  // other kinds untouched

  ASSERT_TRUE(themes_->ResetTheme(ctx_));
  ASSERT_TRUE(themes_->ResetFooterTheme(ctx_));
  EXPECT_EQ(Css(themes_->GetTheme(ctx_)), "a{}");
  EXPECT_EQ(Css(themes_->GetFooterTheme(ctx_)), "<p>f</p>");
  EXPECT_EQ((*themes_->GetTheme(ctx_))->Name, "theme");
}

TEST_P(ThemeDBTest, ManySimultaneousFirstReadsShareOneRecord) {
  ASSERT_TRUE(themes_->InsureThemes("a{}", "b{}", "f"));
  constexpr int kReaders = 20;
  std::latch start(kReaders);
  std::vector<domain::ThemePtr> got(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = themes_->GetTheme(Context::Background());
      if (r) got[i] = *r;
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& p : got) ASSERT_NE(p, nullptr);
  // The readers shared the records of their reads (one read, unless one took
  // longer than the key is held), and later reads within the lifetime get
  // the cached record itself.
  std::set<domain::ThemePtr> distinct(got.begin(), got.end());
  EXPECT_LT(distinct.size(), got.size());
  auto again = themes_->GetTheme(ctx_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(distinct.contains(*again));
  auto third = themes_->GetTheme(ctx_);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *again);
  // A write empties the copy: the next read is a new record.
  ASSERT_TRUE(themes_->SetTheme(ctx_, "c{}"));
  auto fresh = themes_->GetTheme(ctx_);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *again);
  EXPECT_EQ((*fresh)->Css, "c{}");
}

// Each text is bounded (here at 16 bytes): one byte over is refused before
// anything is written, the bound itself is stored.
TEST_P(ThemeDBTest, ThemeTextsOverTheBoundAreRefusedAndNothingIsWritten) {
  ThemeDBRepository bounded(db_, 16);
  ASSERT_TRUE(bounded.InsureThemes("a{}", "b{}", "f"));
  using Set = Result<void> (ThemeDBRepository::*)(const Context&, const std::string&);
  using Get = Result<domain::ThemePtr> (ThemeDBRepository::*)(const Context&);
  const struct {
    Set set;
    Get get;
    const char* kind;
    const char* before;
  } kinds[] = {{&ThemeDBRepository::SetTheme, &ThemeDBRepository::GetTheme, "theme", "a{}"},
               {&ThemeDBRepository::SetLoginTheme, &ThemeDBRepository::GetLoginTheme, "login theme", "b{}"},
               {&ThemeDBRepository::SetFooterTheme, &ThemeDBRepository::GetFooterTheme, "footer", "f"}};
  for (const auto& k : kinds) {
    auto over = (bounded.*k.set)(ctx_, std::string(17, 'x'));
    ASSERT_FALSE(over) << k.kind;
    EXPECT_EQ(over.error().text(), std::string("Code: TH002, Message: , Detail: ") + k.kind + " file size is too large");
    EXPECT_EQ(Css((bounded.*k.get)(ctx_)), k.before) << k.kind;
    ASSERT_TRUE((bounded.*k.set)(ctx_, std::string(16, 'y'))) << k.kind;
    EXPECT_EQ(Css((bounded.*k.get)(ctx_)), std::string(16, 'y')) << k.kind;
  }
}

TEST_P(ThemeDBTest, TopNavPatchesOnlyWhatIsGivenWithinTheLimit) {
  domain::TopNav defaults{.Icon = "data:i", .Favicon = "data:f", .TabName = "Tab"};
  ASSERT_TRUE(nav_->InsureTopNav(defaults));
  ASSERT_TRUE(nav_->InsureTopNav(domain::TopNav{.Icon = "other", .Favicon = "other", .TabName = "other"}));
  EXPECT_EQ(Nav().TabName, "Tab");

  ASSERT_TRUE(nav_->SetTopNav(ctx_, std::string(), std::string(), std::nullopt));  // nothing given: no write
  ASSERT_TRUE(nav_->SetTopNav(ctx_, std::string(domain::kMaxImageTextBytes, 'i'), std::nullopt, std::string()));
  domain::TopNav nav = Nav();
  EXPECT_EQ(nav.Icon.size(), domain::kMaxImageTextBytes);
  EXPECT_EQ(nav.Favicon, "data:f");
  EXPECT_EQ(nav.TabName, "");  // an empty tab name given clears it

  auto r = nav_->SetTopNav(ctx_, std::string("data:new"), std::string(domain::kMaxImageTextBytes + 1, 'f'), "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Code: TN002, Message: , Detail: favicon file size is too large");
  r = nav_->SetTopNav(ctx_, std::string(domain::kMaxImageTextBytes + 1, 'i'), std::nullopt, "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Code: TN002, Message: , Detail: icon file size is too large");
  nav = Nav();
  EXPECT_EQ(nav.Icon.size(), domain::kMaxImageTextBytes);  // neither the stored nor the cached icon changed
  EXPECT_EQ(nav.TabName, "");

  ASSERT_TRUE(nav_->ResetTopNav(ctx_));
  nav = Nav();
  EXPECT_EQ(nav.Icon, "data:i");
  EXPECT_EQ(nav.TabName, "Tab");
}

TEST_P(ThemeDBTest, ConcurrentTopNavChangesOfDifferentFieldsBothStay) {
  ASSERT_TRUE(nav_->InsureTopNav(domain::TopNav{.Icon = "data:i", .Favicon = "data:f", .TabName = "Tab"}));
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const std::string icon = "data:icon" + std::to_string(round), favicon = "data:fav" + std::to_string(round);
    std::latch start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      EXPECT_TRUE(nav_->SetTopNav(Context::Background(), icon, std::nullopt, std::nullopt));
    });
    std::thread b([&] {
      start.arrive_and_wait();
      EXPECT_TRUE(nav_->SetTopNav(Context::Background(), std::nullopt, favicon, std::nullopt));
    });
    a.join();
    b.join();
    domain::TopNav nav = Nav();
    EXPECT_EQ(nav.Icon, icon);
    EXPECT_EQ(nav.Favicon, favicon);
    EXPECT_EQ(nav.TabName, "Tab");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ThemeDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
