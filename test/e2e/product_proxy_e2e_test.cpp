// The product-proxy reconciler of a running controller manager against the
// Kubernetes stand-in: QProductProxy objects created, changed and deleted
// there give exactly their VirtualService and AuthorizationPolicy (owned by
// the proxy), the shared token-to-cookie EnvoyFilter and the proxy's status.
#include "test/e2e/system_fixture.h"

#include <string>
#include <thread>
#include <vector>

namespace orvane::e2e::product_proxy_e2e_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 30s;
const std::string kProxies = "/apis/orvane.io/v1alpha1/qproductproxies";
const std::string kVirtualServices = "/apis/networking.istio.io/v1alpha3/namespaces/orvane-system/virtualservices";
const std::string kPolicies = "/apis/security.istio.io/v1beta1/namespaces/istio-system/authorizationpolicies";
const std::string kFilter = "/apis/networking.istio.io/v1alpha3/namespaces/istio-system/envoyfilters/orvane-token-to-cookie";

Json ProxyObject(const std::string& name, const Json& entries) {
  return {{"apiVersion", "orvane.io/v1alpha1"},
          {"kind", "QProductProxy"},
          {"metadata", {{"name", name}}},
          {"spec", {{"qproduct", name}, {"proxies", entries}}}};
}

// What the test compares of a stored object: everything but the server's
// own metadata (uid, resourceVersion, creation time, generation...).
Json Comparable(Json o) {
  Json meta{{"name", o["metadata"].value("name", "")}};
  if (o["metadata"].contains("namespace")) meta["namespace"] = o["metadata"]["namespace"];
  if (o["metadata"].contains("ownerReferences")) meta["ownerReferences"] = o["metadata"]["ownerReferences"];
  o["metadata"] = meta;
  o.erase("status");
  return o;
}

class ProductProxyE2E : public SystemFixture {
 protected:
  ProductProxyE2E() {
    extra_yaml_ +=
        "istio:\n  namespace: istio-system\n  ingressLabel:\n    app: istio-ingressgateway\n"
        "    istio: ingressgateway\nrequireSSL: true\n";
  }
  Json Get(const std::string& path) {
    Reply r = Send("GET", Kube(path));
    return r.status == 200 ? r.json() : Json();
  }
  // The names of the objects of a collection.
  std::vector<std::string> Names(const std::string& collection) {
    std::vector<std::string> out;
    Json list = Get(collection);
    if (!list.is_object() || !list["items"].is_array()) return {"(no list)"};
    for (const auto& item : list["items"]) out.push_back(item["metadata"].value("name", ""));
    return out;
  }
  void MakeNamespaces() {
    for (const char* ns : {"orvane-system", "istio-system"}) {
      Send("POST", Kube("/api/v1/namespaces"),
           Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}.dump());
    }
  }
  // The inline Lua of the filter's patch `i`; empty when there is none.
  std::string LuaOf(int i) {
    Json f = Get(kFilter);
    if (f.is_null()) return "";
    return f["spec"]["configPatches"][i]["patch"]["value"]["typed_per_filter_config"]["envoy.filters.http.lua"]
            ["source_code"]
        .value("inline_string", "");
  }
};

TEST_F(ProductProxyE2E, ProxiesGiveTheirMeshObjectsStatusAndTheSharedFilter) {
  for (const char* ns : {"orvane-system", "istio-system"}) {
    Send("POST", Kube("/api/v1/namespaces"),
         Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}.dump());
  }
  StartSystem();
  if (HasFatalFailure()) return;

  Reply created = KubeCreate(kProxies, ProxyObject("lodmir", Json::parse(R"([
    {"name":"ui","match":{"uri":{"prefix":"/lodmir/"}},"rewrite":{"uri":"/"},
     "destination":{"host":"ui.lodmir-system.svc","port":80},"tokenToCookie":"lodmir_token","authnCheck":false},
    {"name":"api","match":{"uri":{"exact":"/apis/lodmir.io/v1"}},
     "destination":{"host":"api.lodmir-system.svc","port":443},"authnCheck":true}])")));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string uid = created.json()["metadata"].value("uid", "");
  const Json owner = Json::array({{{"apiVersion", "orvane.io/v1alpha1"}, {"kind", "QProductProxy"}, {"name", "lodmir"},
                                   {"uid", uid}, {"controller", true}, {"blockOwnerDeletion", true}}});

  ASSERT_TRUE(Eventually([&] { return !Get(kVirtualServices + "/lodmir").is_null(); }, kSettle)) << cm_.Log();
  Json wantVs = Json::parse(R"({
    "apiVersion":"networking.istio.io/v1alpha3","kind":"VirtualService",
    "metadata":{"name":"lodmir","namespace":"orvane-system"},
    "spec":{"hosts":["*"],"gateways":["orvane-system/orvane-gateway"],"exportTo":["istio-system"],"http":[
      {"name":"ui","match":[{"uri":{"prefix":"/lodmir/"}}],"rewrite":{"uri":"/"},
       "route":[{"destination":{"host":"ui.lodmir-system.svc","port":{"number":80}}}]},
      {"name":"api","match":[{"uri":{"exact":"/apis/lodmir.io/v1"}}],
       "route":[{"destination":{"host":"api.lodmir-system.svc","port":{"number":443}}}]}]}})");
  wantVs["metadata"]["ownerReferences"] = owner;
  EXPECT_EQ(Comparable(Get(kVirtualServices + "/lodmir")), wantVs) << Get(kVirtualServices + "/lodmir").dump(2);

  ASSERT_TRUE(Eventually([&] { return !Get(kPolicies + "/lodmir").is_null(); }, kSettle)) << cm_.Log();
  Json wantAp = Json::parse(R"({
    "apiVersion":"security.istio.io/v1beta1","kind":"AuthorizationPolicy",
    "metadata":{"name":"lodmir","namespace":"istio-system"},
    "spec":{"selector":{"matchLabels":{"app":"istio-ingressgateway"}},"action":"ALLOW","rules":[
      {"to":[{"operation":{"paths":["/lodmir/*"]}}]},
      {"from":[{"source":{"requestPrincipals":["*"]}}]}]}})");
  wantAp["metadata"]["ownerReferences"] = owner;
  EXPECT_EQ(Comparable(Get(kPolicies + "/lodmir")), wantAp) << Get(kPolicies + "/lodmir").dump(2);

  // The status: both words and the one condition.
  auto status = [&](const std::string& name) { return Get(kProxies + "/" + name).value("status", Json::object()); };
  ASSERT_TRUE(Eventually([&] { return status("lodmir").value("virtualService", "") == "Success"; }, kSettle));
  Json st = status("lodmir");
  EXPECT_EQ(st.value("authorizationPolicy", ""), "Success");
  ASSERT_EQ(st["conditions"].size(), 1u) << st.dump();
  EXPECT_EQ(st["conditions"][0]["type"], "Synchronizing");
  EXPECT_EQ(st["conditions"][0]["status"], "True");
  EXPECT_EQ(st["conditions"][0]["reason"], "ChangeIstioResources");
  EXPECT_EQ(st["conditions"][0]["message"], "Synchronization of istio resources succeeded");

  // The shared filter: three patches, the cookie of the proxy with Secure.
  ASSERT_TRUE(Eventually([&] { return LuaOf(0).find("lodmir_token") != std::string::npos; }, kSettle)) << cm_.Log();
  Json filter = Get(kFilter);
  EXPECT_EQ(filter["metadata"].contains("ownerReferences"), false);
  EXPECT_EQ(filter["spec"]["workloadSelector"], Json::parse(R"({"labels":{"istio":"ingressgateway"}})"));
  EXPECT_EQ(filter["spec"]["priority"], 1000);
  ASSERT_EQ(filter["spec"]["configPatches"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const char* routes[] = {"orvane-login", "orvane-refresh-token", "orvane-logout"};
    EXPECT_EQ(filter["spec"]["configPatches"][i]["match"]["routeConfiguration"]["vhost"]["route"]["name"], routes[i]);
  }
  EXPECT_EQ(LuaOf(0), LuaOf(1));
  EXPECT_NE(LuaOf(0).find("HttpOnly; Secure"), std::string::npos);
  EXPECT_NE(LuaOf(2).find("Max-Age=0"), std::string::npos);

  // A hand-edited spec is put back; the filter's own selector stays.
  Json vs = Get(kVirtualServices + "/lodmir");
  vs["spec"]["hosts"] = {"edited.example"};
  ASSERT_EQ(Send("PUT", Kube(kVirtualServices + "/lodmir"), vs.dump()).status, 200);
  EXPECT_TRUE(Eventually([&] { return Comparable(Get(kVirtualServices + "/lodmir")) == wantVs; }, kSettle));

  // Both and neither URI match: no object of that proxy, both words
  // Failure, the one-of text twice; a hostile cookie name is refused.
  KubeCreate(kProxies, ProxyObject("broken", Json::parse(R"([
    {"match":{"uri":{"prefix":"/b/","exact":"/b/"}},"tokenToCookie":"b_token"},
    {"match":{"uri":{}}}])")));
  KubeCreate(kProxies, ProxyObject("hostile", Json::parse(R"([
    {"match":{"uri":{"prefix":"/h/"}},"tokenToCookie":"h; Domain=evil.example"},
    {"match":{"uri":{"prefix":"/q/"}},"tokenToCookie":"q\"uote"},
    {"match":{"uri":{"prefix":"/s/"}},"tokenToCookie":"back\\slash"},
    {"match":{"uri":{"prefix":"/u/"}},"tokenToCookie":"caf\u00e9"},
    {"match":{"uri":{"prefix":"/l/"}},"tokenToCookie":"line\u2028sep"}])")));
  ASSERT_TRUE(Eventually([&] { return status("broken").value("virtualService", "") == "Failure"; }, kSettle));
  Json bst = status("broken");
  EXPECT_EQ(bst.value("authorizationPolicy", ""), "Failure");
  EXPECT_EQ(bst["conditions"][0]["status"], "False");
  EXPECT_EQ(bst["conditions"][0]["message"],
            "spec.proxies.match.uri must validate one and only one schema (oneOf); "
            "spec.proxies.match.uri must validate one and only one schema (oneOf)");
  EXPECT_TRUE(Get(kVirtualServices + "/broken").is_null());
  EXPECT_TRUE(Get(kPolicies + "/broken").is_null());
  ASSERT_TRUE(Eventually([&] { return status("hostile").contains("conditions"); }, kSettle));
  Json hst = status("hostile");
  EXPECT_EQ(hst["conditions"][0]["status"], "False");
  // Every name that is not a cookie token is refused into the status.
  const std::string notToken =
      "tokenToCookie must hold only cookie-name characters: ASCII letters, digits and !#$%&'*+-.^_`|~";
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(hst["conditions"][0].value("message", "").find("hostile: spec.proxies[" + std::to_string(i) + "]: " +
                                                             notToken),
              std::string::npos)
        << i << ": " << hst.dump();
  }
  // The broken proxy's prefix still yields its cookie line; the hostile one none.
  EXPECT_TRUE(Eventually([&] { return LuaOf(0).find("b_token") != std::string::npos; }, kSettle)) << LuaOf(0);
  EXPECT_EQ(LuaOf(0).find("evil.example"), std::string::npos);
  for (const char* part : {"uote", "slash", "caf", "sep"}) EXPECT_EQ(LuaOf(0).find(part), std::string::npos) << part;

  // A change of the proxy reaches its objects.
  Json proxy = Get(kProxies + "/lodmir");
  proxy["spec"]["proxies"][1]["authnCheck"] = false;
  ASSERT_EQ(Send("PUT", Kube(kProxies + "/lodmir"), proxy.dump()).status, 200);
  wantAp["spec"]["rules"][0]["to"][0]["operation"]["paths"] = {"/lodmir/*", "/apis/lodmir.io/v1"};
  EXPECT_TRUE(Eventually([&] { return Comparable(Get(kPolicies + "/lodmir")) == wantAp; }, kSettle))
      << Get(kPolicies + "/lodmir").dump(2);

  // Deleting a proxy takes its cookie lines out of the shared filter, and
  // its owned objects go with it.
  ASSERT_EQ(Send("DELETE", Kube(kProxies + "/lodmir")).status, 200);
  EXPECT_TRUE(Get(kVirtualServices + "/lodmir").is_null());
  EXPECT_TRUE(Get(kPolicies + "/lodmir").is_null());
  EXPECT_TRUE(Eventually([&] { return LuaOf(0).find("lodmir_token") == std::string::npos; }, kSettle)) << LuaOf(0);
  EXPECT_NE(LuaOf(0).find("b_token"), std::string::npos);

  // Many proxies created together: the one shared filter ends up with the
  // cookie line of every one of them, none lost between reconciles.
  std::vector<std::thread> creators;
  for (int i = 0; i < 20; ++i) {
    creators.emplace_back([&, i] {
      const std::string n = "many" + std::to_string(i);
      KubeCreate(kProxies, ProxyObject(n, Json::array({{{"match", {{"uri", {{"prefix", "/" + n + "/"}}}}},
                                                         {"tokenToCookie", n + "_token"}}})));
    });
  }
  for (auto& t : creators) t.join();
  auto allThere = [&] {
    const std::string lua = LuaOf(0);
    for (int i = 0; i < 20; ++i) {
      if (lua.find("\"many" + std::to_string(i) + "_token\"") == std::string::npos) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(allThere, kSettle)) << LuaOf(0);
  EXPECT_TRUE(cm_.Running());
}

// A filter that is already there keeps its own workload selector and
// priority; only its patches are rendered anew. A proxy without entries gets
// a VirtualService without routes and only the authenticated-request rule.
TEST_F(ProductProxyE2E, AnExistingFilterKeepsItsSelectorAndPriority) {
  for (const char* ns : {"orvane-system", "istio-system"}) {
    Send("POST", Kube("/api/v1/namespaces"),
         Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}.dump());
  }
  Reply made = Send("POST", Kube("/apis/networking.istio.io/v1alpha3/namespaces/istio-system/envoyfilters"),
                    Json::parse(R"({"apiVersion":"networking.istio.io/v1alpha3","kind":"EnvoyFilter",
                      "metadata":{"name":"orvane-token-to-cookie","namespace":"istio-system"},
                      "spec":{"workloadSelector":{"labels":{"istio":"custom-gateway"}},"priority":5,
                              "configPatches":[{"applyTo":"HTTP_ROUTE"}]}})")
                        .dump());
  ASSERT_EQ(made.status, 201) << made.body;
  StartSystem();
  if (HasFatalFailure()) return;

  KubeCreate(kProxies, ProxyObject("empty", Json::array()));
  ASSERT_TRUE(Eventually([&] { return Get(kFilter)["spec"]["configPatches"].size() == 3; }, kSettle)) << cm_.Log();
  Json filter = Get(kFilter);
  EXPECT_EQ(filter["spec"]["workloadSelector"], Json::parse(R"({"labels":{"istio":"custom-gateway"}})"));
  EXPECT_EQ(filter["spec"]["priority"], 5);

  ASSERT_TRUE(Eventually([&] { return !Get(kPolicies + "/empty").is_null(); }, kSettle)) << cm_.Log();
  EXPECT_EQ(Get(kVirtualServices + "/empty")["spec"]["http"], Json::array());
  EXPECT_EQ(Get(kPolicies + "/empty")["spec"]["rules"],
            Json::parse(R"([{"from":[{"source":{"requestPrincipals":["*"]}}]}])"));
}

// A proxy deleted while its reconcile runs (or just after it created the
// mesh objects) must not get them back from a stale cache: the deletes of
// the owned objects requeue it before its own delete has arrived. Each round
// creates the proxy under the same name (a new uid), half of them deleted at
// once, half once their objects exist; a few recreated within a second.
TEST_F(ProductProxyE2E, ProxiesCreatedThenDeletedLeaveNoMeshObjects) {
  MakeNamespaces();
  StartSystem();
  if (HasFatalFailure()) return;
  const Json entries = Json::parse(R"([{"name":"ui","match":{"uri":{"prefix":"/churn/"}},
    "destination":{"host":"ui.churn.svc","port":80},"tokenToCookie":"churn_token","authnCheck":false}])");
  const std::string proxy = kProxies + "/churn";
  for (int round = 0; round < 50; ++round) {
    Reply created = KubeCreate(kProxies, ProxyObject("churn", entries));
    ASSERT_EQ(created.status, 201) << round << ": " << created.body;
    if (round % 2 == 1) {
      ASSERT_TRUE(Eventually([&] { return !Get(kVirtualServices + "/churn").is_null(); }, kSettle)) << round;
    }
    ASSERT_EQ(Send("DELETE", Kube(proxy)).status, 200) << round;
    if (round % 10 == 5) {
      // Deleted and created again within a second, then deleted for good.
      ASSERT_EQ(KubeCreate(kProxies, ProxyObject("churn", entries)).status, 201) << round;
      std::this_thread::sleep_for(100ms);
      ASSERT_EQ(Send("DELETE", Kube(proxy)).status, 200) << round;
    }
  }
  EXPECT_TRUE(Eventually([&] { return Names(kVirtualServices).empty() && Names(kPolicies).empty(); }, kSettle));
  // And they stay gone: requests still queued create nothing.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Names(kVirtualServices), std::vector<std::string>{}) << cm_.Log();
  EXPECT_EQ(Names(kPolicies), std::vector<std::string>{});
}

// A destination port that is missing, not a whole number or out of range
// fails the proxy with a text naming the field; neither mesh object is
// written for it.
TEST_F(ProductProxyE2E, ABadDestinationPortFailsTheProxyAndWritesNothing) {
  MakeNamespaces();
  StartSystem();
  if (HasFatalFailure()) return;
  struct Case {
    std::string name;
    Json destination;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", {{"host", "a.svc"}}, "spec.proxies[0].destination.port is required"},
      {"zero", {{"host", "a.svc"}, {"port", 0}}, "spec.proxies[0].destination.port must be from 1 to 65535, not 0"},
      {"negative", {{"host", "a.svc"}, {"port", -80}}, "must be from 1 to 65535, not -80"},
      {"too-big", {{"host", "a.svc"}, {"port", 70000}}, "must be from 1 to 65535, not 70000"},
      // Not a whole number: the definition's schema refuses the object
      // itself (the controller's own check stays for objects nothing checked).
      {"text", {{"host", "a.svc"}, {"port", "80"}},
       R"(spec.proxies[0].destination.port: Invalid value: "string": spec.proxies[0].destination.port in body must be of type integer: "string")"},
      {"fraction", {{"host", "a.svc"}, {"port", 80.5}},
       R"(spec.proxies[0].destination.port: Invalid value: "number": spec.proxies[0].destination.port in body must be of type integer: "number")"},
  };
  for (const auto& c : cases) {
    const std::string name = "bad-port-" + c.name;
    Json entries = Json::array({{{"name", "ui"}, {"match", {{"uri", {{"prefix", "/" + name + "/"}}}}},
                                 {"destination", c.destination}, {"authnCheck", false}}});
    if (c.name == "text" || c.name == "fraction") {
      Reply refused = Send("POST", Kube(kProxies), ProxyObject(name, entries).dump());
      EXPECT_EQ(refused.status, 422) << c.name << ": " << refused.body;
      EXPECT_NE(refused.json().value("message", "").find(c.message), std::string::npos) << refused.body;
      continue;
    }
    ASSERT_EQ(KubeCreate(kProxies, ProxyObject(name, entries)).status, 201) << c.name;
    Json status;
    EXPECT_TRUE(Eventually(
        [&] {
          status = Get(kProxies + "/" + name)["status"];
          return status.is_object() && status.value("virtualService", "") == "Failure";
        },
        kSettle))
        << c.name << ": " << status.dump();
    EXPECT_EQ(status.value("authorizationPolicy", ""), "Failure") << c.name;
    const Json& cond = status["conditions"][0];
    EXPECT_EQ(cond.value("status", ""), "False") << c.name;
    EXPECT_NE(cond.value("message", "").find(c.message), std::string::npos) << c.name << ": " << cond.dump();
    EXPECT_TRUE(Get(kVirtualServices + "/" + name).is_null()) << c.name;
    EXPECT_TRUE(Get(kPolicies + "/" + name).is_null()) << c.name;
  }
}

}  // namespace
}  // namespace orvane::e2e::product_proxy_e2e_test
