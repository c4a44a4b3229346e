// The installed-product list of a running system, as the console reads it
// before anyone signs in: GET /qproducts without a token follows the product
// modules' proxy and navigator objects created, changed and deleted in the
// Kubernetes stand-in after start, with titles in the request's language.
#include "test/e2e/system_fixture.h"

#include <grpcpp/grpcpp.h>

#include <vector>

#include "api/protogen/v1alpha1/qproduct/qproduct.grpc.pb.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// How long a change of an object may take to reach the list: one informer
// event and one rebuild.
constexpr auto kProductsRefresh = 20s;

const std::string kProxies = "/apis/orvane.io/v1alpha1/qproductproxies";
const std::string kNavigators = "/apis/orvane.io/v1alpha1/qproductnavigators";

// A module's proxy with its entry route and, unless `assets` is false, its
// interface-assets route.
Json ProxyObject(const std::string& qproduct, bool assets = true) {
  Json routes = Json::array();
  routes.push_back({{"name", "ui"},
                    {"labels", {{"kind", "UIEntry"}}},
                    {"match", {{"uri", {{"prefix", "/" + qproduct}}}}},
                    {"destination", {{"host", qproduct + "-ui." + qproduct + "-system.svc"}, {"port", 80}}}});
  if (assets) {
    routes.push_back({{"name", "assets"},
                      {"labels", {{"kind", "UIAssets"}}},
                      {"match", {{"uri", {{"prefix", "/" + qproduct + "-ui"}}}}},
                      {"destination", {{"host", qproduct + "-ui." + qproduct + "-system.svc"}, {"port", 80}}}});
  }
  return {{"apiVersion", "orvane.io/v1alpha1"},
          {"kind", "QProductProxy"},
          {"metadata", {{"name", qproduct}}},
          {"spec", {{"qproduct", qproduct}, {"proxies", routes}}}};
}

Json NavigatorObject(const std::string& qproduct, const std::string& name, int order, const Json& localizedName) {
  Json spec{{"name", name}, {"qproduct", qproduct}, {"category", "container"}, {"order", order},
            {"url", "/" + qproduct}, {"visible", true}, {"positionType", "normal"}};
  if (!localizedName.is_null()) spec["localizedName"] = localizedName;
  return {{"apiVersion", "orvane.io/v1alpha1"},
          {"kind", "QProductNavigator"},
          {"metadata", {{"name", qproduct}}},
          {"spec", spec}};
}

class ProductsE2E : public SystemFixture {
 protected:
  // The list as an anonymous console sees it in `language` (no header when
  // empty).
  Reply List(const std::string& language = "") {
    std::map<std::string, std::string> headers;
    if (!language.empty()) headers["Accept-Language"] = language;
    return Send("GET", Api("qproducts"), "", "", "application/json", headers);
  }
  // "id:title" of each listed module, joined by " "; "!" and the status when
  // the call failed.
  std::string Listed(const std::string& language = "") {
    Reply reply = List(language);
    if (reply.status != 200) return "!" + std::to_string(reply.status) + " " + reply.body;
    std::string out;
    const Json body = reply.json();
    for (const auto& q : body["data"]) out += (out.empty() ? "" : " ") + q.value("id", "") + ":" + q.value("title", "");
    return out;
  }
  bool ListedSoon(const std::string& want, const std::string& language = "") {
    return Eventually([&] { return Listed(language) == want; }, kProductsRefresh);
  }
  // The same list over a direct gRPC call without a token, in the same form.
  std::string ListedOverGrpc() {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
    auto stub = v1alpha1::qproduct::QProducts::NewStub(channel);
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 10s);
    v1alpha1::qproduct::ListQProductsResponse resp;
    grpc::Status status = stub->ListQProducts(&call, {}, &resp);
    if (!status.ok()) return "!" + std::to_string(status.error_code()) + " " + status.error_message();
    std::string out;
    for (const auto& q : resp.data()) out += (out.empty() ? "" : " ") + q.id() + ":" + q.title();
    return out;
  }
};

TEST_F(ProductsE2E, TheListFollowsProxiesAndNavigatorsWithTitlesByLanguage) {
  StartSystem(false);
  if (HasFatalFailure()) return;

  // Before any object: an empty list, every member written.
  Reply first = List();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), Json::parse(R"({"data":[]})"));

  // A navigator alone lists nothing; its proxy lists the module.
  KubeCreate(kNavigators, NavigatorObject("lodmir", "Lodmir", 5, {{"zh-CN", "容器管理"}, {"en-US", "Containers"}}));
  KubeCreate(kProxies, ProxyObject("lodmir"));
  ASSERT_TRUE(ListedSoon("lodmir:Lodmir")) << Listed();
  EXPECT_EQ(List().json()["data"][0],
            Json::parse(R"({"id":"lodmir","title":"Lodmir","url":"/lodmir","uiAssetsUrl":"/lodmir-ui"})"));

  // Higher order first; a module without a navigator has order 0 and no
  // title; a proxy without its assets route is not listed.
  KubeCreate(kNavigators, NavigatorObject("orvane", "Orvane", 10, {{"zh-CN", "平台"}, {"en-US", ""}}));
  KubeCreate(kProxies, ProxyObject("orvane"));
  KubeCreate(kProxies, ProxyObject("tamsu"));
  KubeCreate(kProxies, ProxyObject("half", false));
  ASSERT_TRUE(ListedSoon("orvane:Orvane lodmir:Lodmir tamsu:")) << Listed();

  struct Case {
    std::string language, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "orvane:Orvane lodmir:Lodmir tamsu:"},               // no language: the navigators' names
           {"en-US", "orvane:Orvane lodmir:Containers tamsu:"},      // an empty English text: the name
           {"de-DE,de;q=0.9", "orvane:Orvane lodmir:Containers tamsu:"},
           {"zh-CN,zh;q=0.9,en;q=0.8", "orvane:平台 lodmir:容器管理 tamsu:"},
       }) {
    EXPECT_EQ(Listed(c.language), c.want) << c.language;
  }

  // A direct gRPC caller without a token is answered the same list.
  EXPECT_EQ(ListedOverGrpc(), "orvane:Orvane lodmir:Lodmir tamsu:");

  // A change after start: the navigator's order and names.
  Reply nav = Send("GET", Kube(kNavigators + "/lodmir"));
  ASSERT_EQ(nav.status, 200) << nav.body;
  Json changed = nav.json();
  changed["spec"]["order"] = -1;
  changed["spec"]["localizedName"] = {{"en-US", "Clusters"}};
  Reply put = Send("PUT", Kube(kNavigators + "/lodmir"), changed.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(ListedSoon("orvane:Orvane tamsu: lodmir:Clusters", "en-US")) << Listed("en-US");
  EXPECT_EQ(Listed("zh-CN"), "orvane:平台 tamsu: lodmir:Lodmir");  // no other language is tried

  // Deleting the navigator keeps the module, untitled at order 0; deleting
  // a proxy removes its module.
  ASSERT_EQ(Send("DELETE", Kube(kNavigators + "/lodmir")).status, 200);
  EXPECT_TRUE(ListedSoon("orvane:Orvane lodmir: tamsu:")) << Listed();
  ASSERT_EQ(Send("DELETE", Kube(kProxies + "/tamsu")).status, 200);
  EXPECT_TRUE(ListedSoon("orvane:Orvane lodmir:")) << Listed();
}

// The permission catalogue the role pages read names each product module as
// the navigation does: from its navigator's localized names, following a
// category and navigator created, changed and deleted after start.
TEST_F(ProductsE2E, TheCatalogueNamesProductsAsTheNavigationDoes) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  ASSERT_FALSE(admin.empty());
  KubeCreate("/apis/orvane.io/v1alpha1/qproductresourcepermissionses", Json::parse(R"({
    "apiVersion": "orvane.io/v1alpha1",
    "kind": "QProductResourcePermissions",
    "metadata": {"name": "products-e2e-lodmir"},
    "spec": {
      "qproduct": "lodmir",
      "categories": [{"name": "clusters", "localizedName": {"en-US": "Clusters"}}],
      "resourceTypes": [{"name": "cluster", "category": "clusters", "localizedName": {"en-US": "Cluster"}}],
      "actions": [{"name": "get", "localizedName": {"en-US": "Get"}}],
      "authScopes": [{"scope": "platform", "resourcePermissions": [
        {"resourceType": "cluster", "actions": [{"name": "get"}]}]}]
    }
  })"));
  // The catalogue's display name of the module "lodmir" in English; "!"
  // and the status when the call failed, "-" when the module is not listed.
  auto name = [&] {
    Reply r = Send("GET", Api("permissions"), "", admin, "application/json", {{"Accept-Language", "en-US"}});
    if (r.status != 200) return "!" + std::to_string(r.status) + " " + r.body;
    for (const auto& p : r.json().value("qproductPerms", Json::array())) {
      if (p["qproduct"].value("qproduct", "") == "lodmir") return p["qproduct"].value("localizedName", "");
    }
    return std::string("-");
  };
  auto nameSoon = [&](const std::string& want) { return Eventually([&] { return name() == want; }, kProductsRefresh); };
  // Before the navigation names it, the module goes by its own name (the
  // role snapshot that admits the administrator may take a moment too).
  EXPECT_TRUE(nameSoon("lodmir")) << name();

  KubeCreate("/apis/orvane.io/v1alpha1/navigatorcategories",
             {{"apiVersion", "orvane.io/v1alpha1"},
              {"kind", "NavigatorCategory"},
              {"metadata", {{"name", "container"}}},
              {"spec", {{"name", "container"}, {"order", 10}, {"localizedName", {{"en-US", "Container"}}}}}});
  KubeCreate(kNavigators, NavigatorObject("lodmir", "Lodmir", 5, {{"en-US", "Containers"}, {"zh-CN", "容器管理"}}));
  EXPECT_TRUE(nameSoon("Containers")) << name();

  Reply nav = Send("GET", Kube(kNavigators + "/lodmir"));
  ASSERT_EQ(nav.status, 200) << nav.body;
  Json changed = nav.json();
  changed["spec"]["localizedName"] = {{"en-US", "Clusters"}};
  ASSERT_EQ(Send("PUT", Kube(kNavigators + "/lodmir"), changed.dump()).status, 200);
  EXPECT_TRUE(nameSoon("Clusters")) << name();

  ASSERT_EQ(Send("DELETE", Kube(kNavigators + "/lodmir")).status, 200);
  EXPECT_TRUE(nameSoon("lodmir")) << name();
}

}  // namespace
}  // namespace orvane::e2e
