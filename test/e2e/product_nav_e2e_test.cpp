// The console's navigation menu of a running system: categories and
// navigators created in the Kubernetes stand-in, read by the administrator,
// a workspace member, a user without rights and an anonymous caller, in both
// languages, over REST and over direct gRPC calls with the same decisions.
#include "test/e2e/system_fixture.h"

#include <grpcpp/grpcpp.h>

#include <string>
#include <vector>

#include "api/protogen/v1alpha1/productnav/productnav.grpc.pb.h"

namespace orvane::e2e::product_nav_e2e_test {
namespace {

using namespace std::chrono_literals;

// A change of an object or of a binding may take one informer event and one
// rebuild (or one authorization snapshot) to show.
constexpr auto kRefresh = 30s;

const std::string kCategories = "/apis/orvane.io/v1alpha1/navigatorcategories";
const std::string kNavigators = "/apis/orvane.io/v1alpha1/qproductnavigators";

Json Category(const std::string& name, int order, const std::string& en, const std::string& zh) {
  return {{"apiVersion", "orvane.io/v1alpha1"},
          {"kind", "NavigatorCategory"},
          {"metadata", {{"name", name}}},
          {"spec", {{"name", name}, {"order", order}, {"localizedName", {{"en-US", en}, {"zh-CN", zh}}}}}};
}

struct NavSpec {
  std::string qproduct, category, position;
  int order;
  std::string en, zh;
  std::vector<std::string> permissions;
  bool visible = true;
};

Json Navigator(const NavSpec& n) {
  Json spec{{"name", n.qproduct},
            {"qproduct", n.qproduct},
            {"category", n.category},
            {"order", n.order},
            {"url", "/" + n.qproduct},
            {"iconUrl", "/icons/" + n.qproduct + ".svg"},
            {"target", "_self"},
            {"visible", n.visible},
            {"positionType", n.position},
            {"localizedName", {{"en-US", n.en}, {"zh-CN", n.zh}}}};
  if (!n.permissions.empty()) spec["visibleDependency"] = {{"permissions", n.permissions}};
  return {{"apiVersion", "orvane.io/v1alpha1"},
          {"kind", "QProductNavigator"},
          {"metadata", {{"name", n.qproduct}}},
          {"spec", spec}};
}

// The menu in one line: "category[menu,menu] category[...]" then, when any,
// " <left,..|right,..>"; "!" and the status when the call failed.
std::string Summary(const Json& body) {
  std::string out;
  for (const auto& c : body.value("categories", Json::array())) {
    out += (out.empty() ? "" : " ") + c.value("name", "") + "[";
    bool first = true;
    for (const auto& m : c.value("menus", Json::array())) {
      out += (first ? "" : ",") + m.value("name", "");
      first = false;
    }
    out += "]";
  }
  const Json shortcuts = body.value("shortcutMenus", Json::object());
  auto names = [](const Json& list) {
    std::string s;
    for (const auto& m : list) s += (s.empty() ? "" : ",") + m.value("name", "");
    return s;
  };
  const std::string left = names(shortcuts.value("left", Json::array()));
  const std::string right = names(shortcuts.value("right", Json::array()));
  if (!left.empty() || !right.empty()) out += (out.empty() ? "<" : " <") + left + "|" + right + ">";
  return out;
}

class ProductNavE2E : public SystemFixture {
 protected:
  ProductNavE2E() { extra_yaml_ += "navigatorVisibleDependency: true\n"; }

  Reply Info(const std::string& token, const std::string& language = "") {
    std::map<std::string, std::string> headers;
    if (!language.empty()) headers["Accept-Language"] = language;
    return Send("GET", Api("product-nav/info"), "", token, "application/json", headers);
  }
  std::string Menu(const std::string& token, const std::string& language = "") {
    Reply r = Info(token, language);
    if (r.status != 200) return "!" + std::to_string(r.status);
    return Summary(r.json());
  }
  // The same call over gRPC, summarised the same way (the status code for a
  // refusal, 3 being InvalidArgument, the gRPC twin of REST's 400).
  std::string MenuOverGrpc(const std::string& token, const std::string& language = "") {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
    auto stub = v1alpha1::productnav::ProductNavigator::NewStub(channel);
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 10s);
    if (!token.empty()) call.AddMetadata("authorization", "Bearer " + token);
    // The header as the gateway forwards it.
    if (!language.empty()) call.AddMetadata("grpcgateway-accept-language", language);
    v1alpha1::productnav::ProductNavResponse resp;
    grpc::Status status = stub->Info(&call, {}, &resp);
    if (!status.ok()) return "!grpc" + std::to_string(status.error_code());
    Json body{{"categories", Json::array()}, {"shortcutMenus", {{"left", Json::array()}, {"right", Json::array()}}}};
    auto menu = [](const v1alpha1::productnav::ProductMenu& m) { return Json{{"name", m.name()}}; };
    for (const auto& c : resp.categories()) {
      Json cat{{"name", c.name()}, {"menus", Json::array()}};
      for (const auto& m : c.menus()) cat["menus"].push_back(menu(m));
      body["categories"].push_back(cat);
    }
    for (const auto& m : resp.shortcut_menus().left()) body["shortcutMenus"]["left"].push_back(menu(m));
    for (const auto& m : resp.shortcut_menus().right()) body["shortcutMenus"]["right"].push_back(menu(m));
    return Summary(body);
  }
};

TEST_F(ProductNavE2E, EachCallerGetsTheMenuTheirRightsAllowInBothLanguages) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  ASSERT_FALSE(admin.empty());

  // Before any object: an empty menu, both members present.
  Reply empty = Info(admin);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json(), Json::parse(R"({"categories":[],"shortcutMenus":{"left":[],"right":[]}})")) << empty.body;

  KubeCreate(kCategories, Category("container", 10, "Container", "容器"));
  KubeCreate(kCategories, Category("management", 20, "Management", "管理"));
  for (const NavSpec& n : std::vector<NavSpec>{
           // needs a right any workspace or platform role of the reader may give
           {"lodmir", "container", "normal", 5, "Clusters", "集群", {"lodmir.cluster.get"}},
           // the administrators' product
           {"vurko", "management", "normal", 3, "Operations", "运维", {}},
           // filed under the Chinese name of its category
           {"audit", "管理", "normal", 1, "Audit", "审计", {}},
           // a shortcut: never in a category
           {"help", "management", "shortcut-left", 2, "Help", "帮助", {"nobody.holds.this"}},
           // never shown
           {"ghost", "container", "normal", 9, "Ghost", "幽灵", {}, false},
       }) {
    ASSERT_EQ(KubeCreate(kNavigators, Navigator(n)).status, 201) << n.qproduct;
  }

  // The administrator's binding reaches the authorization snapshot, and the
  // navigation its rebuild, each in its own time.
  const std::string adminMenu = "Management[Operations,Audit] Container[Clusters]";
  ASSERT_TRUE(Eventually([&] { return Menu(admin, "en-US") == adminMenu; }, kRefresh)) << Menu(admin, "en-US");

  // A workspace member: "Workspace Viewer" grants every reading right in
  // that workspace, so the cluster entry shows; the administrators' product
  // does not.
  const std::string memberId = CreateUser("nav-member");
  const std::string member = UserToken("nav-member");
  Reply ws = Send("POST", Api("workspaces"), R"({"alias":"nav-ws","parentFolderId":1})", admin);
  ASSERT_EQ(ws.status, 200) << ws.body;
  const int wsId = ws.json().value("workspaceId", 0);
  Reply bound = Send("POST", Api("folders/" + std::to_string(wsId) + "/authorize"),
                     Json{{"memberName", "nav-member"}, {"memberType", "user"}, {"memberId", memberId},
                          {"roleNames", {"Workspace Viewer"}}}
                         .dump(),
                     admin);
  ASSERT_EQ(bound.status, 200) << bound.body;
  ASSERT_TRUE(Eventually([&] { return Menu(member, "en-US") == "Management[Audit] Container[Clusters]"; }, kRefresh))
      << Menu(member, "en-US");

  CreateUser("nav-nobody");
  const std::string nobody = UserToken("nav-nobody");

  struct Case {
    const char* who;
    std::string token, language, want;
  };
  const std::vector<Case> cases = {
      {"admin, no language: category names, English menu names", admin, "", "management[Operations,Audit] container[Clusters]"},
      {"admin, English", admin, "en-US", adminMenu},
      {"admin, Chinese", admin, "zh-CN,zh;q=0.9", "管理[运维,审计] 容器[集群]"},
      {"workspace member, Chinese", member, "zh-CN", "管理[审计] 容器[集群]"},
      {"no rights: only unrestricted entries", nobody, "en-US", "Management[Audit]"},
      {"no rights, Chinese", nobody, "zh-CN", "管理[审计]"},
      {"anonymous", "", "en-US", "!400"},
      {"a token that does not verify", "not-a-token", "en-US", "!400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Menu(c.token, c.language), c.want) << c.who;
    // A direct gRPC caller gets the same decision and the same menu.
    const std::string want = c.want == "!400" ? "!grpc3" : c.want;
    EXPECT_EQ(MenuOverGrpc(c.token, c.language), want) << c.who << " over gRPC";
  }

  // The refusal says why, as the Part's texts go.
  Reply anonymous = Info("");
  EXPECT_EQ(anonymous.status, 400);
  EXPECT_NE(anonymous.body.find("metadata does not have authorization"), std::string::npos) << anonymous.body;

  // Every member of an entry, as the console reads it.
  Reply full = Info(admin, "en-US");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.json()["categories"][1], Json::parse(R"({"name":"Container","menus":[
      {"name":"Clusters","url":"/lodmir","iconUrl":"/icons/lodmir.svg","target":"_self","menus":[],"order":5}]})"))
      << full.body;

  // A navigator changed after start: its product's entry follows; removing
  // the workspace binding takes the cluster entry from the member.
  Reply nav = Send("GET", Kube(kNavigators + "/audit"));
  ASSERT_EQ(nav.status, 200) << nav.body;
  Json changed = nav.json();
  changed["spec"]["order"] = 7;
  changed["spec"]["localizedName"]["en-US"] = "Audit log";
  ASSERT_EQ(Send("PUT", Kube(kNavigators + "/audit"), changed.dump()).status, 200);
  EXPECT_TRUE(Eventually([&] { return Menu(nobody, "en-US") == "Management[Audit log]"; }, kRefresh))
      << Menu(nobody, "en-US");
  EXPECT_TRUE(Eventually([&] { return Menu(admin, "en-US") == "Management[Audit log,Operations] Container[Clusters]"; },
                         kRefresh))
      << Menu(admin, "en-US");

  Reply unbound = Send("PUT", Api("folders/" + std::to_string(wsId) + "/deauthorize"),
                       Json{{"memberName", "nav-member"}, {"memberType", "user"}, {"memberId", memberId},
                            {"roleName", "Workspace Viewer"}}
                           .dump(),
                       admin);
  ASSERT_EQ(unbound.status, 200) << unbound.body;
  EXPECT_TRUE(Eventually([&] { return Menu(member, "en-US") == "Management[Audit log]"; }, kRefresh))
      << Menu(member, "en-US");
}

// A malformed navigator (a number where a text belongs, a list where the
// names map belongs) neither stops the server nor takes the menu away.
TEST_F(ProductNavE2E, MalformedNavigatorsLeaveTheMenuServed) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  KubeCreate(kCategories, Category("container", 10, "Container", "容器"));
  KubeCreate(kNavigators, Navigator({"lodmir", "container", "normal", 5, "Clusters", "集群", {}}));
  ASSERT_TRUE(Eventually([&] { return Menu(admin, "en-US") == "Container[Clusters]"; }, kRefresh))
      << Menu(admin, "en-US");

  for (const Json& spec : {Json::parse(R"({"name":7,"qproduct":"bad1","category":"container","visible":true})"),
                           Json::parse(R"({"name":"bad2","qproduct":"bad2","category":"container","visible":true,
                                          "localizedName":["en-US"]})"),
                           Json::parse(R"({"name":"bad3","qproduct":"bad3","category":"container","visible":"yes",
                                          "menus":{"not":"a list"}})")}) {
    Json object{{"apiVersion", "orvane.io/v1alpha1"},
                {"kind", "QProductNavigator"},
                {"metadata", {{"name", spec["qproduct"]}}},
                {"spec", spec}};
    // Refused by the definition's schema (422) on a cluster; kept where nothing checks it: either way.
    Send("POST", Kube(kNavigators), object.dump());
  }
  KubeCreate(kNavigators, Navigator({"audit", "container", "normal", 1, "Audit", "审计", {}}));
  EXPECT_TRUE(Eventually([&] { return Menu(admin, "en-US") == "Container[Clusters,Audit]"; }, kRefresh))
      << Menu(admin, "en-US");
  EXPECT_TRUE(api_.Running());
}

}  // namespace
}  // namespace orvane::e2e::product_nav_e2e_test
