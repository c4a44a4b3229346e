// The console navigation served as the API server serves it (REST in
// process, gRPC through the server), over the real filtering service, a
// fixed navigation snapshot, an authorization cache fake that answers from
// per-user grants, a user service fake and realm-signed bearer tokens.
#include "internal/apiserver/handler/product_nav_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/productnav/productnav.grpc.pb.h"
#include "internal/apiserver/handler/realm_keys_test_support.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/handler/user_service_mock_test_support.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/infra/utils/token_verifier.h"
#include "internal/service/product_nav_service.h"
#include "internal/service/account_groups.h"

namespace orvane::apiserver::handler {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using json = nlohmann::json;

using testing::kNow;
using testing::kRealm;
using testing::RealmKey;
using testing::RealmKeys;

// The subject and the preferred name are both the uid, so the user fake and the rights fake can be
// keyed by the same string. The token runs for an hour from kNow, the instant the fixture's
// verifier takes as the present. Its one group is "g-" and the uid, so "u-admin" is in
// "g-u-admin".
std::string NavTokenOf(const std::string& uid) {
  json claims{{"iss", kRealm}, {"exp", kNow + 3600}, {"iat", kNow}, {"typ", "ID"}, {"sub", uid},
              {"preferred_username", uid}, {"groups", json::array({"g-" + uid})}};
  return *jwt::SignRS256(claims.dump(), RealmKey(), "realm-1");
}

// The navigation store's answer, fixed by the test.
class FixedNavigation : public domain::IProductNavRepository {
 public:
  // Hands out the shared snapshot itself, not a copy, so a filter that wrote to it would be
  // noticed by the tests that compare it afterwards. It may be null, which stands for a navigation
  // not built yet.
  Result<std::shared_ptr<const domain::ProductNavCategories>> GetConfig(const Context&) override { return snapshot; }
  // Serves the last test of the file, which asks the service for product names directly.
  Result<domain::QProductsLocalizedName> GetQProductsLocalizedName(const Context&) override {
    return domain::QProductsLocalizedName{{"lodmir", {{"en-US", "Clusters"}}}};
  }
  // Public so that a test can put another navigation in place between two requests, without
  // starting the server again.
  std::shared_ptr<const domain::ProductNavCategories> snapshot;
};

// Platform roles and held permissions per user name; a permission named
// "broken.check" fails the check. Every check is counted per user.
class GrantedNavRights : public domain::IAuthzCacheRepository {
 public:
// Each use overrides one method of the interface with a failure, so that the class can be
// instantiated and a call the navigation is not expected to make shows up as an error. The
// parameters are unnamed because the body ignores them.
#define NAV_UNUSED(ret, name, ...) \
  ret name(__VA_ARGS__) override { return Fail("not used by the navigation"); }
  NAV_UNUSED(Result<types::Permissions>, GetFolderPermissions, const std::string&, const std::vector<std::string>&,
             int64_t, const types::Permissions&)
  NAV_UNUSED(Result<types::Permissions>, GetWorkspacePermissions, const std::string&,
             const std::vector<std::string>&, int64_t, const types::Permissions&)
  NAV_UNUSED(Result<std::vector<domain::AuthzFolder>>, ListFoldersByPermission, const std::string&,
             const std::vector<std::string>&, const types::Permission&)
  NAV_UNUSED(Result<domain::AuthzFoldersByPermission>, ListFoldersByPermissions, const std::string&,
             const std::vector<std::string>&, const types::Permissions&)
  NAV_UNUSED(Result<std::vector<domain::AuthzFolder>>, ListVisibleFolders, const std::string&,
             const std::vector<std::string>&)
  NAV_UNUSED(Result<std::vector<domain::AuthzFolder>>, ListWorkspacesByPermission, const std::string&,
             const std::vector<std::string>&, const types::Permission&)
  NAV_UNUSED(Result<domain::AuthzFoldersByPermission>, ListWorkspacesByPermissions, const std::string&,
             const std::vector<std::string>&, const types::Permissions&)
  NAV_UNUSED(Result<void>, TriggerFolderTreeChange, const Context&, int64_t)
  NAV_UNUSED(Result<void>, TriggerFoldersAuthzChange, const Context&, int64_t)
  NAV_UNUSED(Result<void>, TriggerMembersRolesChange, const Context&, const std::string&, const std::string&)
  NAV_UNUSED(Result<void>, TriggerWorkspaceAuthzChange, const Context&, const domain::Folder&)
  NAV_UNUSED(Result<void>, TriggerWorkspaceAuthzDelete, const Context&, const domain::Folder&)
  NAV_UNUSED(Result<void>, TriggerWorkspaceAuthzOrFoldersAuthzChange, const Context&, const domain::Folder&)
  NAV_UNUSED(Result<void>, TriggerWorkspaceAuthzOrFoldersAuthzDelete, const Context&, const domain::Folder&)
  NAV_UNUSED(Result<types::Permissions>, VerifyAndFilterGlobalRoles, const std::string&,
             const std::vector<std::string>&, const types::Permissions&)
  NAV_UNUSED(Result<bool>, VerifyFolderPermission, const std::string&, const std::vector<std::string>&, int64_t,
             const types::Permission&)
  NAV_UNUSED(Result<bool>, VerifyGlobalPermission, const std::string&, const std::vector<std::string>&,
             const types::Permission&)
  NAV_UNUSED(Result<bool>, VerifyGlobalRoles, const std::string&, const std::vector<std::string>&,
             const std::vector<domain::GlobalRole>&, const types::VerifyMode&)
  NAV_UNUSED(Result<bool>, VerifyWorkspacePermission, const std::string&, const std::vector<std::string>&, int64_t,
             const types::Permission&)
#undef NAV_UNUSED

  Result<std::vector<std::string>> GetUserGlobalRoles(const std::string& username,
                                                      const std::vector<std::string>& groups) override {
    // Comes before the group check, so this user's request fails here whatever groups it brings.
    if (username == "u-rolesdown") return Fail("roles are not readable");
    // The token names the group "g-<user>", while the lookup set up in Serve gives the id
    // "id-g-<user>". Seeing the id here proves that the service translated the names before
    // asking.
    EXPECT_EQ(groups, std::vector<std::string>{"id-g-" + username});
    // A user without an entry has no roles, which is not an error. find leaves the map unchanged,
    // where operator[] would add the user.
    auto it = roles.find(username);
    return it == roles.end() ? std::vector<std::string>{} : it->second;
  }
  Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const std::string& username,
                                                             const std::vector<std::string>&,
                                                             const types::Permissions& permissions,
                                                             const types::VerifyMode& mode) override {
    // Requests are answered by the server, possibly on other threads. The lock covers the counter
    // and also the held map, since operator[] below inserts an empty set for a user it does not
    // know.
    std::lock_guard lock(mu);
    // Counted before the outcome is known, so a check that fails is counted too.
    ++checks[username];
    EXPECT_EQ(mode, "oneOf");
    // One held permission is enough, matching the "oneOf" mode. An empty list would end as not
    // held.
    for (const auto& p : permissions) {
      if (p.String() == "broken.check") return Fail("the check broke");
      if (held[username].contains(p.String())) return true;
    }
    return false;
  }

  std::map<std::string, std::vector<std::string>> roles;
  std::map<std::string, std::set<std::string>> held;
  std::mutex mu;
  std::map<std::string, int> checks;
};

// The texts are derived from the name: "mesh" gives the names "mesh-en" and "mesh-zh", the link
// "/mesh" and the icon "/icons/mesh". The shapes expected below can thus be read straight from the
// navigation. Entries are visible and unrestricted unless the later arguments say otherwise.
domain::ProductNavMenu Entry(std::string qproduct, std::string name, int64_t order, std::string position,
                             std::vector<std::string> permissions = {}, domain::ProductNavMenus subs = {},
                             bool visible = true) {
  domain::ProductNavMenu m;
  m.Name = name;
  m.LocalizedName = domain::LocalizedTexts{{"en-US", name + "-en"}, {"zh-CN", name + "-zh"}};
  m.URL = "/" + name;
  m.IconUrl = "/icons/" + name;
  m.Target = "_blank";
  m.Order = order;
  m.QProduct = std::move(qproduct);
  m.Visible = visible;
  m.Menus = std::move(subs);
  m.Permissions = std::move(permissions);
  m.PositionType = std::move(position);
  return m;
}

// The navigation every test starts from (already ordered, as the store
// publishes it).
domain::ProductNavCategories Navigation() {
  // Covers the cases the filter and the handler tell apart: a plain menu, one of the product that
  // non-administrators do not see, nested menus, an invisible one, one with no position type, and
  // shortcuts on both sides. Tests refer to these menus by index, so their order matters: "free"
  // is at index 4 and the three shortcuts follow it.
  domain::ProductNavCategory management{"management", {{"zh-CN", "管理"}, {"en-US", ""}}, {}, 20};
  management.Menus = {
      Entry("tamsu", "mesh", 9, "normal", {"tamsu.mesh.get"}),
      Entry("vurko", "ops", 8, "normal"),
      Entry("orvane", "iam", 7, "normal", {},
            {Entry("orvane", "users", 3, "normal", {"orvane.user.get"}),
             Entry("orvane", "roles", 2, "normal", {"orvane.role.get"},
                   {Entry("orvane", "deep", 1, "normal", {"never.held"})}),
             Entry("orvane", "broken", 1, "normal", {"broken.check"})}),
      Entry("orvane", "hidden", 6, "normal", {}, {Entry("orvane", "under-hidden", 1, "normal")}, false),
      Entry("orvane", "free", 5, "", {"never.held"}),
      Entry("help", "help", 1, "shortcut-left", {"never.held"}),
      Entry("help", "docs", 5, "shortcut-left"),
      Entry("help", "chat", 3, "shortcut-right"),
  };
  // Its single menu belongs to the "vurko" product, so the whole category disappears for callers
  // who are not administrators.
  domain::ProductNavCategory vurkoOnly{"ops", {}, {Entry("vurko", "ops-home", 1, "normal")}, 10};
  return {management, vurkoOnly};
}

// Compares each field that Entry sets and then the sub-menus, to any depth. A field added to Entry
// belongs here as well, or a change to it in the snapshot would go unnoticed.
bool SameMenus(const domain::ProductNavMenus& a, const domain::ProductNavMenus& b) {
  // Equal sizes are needed before the loop, which indexes both lists by the same counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.Name != y.Name || x.LocalizedName != y.LocalizedName || x.URL != y.URL || x.IconUrl != y.IconUrl ||
        x.Target != y.Target || x.Order != y.Order || x.QProduct != y.QProduct || x.Visible != y.Visible ||
        x.Permissions != y.Permissions || x.PositionType != y.PositionType || !SameMenus(x.Menus, y.Menus)) {
      return false;
    }
  }
  return true;
}
// The order of the categories counts too, as they are compared position by position.
bool SameNavigation(const domain::ProductNavCategories& a, const domain::ProductNavCategories& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].LocalizedName != b[i].LocalizedName || a[i].Order != b[i].Order ||
        !SameMenus(a[i].Menus, b[i].Menus)) {
      return false;
    }
  }
  return true;
}

// "category[menu(sub,sub),menu]" per category, then "<left|right>" when any
// shortcut was answered; "!" and the status on failure.
std::string Shape(const testing::Reply& r) {
  // A refusal reads like "!400 roles are not readable", so one string comparison covers both the
  // status and the message.
  if (r.status != 200) return "!" + std::to_string(r.status) + " " + r.message();
  const json body = r.Json();
  // Held in a std::function because the lambda calls itself for sub-menus, which it can do through
  // the reference to the named variable.
  std::function<std::string(const json&)> menus = [&](const json& list) {
    std::string out;
    for (const auto& m : list) {
      out += (out.empty() ? "" : ",") + m.value("name", "");
      // A menu without sub-menus gets no parentheses: "users-en" rather than "users-en()".
      if (m.contains("menus") && !m["menus"].empty()) out += "(" + menus(m["menus"]) + ")";
    }
    return out;
  };
  std::string out;
  // The body is const, so operator[] cannot add a missing member. "categories" and "shortcutMenus"
  // must therefore be in the answer, as they are even when empty.
  for (const auto& c : body["categories"]) out += (out.empty() ? "" : " ") + c.value("name", "") + "[" + menus(c["menus"]) + "]";
  const std::string left = menus(body["shortcutMenus"].value("left", json::array()));
  const std::string right = menus(body["shortcutMenus"].value("right", json::array()));
  // Both sides are written once either has an entry, so the bar tells left from right:
  // "<docs-en,help-en|chat-en>".
  if (!left.empty() || !right.empty()) out += (out.empty() ? "<" : " <") + left + "|" + right + ">";
  return out;
}

// Each test first calls Serve, which builds the service and starts the server, and then sends
// requests with Info. The fakes are shared with the running service, so changing them in between
// affects the next request.
class ProductNavHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verifier is shared by the whole process. Its clock is fixed at kNow, so the tokens do
    // not expire however late the test runs, and TearDown takes it away again so that no later
    // test inherits it.
    utils::SetTokenVerifier(
        std::make_shared<utils::TokenVerifier>(nullptr, std::make_shared<RealmKeys>(), [] { return kNow; }));
    nav_->snapshot = std::make_shared<const domain::ProductNavCategories>(Navigation());
    // The role "Admin" is what marks the administrator; "Other" shows that further roles do not
    // get in the way.
    rights_->roles["u-admin"] = {"Admin", "Other"};
    rights_->roles["u-nearly"] = {"admin", "Admins"};  // not the role's exact name
    rights_->held["u-member"] = {"orvane.user.get", "tamsu.mesh.get"};
    // These users are found and are not self-registered. "u-rolesdown" is among them because its
    // failure is meant to come from the roles and not from the user look-up.
    for (const char* uid : {"u-admin", "u-nearly", "u-member", "u-nobody", "u-rolesdown"}) {
      ON_CALL(*users_, GetUser(_, uid)).WillByDefault(Return(domain::User{.ID = uid}));
    }
    ON_CALL(*users_, GetUser(_, "u-registered"))
        .WillByDefault(Return(domain::User{.ID = "u-registered", .IsRegistration = true}));
    // Has a valid token, but no user record behind it.
    ON_CALL(*users_, GetUser(_, "u-gone")).WillByDefault(Return(Result<domain::User>(Fail("user not found"))));
  }
  void TearDown() override { utils::SetTokenVerifier(nullptr); }

  // The switch is fixed when the handler is constructed, so it has to be chosen before the server
  // starts.
  void Serve(bool visibleDependency) {
    auto service = std::make_shared<service::ProductNavService>(nav_, rights_);
    // The checks take the ids of the caller's groups: here each user is in
    // one group "g-<user>" whose id is "id-g-<user>".
    service->Groups = std::make_shared<const service::AccountGroups>(
        [](const Context&, const std::string& account) -> Result<service::AccountGroups::Groups> {
          return service::AccountGroups::Groups{{"id-g-" + account, "/g-" + account}};
        },
        std::chrono::seconds(2));
    handler_ = std::make_shared<ProductNavHandler>(visibleDependency, service, users_);
    // ASSERT macros return from the function they stand in, so this helper has to return void.
    ASSERT_TRUE(server_.Start(handler_));
  }
  // An empty uid sends no token, and an empty language sends no Accept-Language header, which is
  // different from sending an empty one.
  testing::Reply Info(const std::string& uid, const std::string& language = "en-US") {
    http::Headers headers;
    if (!uid.empty()) headers.Set("Authorization", "Bearer " + NavTokenOf(uid));
    if (!language.empty()) headers.Set("Accept-Language", language);
    return server_.CallWithHeaders("GET", "product-nav/info", "", headers);
  }

  std::shared_ptr<FixedNavigation> nav_ = std::make_shared<FixedNavigation>();
  std::shared_ptr<GrantedNavRights> rights_ = std::make_shared<GrantedNavRights>();
  std::shared_ptr<NiceMock<testing::MockUserService>> users_ = std::make_shared<NiceMock<testing::MockUserService>>();
  std::shared_ptr<ProductNavHandler> handler_;
  testing::ServedHandler server_;
};

// With the switch off just the "vurko" entries depend on the caller. For "u-nobody" the menu "ops"
// goes, and the second category goes with its single menu. "hidden" and the three shortcuts are
// missing for all three callers, because the handler leaves them out.
TEST_F(ProductNavHandlerTest, WithoutThePermissionSwitchOnlyTheAdministratorsProductIsFiltered) {
  Serve(false);
  struct Case {
    std::string uid, shape;
  };
  for (const auto& c : std::vector<Case>{
           // permissions are not consulted; an invisible entry never shows
           {"u-admin", "management[mesh-en,ops-en,iam-en(users-en,roles-en(deep-en),broken-en),free-en] ops[ops-home-en]"},
           // a category left with only hidden menus is answered no category
           {"u-nobody", "management[mesh-en,iam-en(users-en,roles-en(deep-en),broken-en),free-en]"},
           {"u-nearly", "management[mesh-en,iam-en(users-en,roles-en(deep-en),broken-en),free-en]"},
       }) {
    EXPECT_EQ(Shape(Info(c.uid)), c.shape) << c.uid;
  }
  // Even "broken", whose check would fail, is shown, since no permission was asked for.
  EXPECT_TRUE(rights_->checks.empty());
  // The administrator's view again after another caller's: the snapshot
  // was not changed by filtering.
  EXPECT_TRUE(SameNavigation(*nav_->snapshot, Navigation()));
  EXPECT_EQ(Shape(Info("u-admin")), "management[mesh-en,ops-en,iam-en(users-en,roles-en(deep-en),broken-en),free-en] ops[ops-home-en]");
}

// For "u-member", "mesh" is held, "ops" needs the administrator, and "iam" stays with the one
// sub-menu that is held. The administrator's role grants no permissions here: "u-admin" loses
// "mesh" and "iam" but keeps the unrestricted "ops".
TEST_F(ProductNavHandlerTest, WithThePermissionSwitchEntriesNeedOneOfTheirPermissions) {
  Serve(true);
  struct Case {
    std::string uid, shape;
  };
  for (const auto& c : std::vector<Case>{
           // Only held sub-menus stay (the deeper level unchanged); a menu
           // without sub-menus is checked itself; an entry with an empty
           // position type and shortcuts show whatever their permissions.
           {"u-member", "management[mesh-en,iam-en(users-en),free-en]"},
           // no sub-menu passes: the menu goes, and the category without
           // menus goes too
           {"u-nobody", "management[free-en]"},
           {"u-admin", "management[ops-en,free-en] ops[ops-home-en]"},
       }) {
    // Captures around the single request, so the text searched below belongs to this caller alone.
    // Each caller meets the "broken" entry and so logs its failure.
    log::testing::CaptureStderr captured;
    const std::string shape = Shape(Info(c.uid));
    captured.Restore();
    EXPECT_EQ(shape, c.shape) << c.uid;
    // The failed check is logged and hides only its entry.
    EXPECT_NE(captured.Text().find("verify menus permission error: the check broke"), std::string::npos)
        << captured.Text();
  }
  // mesh, users, roles, broken: one check each per request; the shortcut,
  // the untyped entry and the unrestricted ones need none.
  EXPECT_EQ(rights_->checks["u-member"], 4);
  // Filtering removed sub-menus from the answers, which must have been done on copies.
  EXPECT_TRUE(SameNavigation(*nav_->snapshot, Navigation()));
}

// "u-nobody" and "u-registered" have the same rights and differ in the registration flag alone, so
// the difference between their answers comes from the flag.
TEST_F(ProductNavHandlerTest, ShortcutsGoOnlyToSelfRegisteredUsersWhoThenSeeNothingElse) {
  Serve(false);
  const std::string ordinary = "management[mesh-en,iam-en(users-en,roles-en(deep-en),broken-en),free-en]";
  // The shortcuts are in the navigation but do not reach an ordinary user, not even as plain
  // menus.
  EXPECT_EQ(Shape(Info("u-nobody")), ordinary);
  // Left shortcuts highest order first.
  EXPECT_EQ(Shape(Info("u-registered")), "<docs-en,help-en|chat-en>");
  {
    // A failed user look-up does not refuse the request. The caller gets the answer of a
    // self-registered user, and the log is the one trace of the failure.
    log::testing::CaptureStderr captured;
    EXPECT_EQ(Shape(Info("u-gone")), "<docs-en,help-en|chat-en>");
    captured.Restore();
    EXPECT_NE(captured.Text().find("fail to get user: user not found"), std::string::npos) << captured.Text();
  }
  // Without any shortcut in the navigation a self-registered user gets the
  // categories.
  auto plain = Navigation();
  // Keeps "mesh", "ops", "iam", "hidden" and "free", and cuts off "help", "docs" and "chat", which
  // are the shortcuts.
  plain[0].Menus.resize(5);
  nav_->snapshot = std::make_shared<const domain::ProductNavCategories>(plain);
  EXPECT_EQ(Shape(Info("u-registered")), ordinary);
}

// The navigation is cut down to "free" with one sub-menu, so that the whole JSON can be compared.
// The second category is still there but is filtered out for "u-nobody".
TEST_F(ProductNavHandlerTest, NamesFollowTheLanguageAndEveryMemberIsWritten) {
  Serve(false);
  auto plain = Navigation();
  // The braces copy the element before the assignment replaces the list it comes from.
  plain[0].Menus = {plain[0].Menus[4]};
  plain[0].Menus[0].Menus = {Entry("orvane", "named", 1, "normal")};
  plain[0].Menus[0].Menus[0].LocalizedName.reset();  // no map: the entry's name
  // 2^32 + 3 is 4294967299; its low 32 bits are 3, the order expected in the JSON below.
  plain[0].Menus[0].Order = (int64_t{1} << 32) + 3;  // cut to 32 bits
  nav_->snapshot = std::make_shared<const domain::ProductNavCategories>(plain);
  struct Case {
    std::string language, shape;
  };
  for (const auto& c : std::vector<Case>{
           // a category falls back to its name, a menu to its English entry
           {"", "management[free-en(named)]"},
           {"en-US", "management[free-en(named)]"},
           {"zh-CN,zh;q=0.9", "管理[free-zh(named)]"},
       }) {
    // "named" reads the same in each language, since an entry without a map has nothing to choose
    // from.
    EXPECT_EQ(Shape(Info("u-nobody", c.language)), c.shape) << c.language;
  }
  // Compares the complete answer, so a member that is missing, renamed or added fails the test.
  // Empty lists are written out too, both for "menus" and for the two sides of the shortcuts.
  EXPECT_EQ(Info("u-nobody").Json(), json::parse(R"({"categories":[{"name":"management","menus":[
      {"name":"free-en","url":"/free","iconUrl":"/icons/free","target":"_blank","order":3,"menus":[
        {"name":"named","url":"/named","iconUrl":"/icons/named","target":"_blank","order":1,"menus":[]}]}]}],
      "shortcutMenus":{"left":[],"right":[]}})"));

  // Links the console would follow in another spelling are not handed on.
  plain[0].Menus[0].Menus[0].URL = "javascript://evil.example/%0Aalert(document.domain)";
  plain[0].Menus[0].Menus[0].IconUrl = "//evil.example/icon.svg";
  nav_->snapshot = std::make_shared<const domain::ProductNavCategories>(plain);
  // Takes the sub-menu and not the top entry, which shows that links are filtered at the deeper
  // levels as well.
  const json sub = Info("u-nobody").Json()["categories"][0]["menus"][0]["menus"][0];
  // A member missing from the JSON would read as "?" and fail, so the field has to be written even
  // when its link is withheld.
  EXPECT_EQ(sub.value("url", "?"), "");
  EXPECT_EQ(sub.value("iconUrl", "?"), "");
}

// Sends each case over REST and over gRPC to the same server, and derives the gRPC expectation
// from the REST one, so the two cannot drift apart.
TEST_F(ProductNavHandlerTest, RefusalsAreInvalidArgumentOverRestAndGrpcAlike) {
  Serve(true);
  // The token is still needed here; what is missing is the navigation, and that is not an error.
  nav_->snapshot = nullptr;  // nothing built yet: an empty answer
  EXPECT_EQ(Info("u-nobody").Json(), json::parse(R"({"categories":[],"shortcutMenus":{"left":[],"right":[]}})"));
  nav_->snapshot = std::make_shared<const domain::ProductNavCategories>(Navigation());

  auto stub = productnavpb::ProductNavigator::NewStub(server_.Channel());
  struct Case {
    std::string name, authorization, rest;
  };
  for (const auto& c : std::vector<Case>{
           {"no token", "", "!400 metadata does not have authorization"},
           {"not a token", "Bearer u-admin", "!400 jwt token cannot be format"},
           {"not a bearer token", "Basic " + NavTokenOf("u-admin"), "!400 bearer token not found or bad format"},
           {"roles unreadable", "Bearer " + NavTokenOf("u-rolesdown"), "!400 roles are not readable"},
           {"a member", "Bearer " + NavTokenOf("u-member"), "management[mesh-en,iam-en(users-en),free-en]"},
       }) {
    http::Headers headers;
    // The whole header value comes from the case and not from Info, so that malformed tokens and
    // other schemes can be sent.
    if (!c.authorization.empty()) headers.Set("Authorization", c.authorization);
    headers.Set("Accept-Language", "en-US");
    EXPECT_EQ(Shape(server_.CallWithHeaders("GET", "product-nav/info", "", headers)), c.rest) << c.name;

    grpc::ClientContext call;
    // gRPC requires metadata keys in lower case, unlike the HTTP header names above.
    if (!c.authorization.empty()) call.AddMetadata("authorization", c.authorization);
    call.AddMetadata("accept-language", "en-US");
    productnavpb::ProductNavResponse resp;
    auto status = stub->Info(&call, {}, &resp);
    // The prefix "!400 " is five characters long, so substr(5) leaves the bare message, which gRPC
    // has to report word for word.
    if (c.rest.starts_with("!400 ")) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
      EXPECT_EQ(status.error_message(), c.rest.substr(5)) << c.name;
    } else {
      // The assertions end the test before the response is indexed, as reading a category that is
      // not there would be out of range.
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
      ASSERT_EQ(resp.categories_size(), 1);
      // "mesh", "iam" and "free", in this order, which makes index 1 the "iam" menu with its one
      // remaining sub-menu.
      EXPECT_EQ(resp.categories(0).menus_size(), 3);
      EXPECT_EQ(resp.categories(0).menus(1).menus(0).name(), "users-en");
    }
  }
}

// Calls the service directly, without a server or a token, as the handler offers no route to these
// names.
TEST(ProductNavService, PassesTheStoresProductNamesOn) {
  auto nav = std::make_shared<FixedNavigation>();
  service::ProductNavService service(nav, std::make_shared<GrantedNavRights>());
  auto names = service.GetQProductsLocalizedName(Context::Background());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->at("lodmir").at("en-US"), "Clusters");
}

}  // namespace
}  // namespace orvane::apiserver::handler
