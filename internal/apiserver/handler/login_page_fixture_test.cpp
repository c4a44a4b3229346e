// The start-up file routines of the appearance handlers: which files the
// directory scan picks, data URLs typed by extension or else by content,
// and the start-up steps refusing broken files without writing anything.
#include "internal/apiserver/handler/login_page_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/apiserver/handler/about_handler.h"
#include "internal/apiserver/handler/login_page_handler.h"
#include "internal/service/about_service.h"

namespace orvane::apiserver::handler {
namespace {

namespace fs = std::filesystem;

// The eight-byte PNG signature followed by the length and type of the first chunk. The explicit
// length is needed because the literal holds zero bytes, at which the string would otherwise end.
const std::string kPng("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);
const std::string kIco("\x00\x00\x01\x00\x01\x00", 6);

// A temporary fixture tree that lasts as long as the object. The files lie one level down, in
// root/name, because the start-up steps take the root and append the directory name themselves,
// while the scan takes the inner directory.
class FixtureDir {
 public:
  explicit FixtureDir(const std::string& name) {
    root_ = fs::temp_directory_path() / ("appearance-fixture-" + std::to_string(::getpid()) + "-" + name);
    // Process ids are reused, so files left by an earlier run that did not clean up could
    // otherwise change what the scan finds.
    fs::remove_all(root_);
    fs::create_directories(root_ / name);
    dir_ = (root_ / name).string();
  }
  ~FixtureDir() { fs::remove_all(root_); }
  // Putting the same name again replaces the content. The stream is a temporary, closed at the end
  // of the statement, so the bytes can be read back at once.
  void Put(const std::string& file, const std::string& bytes) const {
    std::ofstream(fs::path(dir_) / file, std::ios::binary) << bytes;
  }
  const std::string& dir() const { return dir_; }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
  std::string dir_;
};

TEST(AppearanceFixtureTest, ScanPicksTheLastMatchAndNeedsABackgroundOnlyForTheLoginPage) {
  FixtureDir page("login_page");
  page.Put("icon.png", kPng);
  page.Put("icon.svg", "<svg/>");
  page.Put("favicon.ico", kIco);
  page.Put("notes.txt", "x");
  // Icon and favicon are present here, so the missing background alone causes the error.
  auto missing = ScanFixtureImages(page.dir());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "read files name failed from dir");
  page.Put("background.jpg", "\xFF\xD8\xFF");
  // The trailing separator checks that the last element is still recognised as "login_page".
  auto names = ScanFixtureImages(page.dir() + "/");
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(names->icon, "icon.svg");
  EXPECT_EQ(names->favicon, "favicon.ico");
  EXPECT_EQ(names->background, "background.jpg");

  // The same scan under another directory name, where the background may be missing and comes back
  // empty.
  FixtureDir nav("top_nav");
  nav.Put("icon.png", kPng);
  EXPECT_FALSE(ScanFixtureImages(nav.dir()));  // the favicon is required
  nav.Put("favicon.ico", kIco);
  ASSERT_TRUE(ScanFixtureImages(nav.dir()));
  EXPECT_EQ(ScanFixtureImages(nav.dir())->background, "");
  EXPECT_FALSE(ScanFixtureImages(nav.dir() + "/absent"));
}

TEST(AppearanceFixtureTest, DataUrlsAreTypedByExtensionElseByContent) {
  FixtureDir d("images");
  struct Case {
    const char* file;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"icon.png", kPng, "image/png"},
      {"a.svg", "<svg/>", "image/svg+xml"},
      {"b.JPG", "\xFF\xD8\xFF", "image/jpeg"},
      {"png-with-dot.", kPng, "image/png"},  // a bare dot names no type: sniffed
      {"noext", kIco, "image/x-icon"},
      {"gif", "GIF89a....", "image/gif"},
      {"webp", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"random", std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    d.Put(c.file, c.bytes);
    // The names without a usable extension reach the sniffer; "b.JPG" shows that the extension is
    // matched without regard to case.
    auto url = ImageFileToDataURL(d.dir() + "/" + c.file);
    ASSERT_TRUE(url) << c.file;
    // The comparison stops at the first ";", so it covers the type and not the Base64 part.
    EXPECT_EQ(url->substr(0, url->find(';')), std::string("data:") + c.type) << c.file;
  }
  auto url = ImageFileToDataURL(d.dir() + "/a.svg");
  // Six bytes encode to eight characters without padding: "<sv" gives PHN2 and "g/>" gives Zy8+.
  // The final "+" belongs to the standard alphabet, not the URL-safe one.
  EXPECT_EQ(*url, "data:image/svg+xml;base64,PHN2Zy8+");
  EXPECT_FALSE(ImageFileToDataURL(d.dir()));  // a directory is no image
  // The extension is a known one, so this fails only because the file is read before its type is
  // chosen.
  EXPECT_FALSE(ImageFileToDataURL(d.dir() + "/absent.png"));
}

// Records what the start-up steps hand to the store.
class RecordingLoginPages : public domain::ILoginPageService {
 public:
  // Start-up has no need of the methods other than InsureLoginPage, so they answer with an error
  // instead of made-up data.
  Result<domain::LoginPagePtr> GetConfigInfo(const Context&) override { return Fail("unused"); }
  Result<int64_t> GetVersion(const Context&) override { return Fail("unused"); }
  Result<void> InsureLoginPage(domain::LoginPage lp) override {
    insured.push_back(std::move(lp));
    return {};
  }
  Result<void> ResetLoginPage(const Context&) override { return Fail("unused"); }
  Result<void> UpdateConfigInfo(const Context&, const domain::LoginPageUpdate&) override { return Fail("unused"); }
  // One entry for each InsureLoginPage call; an empty list shows that start-up stopped before
  // reaching the store.
  std::vector<domain::LoginPage> insured;
};

TEST(AppearanceFixtureTest, LoginPageDefaultsComeFromTheYamlAndImagesOrNothingIsWritten) {
  FixtureDir page("login_page");
  page.Put("icon.png", kPng);
  page.Put("favicon.ico", kIco);
  page.Put("background.svg", "<svg/>");
  RecordingLoginPages pages;
  struct Case {
    const char* yaml;
    bool ok;
  } cases[] = {
      {"platformname: P\nCopyright: C\nTABNAME: T\nIsVideo: true\nunknown: 1\n", true},
      {"", true},
      {"PlatformName: [unclosed\n", false},
      {"IsVideo: maybe\n", false},
      {"PlatformName: {a: 1}\n", false},
      {"- a list\n", false},
  };
  // The accepted cases are keys in other letter cases with an unknown key beside them, and an
  // empty file. The refused ones are broken syntax, a flag that is neither true nor false, a
  // mapping where text belongs, and a list at the top level.
  for (const auto& c : cases) {
    // The recorder adds to its list on every call, so it is emptied for the size check to count
    // this case alone.
    pages.insured.clear();
    page.Put("login_page.yaml", c.yaml);
    auto r = InsureLoginPageFromFixtures(pages, page.root());
    EXPECT_EQ(r.has_value(), c.ok) << c.yaml;
    EXPECT_EQ(pages.insured.size(), c.ok ? 1u : 0u) << c.yaml;
  }
  page.Put("login_page.yaml", "platformname: P\nCopyright: C\nTABNAME: T\nIsVideo: true\n");
  pages.insured.clear();
  ASSERT_TRUE(InsureLoginPageFromFixtures(pages, page.root()));
  // `at` throws on an empty list, where an index would be undefined behaviour.
  const auto& lp = pages.insured.at(0);
  EXPECT_EQ(lp.PlatformName, "P");
  EXPECT_EQ(lp.Copyright, "C");
  EXPECT_EQ(lp.TabName, "T");
  EXPECT_TRUE(lp.IsVideo);
  EXPECT_TRUE(lp.Icon.starts_with("data:image/png;base64,"));
  EXPECT_TRUE(lp.Favicon.starts_with("data:image/x-icon;base64,"));
  EXPECT_EQ(lp.Background, "data:image/svg+xml;base64,PHN2Zy8+");

  // The images stay in place, so it is the missing YAML file that stops the start-up: unlike an
  // empty one, it is an error.
  fs::remove(page.dir() + "/login_page.yaml");
  pages.insured.clear();
  EXPECT_FALSE(InsureLoginPageFromFixtures(pages, page.root()));
  EXPECT_TRUE(pages.insured.empty());
}

TEST(AppearanceFixtureTest, AboutListsThatDoNotParseStayEmptyAndAMissingFileIsAnError) {
  FixtureDir about("about");
  about.Put("developers.yaml", "- name: [unclosed\n");
  about.Put("open_source_license.yaml", "- name: a\n  License: MIT\n- NAME: b\n  license: BSD\n");
  service::AboutService svc(nullptr, nullptr);
  // The broken developers file does not fail the load; its list is simply left empty.
  ASSERT_TRUE(LoadAboutFixtures(svc, about.root()));
  const Context ctx = Context::Background();
  EXPECT_TRUE(svc.ListDevelopers(ctx)->empty());
  auto all = svc.ListOpenSources(ctx, 1, -1);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->items.size(), 2u);
  // The second entry writes its keys as NAME and license, the first as name and License, so both
  // spellings must reach the same fields.
  EXPECT_EQ(all->items[1].Name, "b");
  EXPECT_EQ(all->items[0].License, "MIT");
  // With two entries loaded, this request lies past the end and gets an error rather than an empty
  // list.
  auto beyond = svc.ListOpenSources(ctx, 2, 10);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "OpenSources not fund");

  // Now the file is absent rather than unparsable, and the load itself fails with a text naming
  // the step.
  fs::remove(about.dir() + "/open_source_license.yaml");
  auto missing = LoadAboutFixtures(svc, about.root());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("insure about open source licenses failed")) << missing.error().text();
}

}  // namespace
}  // namespace orvane::apiserver::handler
