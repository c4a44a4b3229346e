// The login page store on both engines: rows made from the defaults only
// where missing (or without a background), a stored row that cannot be read
// stopping the start, the database's version increment under concurrent
// updates, the size limits, the background flags, and the reset.
#include "internal/repository/login_page_db.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "internal/domain/top_nav.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::LoginPage;
using domain::LoginPageUpdate;

// Leaves Version and both flags unset, so the tests count versions from 0. The background is not
// empty, which keeps freshly made rows from being repaired.
LoginPage LoginPageDefaults() {
  LoginPage lp;
  lp.PlatformName = "Platform";
  lp.Copyright = "(c) us";
  lp.TabName = "Sign in";
  lp.Icon = "data:image/png;base64,AA==";
  lp.Favicon = "data:image/x-icon;base64,AA==";
  lp.Background = "data:image/svg+xml;base64,AA==";
  return lp;
}

// Gives each test a migrated database and a new repository, hence an empty cache, on the engine
// named by the test parameter.
class LoginPageDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the repository would be built on a database that failed to come up.
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<LoginPageDBRepository>(db_);
  }
  // Runs SQL past the repository, to see what is really stored. The text after << is evaluated
  // only when the expectation fails, so error() is not touched on success; "<error>" then makes
  // the caller's comparison fail too.
  std::string Query(const std::string& sql) {
    auto r = tdb_->QueryText(sql);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "<error>";
  }
  // Goes through GetConfigInfo and so may fill or use the cache; Version() below reads the
  // database each time.
  LoginPage Current() {
    auto got = repo_->GetConfigInfo(ctx_);
    EXPECT_TRUE(got) << got.error().text();
    return got ? **got : LoginPage{};
  }
  int64_t Version() {
    auto v = repo_->GetVersion(ctx_);
    EXPECT_TRUE(v) << v.error().text();
    // No stored counter in these tests is negative, so -1 cannot pass for a real version.
    return v ? *v : -1;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<LoginPageDBRepository> repo_;
};

TEST_P(LoginPageDBTest, MissingRowsAreCreatedAndACustomisedPageIsKept) {
  // The migrations create the table without rows. That Current() succeeds further down also shows
  // that this failure is not kept in the cache.
  auto missing = repo_->GetConfigInfo(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Code: LP001, Message: , Detail: not found login page config");

  ASSERT_TRUE(repo_->InsureLoginPage(LoginPageDefaults()));
  // One row under the current id and one under the reset id.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM login_pages"), "2");
  EXPECT_EQ(Current().PlatformName, "Platform");
  ASSERT_TRUE(repo_->UpdateConfigInfo(ctx_, LoginPageUpdate{.PlatformName = "Ours", .Background = "data:x"}));

  // A restart with other defaults leaves the administrator's page alone.
  LoginPage other = LoginPageDefaults();
  other.PlatformName = "Other";
  other.Background = "data:other";
  ASSERT_TRUE(repo_->InsureLoginPage(other));
  LoginPage page = Current();
  EXPECT_EQ(page.PlatformName, "Ours");
  EXPECT_EQ(page.Background, "data:x");
  EXPECT_TRUE(page.CustomBg);
  // The one UpdateConfigInfo raised 0 to 1; the second InsureLoginPage added nothing.
  EXPECT_EQ(page.Version, 1);
  // The reset copy still holds the first defaults.
  EXPECT_EQ(Query("SELECT platform_name FROM login_pages WHERE id = 'reset43d-1354-47c6-9d5f-2685845b42e9'"),
            "Platform");
}

TEST_P(LoginPageDBTest, ARowWithoutBackgroundIsRepairedFromTheDefaults) {
  // The empty background is what triggers the repair. The name 'Kept' shows that a filled column
  // is overwritten as well, and 7 differs from the defaults' version 0, so a reset counter would
  // be noticed.
  ASSERT_TRUE(tdb_->Execute(
      "INSERT INTO login_pages (id, version, platform_name, copyright, tab_name, icon, favicon, background, custom_bg, "
      "is_video) VALUES ('3aec243d-1354-47c6-9d5f-2685845b42e9', 7, 'Kept', '', '', '', '', '', FALSE, FALSE)"));
  ASSERT_TRUE(repo_->InsureLoginPage(LoginPageDefaults()));
  LoginPage page = Current();
  EXPECT_EQ(page.PlatformName, "Platform");  // non-empty defaults are written over it
  EXPECT_EQ(page.Background, "data:image/svg+xml;base64,AA==");
  EXPECT_EQ(page.Version, 7);  // a zero default leaves the counter
}

TEST_P(LoginPageDBTest, AStoredRowThatCannotBeReadStopsTheStartAndStaysAsItWas) {
  ASSERT_TRUE(repo_->InsureLoginPage(LoginPageDefaults()));
  ASSERT_TRUE(repo_->UpdateConfigInfo(ctx_, LoginPageUpdate{.PlatformName = "Ours"}));
  // The table changed under the store: the look-up fails.
  ASSERT_TRUE(tdb_->Execute("ALTER TABLE login_pages RENAME COLUMN platform_name TO platform_title"));
  // The insert already names platform_name, so InsureLoginPage returns an error at its first
  // statement and never reaches the repair.
  auto r = repo_->InsureLoginPage(LoginPageDefaults());
  EXPECT_FALSE(r);
  // The old column name is needed again for the query that checks the row.
  ASSERT_TRUE(tdb_->Execute("ALTER TABLE login_pages RENAME COLUMN platform_title TO platform_name"));
  EXPECT_EQ(Query("SELECT platform_name FROM login_pages WHERE id = '3aec243d-1354-47c6-9d5f-2685845b42e9'"), "Ours");
}

// With a read followed by a write of version + 1, two writers could both read 5 and both store 6,
// and the total would end below 24.
TEST_P(LoginPageDBTest, ConcurrentUpdatesLoseNoIncrement) {
  ASSERT_TRUE(repo_->InsureLoginPage(LoginPageDefaults()));
  constexpr int kWriters = 24;
  std::latch start(kWriters);
  std::vector<std::thread> writers;
  // The threads only count failures; the expectation itself runs on the main thread after the
  // joins.
  std::atomic<int> failed{0};
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // Holds every writer until the last one has started, so that the updates really overlap.
      start.arrive_and_wait();
      if (!repo_->UpdateConfigInfo(Context::Background(), LoginPageUpdate{.TabName = "tab " + std::to_string(i)})) {
        ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Version(), kWriters);
  EXPECT_EQ(Current().Version, kWriters);
}

TEST_P(LoginPageDBTest, ImagesOverTheLimitAreRefusedAndNothingIsWritten) {
  ASSERT_TRUE(repo_->InsureLoginPage(LoginPageDefaults()));
  // One text on each side of the limit: the first must pass, the second, one byte longer, must
  // not.
  const std::string atLimit(domain::kMaxImageTextBytes, 'a');
  const std::string over(domain::kMaxImageTextBytes + 1, 'b');
  ASSERT_TRUE(repo_->UpdateConfigInfo(ctx_, LoginPageUpdate{.Background = atLimit}));
  EXPECT_EQ(Current().Background.size(), domain::kMaxImageTextBytes);
  // In each case the fields checked earlier are valid, so the message shows which check refused
  // the update. The first case also carries a new platform name, which must not be stored.
  struct Case {
    LoginPageUpdate update;
    const char* text;
  } cases[] = {
      {{.PlatformName = "x", .Icon = over}, "Code: LP002, Message: , Detail: icon file size is too large"},
      {{.Icon = "ok", .Favicon = over}, "Code: LP002, Message: , Detail: favicon file size is too large"},
      {{.Icon = "ok", .Favicon = "ok", .Background = over},
       "Code: LP002, Message: , Detail: background file size is too large"},
  };
  for (const auto& c : cases) {
    auto r = repo_->UpdateConfigInfo(ctx_, c.update);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  LoginPage page = Current();
  // Version 1 comes from the update at the limit; the refused ones did not raise it.
  EXPECT_EQ(page.Version, 1);
  EXPECT_EQ(page.PlatformName, "Platform");
  EXPECT_EQ(page.Icon, "data:image/png;base64,AA==");
  EXPECT_EQ(page.Background, atLimit);
}

// Follows the counter too: three updates bring it to 3, and the reset returns it to the 0 of the
// reset copy, which the updates never touch.
TEST_P(LoginPageDBTest, BackgroundFlagsAndResetFollowTheStoredCopy) {
  ASSERT_TRUE(repo_->InsureLoginPage(LoginPageDefaults()));
  // Without a custom background the flag is written as given.
  ASSERT_TRUE(repo_->UpdateConfigInfo(ctx_, LoginPageUpdate{.IsVideo = true}));
  EXPECT_TRUE(Current().IsVideo);
  // A new background is an image and marks the page customised.
  ASSERT_TRUE(repo_->UpdateConfigInfo(ctx_, LoginPageUpdate{.Background = "data:bg", .IsVideo = true}));
  LoginPage page = Current();  // fills the cache with a custom background
  EXPECT_TRUE(page.CustomBg);
  EXPECT_FALSE(page.IsVideo);
  ASSERT_TRUE(repo_->UpdateConfigInfo(ctx_, LoginPageUpdate{.IsVideo = true}));
  page = Current();
  EXPECT_FALSE(page.IsVideo);
  // Each update counts once, whichever fields it carries.
  EXPECT_EQ(page.Version, 3);
  EXPECT_EQ(page.PlatformName, "Platform");  // empty texts keep their columns

  ASSERT_TRUE(repo_->ResetLoginPage(ctx_));
  page = Current();
  EXPECT_EQ(page.Version, 0);
  EXPECT_FALSE(page.CustomBg);
  EXPECT_EQ(page.Background, "data:image/svg+xml;base64,AA==");
  // The cached page and the stored row agree after the reset.
  EXPECT_EQ(Version(), 0);

  // With its source row gone the reset has nothing to copy and reports a plain text without an LP
  // code.
  ASSERT_TRUE(tdb_->Execute("DELETE FROM login_pages WHERE id = 'reset43d-1354-47c6-9d5f-2685845b42e9'"));
  auto r = repo_->ResetLoginPage(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "record not found");
}

// Runs every test above once for each engine and puts the engine into the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, LoginPageDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
