// The console's appearance settings and about page on a running system: a
// new database seeded from the repository's start-up files, changes that
// survive a restart, each setting's read, change (with its size and type
// limits) and reset, the style sheets served as CSS, the same decisions for
// direct gRPC callers as for REST, and a broken start-up file ending the
// start visibly without touching stored settings.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>
#include <sstream>

#include "test/e2e/system_fixture.h"

namespace orvane::e2e::appearance_e2e_test {
namespace {

using namespace std::chrono_literals;

std::string RepoFile(const std::string& path) {
  std::ifstream in(SourceDir() + "/fixtures/" + path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A unary call of `method` with an empty request, as a direct gRPC caller.
grpc::StatusCode AppearanceGrpc(int port, const std::string& method, const std::string& token) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  if (!token.empty()) ctx.AddMetadata("authorization", "Bearer " + token);
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, method, request, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  return status.error_code();
}

class AppearanceE2E : public SystemFixture {
 protected:
  // The administrator's token once its binding reached the authorization snapshot.
  std::string ReadyAdmin() {
    std::string admin = AdminToken();
    EXPECT_TRUE(Eventually([&] { return Send("GET", Api("themes/theme"), "", admin).status == 200; }, 30s));
    return admin;
  }
  Json Get(const std::string& path, const std::string& token = "") {
    Reply r = Send("GET", Api(path), "", token);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.json();
  }
};

TEST_F(AppearanceE2E, ANewDatabaseIsSeededAndARestartKeepsChangedSettings) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());

  // Public reads, without a token: the defaults of the start-up files.
  Reply css = Send("GET", Api("themes/theme.css"));
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers["content-type"], "text/css");
  EXPECT_EQ(css.body, RepoFile("theme/theme.css"));
  Reply loginCss = Send("GET", Api("themes/login_page.css"));
  EXPECT_EQ(loginCss.headers["content-type"], "text/css");
  EXPECT_EQ(loginCss.body, RepoFile("theme/login_page.css"));
  EXPECT_EQ(Get("themes/footer-theme")["css"], RepoFile("theme/footer.html"));
  Json nav = Get("top-nav/info");
  EXPECT_EQ(nav["tabName"], "Container Platform");
  EXPECT_TRUE(nav["icon"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo")) << nav["icon"];
  EXPECT_TRUE(nav["favicon"].get<std::string>().starts_with("data:image/x-icon;base64,")) << nav["favicon"];
  Json page = Get("login-page/info");
  EXPECT_EQ(page["platformName"], "Container Platform");
  EXPECT_EQ(page["version"], 0);
  EXPECT_EQ(page["customBg"], false);
  EXPECT_TRUE(page["background"].get<std::string>().starts_with("data:image/svg+xml;base64,")) << page["background"];

  const std::string admin = ReadyAdmin();
  ASSERT_FALSE(HasFatalFailure());
  Json theme = Get("themes/theme", admin);
  EXPECT_EQ(theme["name"], "theme");
  EXPECT_EQ(theme["id"], "2f022062-ad40-4b69-b7a4-0cc8494196dd");
  EXPECT_NE(theme["createdAt"], "0");

  // Changes of every setting.
  EXPECT_EQ(Send("POST", Api("themes/theme"), R"({"css":"body{color:red}","unknown":1})", admin).body, "{}");
  EXPECT_EQ(Send("POST", Api("themes/footer-theme"), R"({"css":"<b>ours</b>"})", admin).status, 200);
  EXPECT_EQ(Send("POST", Api("top-nav"), R"({"tabName":"Ours"})", admin).status, 200);
  EXPECT_EQ(Send("PUT", Api("login-page/info"), R"({"platformName":"Ours","background":"data:image/png;base64,AA=="})",
                 admin).status,
            200);
  EXPECT_EQ(Send("GET", Api("themes/theme.css")).body, "body{color:red}");

  Stop(api_);
  StartApiServer();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Send("GET", Api("themes/theme.css")).body, "body{color:red}");
  EXPECT_EQ(Get("themes/footer-theme")["css"], "<b>ours</b>");
  EXPECT_EQ(Get("top-nav/info")["tabName"], "Ours");
  page = Get("login-page/info");
  EXPECT_EQ(page["platformName"], "Ours");
  EXPECT_EQ(page["customBg"], true);
  EXPECT_EQ(page["version"], 1);
  EXPECT_EQ(Get("login-page/version")["version"], 1);
}

TEST_F(AppearanceE2E, SettingsRefuseOversizedAndMistypedInputAndReset) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  ASSERT_FALSE(HasFatalFailure());
  const std::string over(1'048'577, 'a');
  const std::string atLimit(1'048'576, 'b');

  Reply r = Send("PUT", Api("login-page/info"), R"({"background":")" + over + R"("})", admin);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["message"], "Code: LP002, Message: , Detail: background file size is too large") << r.body;
  r = Send("POST", Api("top-nav"), R"({"icon":")" + over + R"(","tabName":"x"})", admin);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["message"], "Code: TN002, Message: , Detail: icon file size is too large") << r.body;
  // The three theme texts: over the bound refused in the theme API's frame.
  for (const auto& [path, kind] : {std::pair{"themes/theme", "theme"}, std::pair{"themes/login_page", "login theme"},
                                   std::pair{"themes/footer-theme", "footer"}}) {
    r = Send("POST", Api(path), R"({"css":")" + over + R"("})", admin);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.json()["message"], std::string("Code: TH002, Message: , Detail: ") + kind + " file size is too large")
        << r.body.substr(0, 200);
  }
  r = Send("POST", Api("themes/theme"), R"({"css":5})", admin);
  EXPECT_EQ(r.status, 400) << r.body;
  r = Send("PUT", Api("login-page/info"), R"({"isVideo":"yes"})", admin);
  EXPECT_EQ(r.status, 400) << r.body;
  // Nothing of the refused changes was stored.
  EXPECT_EQ(Get("login-page/version")["version"], 0);
  EXPECT_EQ(Get("top-nav/info")["tabName"], "Container Platform");
  EXPECT_EQ(Send("GET", Api("themes/theme.css")).body, RepoFile("theme/theme.css"));

  // An image as large as the limit allows is accepted (a padded Base64 data
  // URL of a PNG cannot end exactly on it: its prefix has 22 bytes); resets
  // bring the defaults back.
  const std::string prefix = "data:image/png;base64,";
  const std::string largest = prefix + std::string((atLimit.size() - prefix.size()) / 4 * 4, 'A');
  EXPECT_EQ(Send("POST", Api("top-nav"), R"({"favicon":")" + largest + R"("})", admin).status, 200);
  EXPECT_EQ(Get("top-nav/info")["favicon"].get<std::string>().size(), largest.size());
  EXPECT_EQ(Get("top-nav/info")["tabName"], "");  // a missing tabName clears the title
  EXPECT_EQ(Send("PUT", Api("login-page/info"), "{}", admin).status, 200);
  EXPECT_EQ(Get("login-page/version")["version"], 1);
  EXPECT_EQ(Send("POST", Api("themes/footer-theme"), R"({"css":")" + atLimit + R"("})", admin).status, 200);
  EXPECT_EQ(Get("themes/footer-theme")["css"].get<std::string>().size(), atLimit.size());
  EXPECT_EQ(Send("POST", Api("themes/login_page"), "", admin).status, 200);  // an empty body: the empty text
  EXPECT_EQ(Send("GET", Api("themes/login_page.css")).body, "");

  // Updates released together each raise the version once.
  {
    constexpr int kWriters = 24;
    std::latch go(kWriters);
    std::vector<std::thread> writers;
    std::atomic<int> ok{0};
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        go.arrive_and_wait();
        if (Send("PUT", Api("login-page/info"), R"({"tabName":"t)" + std::to_string(i) + R"("})", admin).status == 200) {
          ++ok;
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(ok.load(), kWriters);
    EXPECT_EQ(Get("login-page/version")["version"], 1 + kWriters);
  }

  for (const char* reset : {"top-nav/reset", "login-page/reset", "themes/login_page/reset", "themes/footer/reset"}) {
    EXPECT_EQ(Send("POST", Api(reset), R"({"ignored":true})", admin).status, 200) << reset;
  }
  EXPECT_EQ(Get("top-nav/info")["tabName"], "Container Platform");
  EXPECT_EQ(Get("login-page/version")["version"], 0);
  EXPECT_EQ(Send("GET", Api("themes/login_page.css")).body, RepoFile("theme/login_page.css"));
  // The footer's reset route is footer/reset; footer-theme/reset is no route
  // (the permission table has no row for it either, so it is refused first).
  const int stray = Send("POST", Api("themes/footer-theme/reset"), "", admin).status;
  EXPECT_TRUE(stray == 403 || stray == 404) << stray;

  // The names are texts: longer than 255 characters (multi-byte ones too)
  // they are stored and read back whole.
  std::string longName(200, 'n');
  for (int i = 0; i < 200; ++i) longName += "名";
  const std::string quoted = Json(longName).dump();
  r = Send("PUT", Api("login-page/info"), R"({"platformName":)" + quoted + R"(,"tabName":)" + quoted + "}", admin);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  r = Send("POST", Api("top-nav"), R"({"tabName":)" + quoted + "}", admin);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(Get("login-page/info")["platformName"], longName);
  EXPECT_EQ(Get("login-page/info")["tabName"], longName);
  EXPECT_EQ(Get("top-nav/info")["tabName"], longName);
}

// The image fields are shown by every browser that opens the console: only
// image data URLs (and videos as the login background) are stored; scripts,
// HTML, remote addresses and broken Base64 are refused with 400, leaving
// every setting as it was.
TEST_F(AppearanceE2E, ImageFieldsTakeOnlyImageDataURLs) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  ASSERT_FALSE(HasFatalFailure());
  const Json navBefore = Get("top-nav/info");
  const Json pageBefore = Get("login-page/info");

  const char* refused[] = {
      "javascript:alert(document.domain)",
      "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
      "data:text/html,<script>alert(1)</script>",
      "http://attacker.example/track.png",
      "https://127.0.0.1:6443/logo.png",
      "data:image/png;base64,not base64!",
      "data:image/png,iVBORw0KGgo",
      "data:application/octet-stream;base64,AA==",
      "data:video/mp4;base64,AAAAGGZ0eXA=",  // a video only as the background
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    for (const char* field : {"icon", "favicon"}) {
      Reply nav = Send("POST", Api("top-nav"), Json{{field, text}, {"tabName", "changed"}}.dump(), admin);
      EXPECT_EQ(nav.status, 400) << nav.body;
      EXPECT_TRUE(nav.json().value("message", "").starts_with(std::string("invalid SetTopNavRequest.") +
                                                              (field[0] == 'i' ? "Icon" : "Favicon") + ": value must be"))
          << nav.body;
      Reply page = Send("PUT", Api("login-page/info"), Json{{field, text}, {"platformName", "changed"}}.dump(), admin);
      EXPECT_EQ(page.status, 400) << page.body;
    }
    if (std::string_view(text).starts_with("data:video/")) continue;
    Reply bg = Send("PUT", Api("login-page/info"), Json{{"background", text}, {"isVideo", true}}.dump(), admin);
    EXPECT_EQ(bg.status, 400) << bg.body;
    EXPECT_TRUE(bg.json().value("message", "").starts_with("invalid UpdateLoginPageInfoRequest.Background: "))
        << bg.body;
  }
  EXPECT_EQ(Get("top-nav/info"), navBefore);
  EXPECT_EQ(Get("login-page/info"), pageBefore);
  EXPECT_EQ(Get("login-page/version")["version"], 0);

  // Image data URLs are stored, SVG included; a video as the background.
  const std::string svg = "data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=";
  ASSERT_EQ(Send("POST", Api("top-nav"), Json{{"icon", svg}, {"favicon", "data:image/x-icon;base64,AAABAA=="}}.dump(),
                 admin).status,
            200);
  EXPECT_EQ(Get("top-nav/info")["icon"], svg);
  ASSERT_EQ(Send("PUT", Api("login-page/info"), R"({"background":"data:video/webm;base64,GkXfow==","isVideo":true})",
                 admin).status,
            200);
  EXPECT_EQ(Get("login-page/info")["background"], "data:video/webm;base64,GkXfow==");
}

// The resident set of a process, or its peak since the last reset, in kB.
int64_t ResidentKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  int64_t kb = -1;
  while (status >> name) {
    if (name == field + ":") status >> kb;
  }
  return kb;
}

// A style sheet at the size bound, read by 20 anonymous callers at once,
// is served from the one stored copy: the server's peak resident set grows
// by a few MiB at most, not by a copy per response.
TEST_F(AppearanceE2E, ParallelStyleSheetReadsShareOneCopy) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  ASSERT_FALSE(HasFatalFailure());
  const std::string css(1'048'576, 'c');
  ASSERT_EQ(Send("POST", Api("themes/theme"), Json{{"css", css}}.dump(), admin).status, 200);
  Reply first = Send("GET", Api("themes/theme.css"));  // the store's cached copy is made here
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body, css);
  EXPECT_EQ(first.headers["content-type"], "text/css");
  EXPECT_EQ(first.headers["x-content-type-options"], "nosniff");

  // Peak from now on ("5" resets the peak to the current resident set).
  const pid_t pid = api_.pid();
  {
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";
  }
  const int64_t before = ResidentKb(pid, "VmRSS");
  constexpr int kReaders = 20;
  std::latch go(kReaders);
  std::atomic<int> whole{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      go.arrive_and_wait();
      Reply r = Send("GET", Api("themes/theme.css"));
      if (r.status == 200 && r.body.size() == css.size() && r.headers["x-content-type-options"] == "nosniff") ++whole;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(whole.load(), kReaders);
  const int64_t peak = ResidentKb(pid, "VmHWM");
  ASSERT_GT(before, 0);
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak - before, 3 * 1024) << "before " << before << " kB, peak " << peak << " kB";
}

TEST_F(AppearanceE2E, AboutPageListsDevelopersAndOpenSourcesPageByPage) {
  StartSystem(false);
  ASSERT_FALSE(HasFatalFailure());
  Json devs = Get("about/developers");
  ASSERT_EQ(devs["items"].size(), 2u) << devs;
  EXPECT_EQ(devs["items"][0]["message"], "Thank you for using the platform.");
  EXPECT_EQ(devs["items"][1]["message"], "Console team");  // no message: the name
  Reply zh = Send("GET", Api("about/developers"), "", "", "application/json", {{"Accept-Language", "zh-CN,zh;q=0.9"}});
  EXPECT_EQ(zh.json()["items"][0]["name"], "平台团队");

  struct Case {
    const char* query;
    size_t items;
    int page, pageSize;
  } cases[] = {{"", 10, 1, 10}, {"?page=2", 1, 2, 10}, {"?page=1&page_size=-1", 11, 1, -1},
               {"?page=1&page_size=-5", 10, 1, 10}, {"?page=3&page_size=-1", 0, 0, 0}};
  for (const auto& c : cases) {
    Reply r = Send("GET", Api(std::string("about/opensources") + c.query));
    if (c.items == 0) {
      EXPECT_EQ(r.status, 400) << c.query;
      EXPECT_EQ(r.json()["message"], "OpenSources not fund") << c.query;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    Json j = r.json();
    EXPECT_EQ(j["items"].size(), c.items) << c.query;
    EXPECT_EQ(j["pagination"]["total"], 11) << c.query;
    EXPECT_EQ(j["pagination"]["page"], c.page) << c.query;
    EXPECT_EQ(j["pagination"]["pageSize"], c.pageSize) << c.query;
  }
  Reply versions = Send("GET", Api("about/versions"));
  EXPECT_EQ(versions.status, 400);
  EXPECT_EQ(versions.json()["message"], "list qproduct version failed");
}

TEST_F(AppearanceE2E, DirectGrpcCallsGetTheSameDecisionsAsRest) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  ASSERT_FALSE(HasFatalFailure());
  CreateUser("plain-viewer");
  const std::string plain = UserToken("plain-viewer");

  struct Method {
    const char* grpc;
    const char* verb;
    const char* path;
  } methods[] = {
      {"/v1alpha1.theme.Theme/GetThemeCSS", "GET", "themes/theme.css"},
      {"/v1alpha1.theme.Theme/GetThemeConfig", "GET", "themes/theme"},
      {"/v1alpha1.theme.Theme/SetThemeConfig", "POST", "themes/theme"},
      {"/v1alpha1.theme.Theme/ResetThemeConfig", "POST", "themes/theme/reset"},
      {"/v1alpha1.theme.Theme/GetLoginThemeCSS", "GET", "themes/login_page.css"},
      {"/v1alpha1.theme.Theme/GetLoginThemeConfig", "GET", "themes/login_page"},
      {"/v1alpha1.theme.Theme/SetLoginThemeConfig", "POST", "themes/login_page"},
      {"/v1alpha1.theme.Theme/ResetLoginThemeConfig", "POST", "themes/login_page/reset"},
      {"/v1alpha1.theme.Theme/GetFooterThemeConfig", "GET", "themes/footer-theme"},
      {"/v1alpha1.theme.Theme/SetFooterThemeConfig", "POST", "themes/footer-theme"},
      {"/v1alpha1.theme.Theme/ResetFooterThemeConfig", "POST", "themes/footer/reset"},
      {"/v1alpha1.topnav.TopNavigator/Info", "GET", "top-nav/info"},
      {"/v1alpha1.topnav.TopNavigator/SetTopNav", "POST", "top-nav"},
      {"/v1alpha1.topnav.TopNavigator/ResetTopNav", "POST", "top-nav/reset"},
      {"/v1alpha1.loginpage.LoginPage/GetInfo", "GET", "login-page/info"},
      {"/v1alpha1.loginpage.LoginPage/GetVersion", "GET", "login-page/version"},
      {"/v1alpha1.loginpage.LoginPage/UpdateInfo", "PUT", "login-page/info"},
      {"/v1alpha1.loginpage.LoginPage/ResetInfo", "POST", "login-page/reset"},
      {"/v1alpha1.about.About/ListDevelopers", "GET", "about/developers"},
      {"/v1alpha1.about.About/ListOpenSources", "GET", "about/opensources"},
  };
  struct Caller {
    const char* name;
    std::string token;
  } callers[] = {{"anonymous", ""}, {"no rights", plain}, {"administrator", admin}};
  int refusedOverRest = 0;
  for (const auto& caller : callers) {
    for (const auto& m : methods) {
      const int rest = Send(m.verb, Api(m.path), "", caller.token).status;
      const grpc::StatusCode direct = AppearanceGrpc(apiPort(), m.grpc, caller.token);
      const bool restAllowed = rest != 401 && rest != 403;
      const bool grpcAllowed = direct != grpc::StatusCode::PERMISSION_DENIED && direct != grpc::StatusCode::UNAUTHENTICATED;
      EXPECT_EQ(restAllowed, grpcAllowed) << caller.name << " " << m.grpc << ": REST " << rest << ", gRPC " << direct;
      if (!restAllowed) ++refusedOverRest;
    }
  }
  // The two callers without rights are refused the 12 protected methods each.
  EXPECT_EQ(refusedOverRest, 24);
}

TEST_F(AppearanceE2E, ABrokenStartupFileEndsTheStartAndLeavesStoredSettings) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = ReadyAdmin();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Send("PUT", Api("login-page/info"), R"({"platformName":"Ours"})", admin).status, 200);
  Stop(api_);

  // A copy of the login page's files with a YAML error in it.
  namespace fs = std::filesystem;
  fs::remove(dir_.path() + "/login_page");
  fs::copy(SourceDir() + "/fixtures/login_page", dir_.path() + "/login_page");
  dir_.Write("login_page/login_page.yaml", "PlatformName: [unclosed\n");
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_path_}, dir_.path() + "/api-broken.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  auto status = api_.Wait(60s);
  ASSERT_TRUE(status.has_value()) << "the start went on";
  EXPECT_NE(*status, 0);
  EXPECT_NE(api_.Log().find("insure  login page failed"), std::string::npos) << api_.Log();

  // A missing image ends it too; the stored page is untouched.
  dir_.Write("login_page/login_page.yaml", "PlatformName: Fine\n");
  fs::remove(dir_.path() + "/login_page/background.svg");
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config_path_}, dir_.path() + "/api-missing.log",
                         {{"APISERVER_LISTEN_HOST", "127.0.0.1"}}));
  status = api_.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(api_.Log().find("read files name failed from dir"), std::string::npos) << api_.Log();

  fs::copy_file(SourceDir() + "/fixtures/login_page/background.svg", dir_.path() + "/login_page/background.svg");
  StartApiServer();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Get("login-page/info")["platformName"], "Ours");
}

}  // namespace
}  // namespace orvane::e2e::appearance_e2e_test
