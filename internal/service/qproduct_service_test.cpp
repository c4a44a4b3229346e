#include "internal/service/qproduct_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/infra/log/capture_stderr.h"
#include "standins/kube-apiserver/local_server.h"
#include "test/support/eventually.h"

namespace orvane::service {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qproductlist::Navigator;
using qproductlist::Navigators;
using qproductlist::Proxies;
using qproductlist::Proxy;

// A proxy of `qproduct` with these routes (JSON list of route objects).
std::shared_ptr<Proxy> ProxyOf(const std::string& name, const std::string& qproduct, const std::string& routes) {
  auto o = std::make_shared<Proxy>();
  o->ObjectMeta["name"] = name;
  // json::parse throws on malformed text, so a broken fixture fails the test instead of yielding
  // an empty spec.
  o->Spec = json{{"qproduct", qproduct}, {"proxies", json::parse(routes)}}.get<crd::v1alpha1::QProductProxySpec>();
  return o;
}

// A proxy with both labelled routes under "/<qproduct>".
std::shared_ptr<Proxy> Installed(const std::string& qproduct) {
  // The raw string pieces break off inside the prefix values, so "beta" yields the prefixes
  // "/beta" and "/beta/ui". The name is pasted in unescaped and must not contain quotes or
  // backslashes.
  return ProxyOf(qproduct, qproduct,
                 R"([{"labels":{"kind":"UIEntry"},"match":{"uri":{"prefix":"/)" + qproduct +
                     R"("}}},{"labels":{"kind":"UIAssets"},"match":{"uri":{"prefix":"/)" + qproduct + R"(/ui"}}}])");
}

// The object name and the module named in the spec are independent: navigators "a" and "b" further
// down both describe module "p".
std::shared_ptr<Navigator> Nav(const std::string& name, const std::string& spec) {
  auto o = std::make_shared<Navigator>();
  o->ObjectMeta["name"] = name;
  o->Spec = json::parse(spec).get<crd::v1alpha1::QProductNavigatorSpec>();
  return o;
}

// "id" of each record, joined by " ".
std::string Ids(const domain::QProductList& list) {
  std::string out;
  for (const auto& q : list) out += (out.empty() ? "" : " ") + q->ID;
  return out;
}

using ::orvane::testsupport::Eventually;

TEST(QProductList, AModuleNeedsBothLabelledRoutes) {
  struct Case {
    std::string name, routes;
    std::string url, assets;  // empty: not listed
  };
  // Two cases turn on a prefix that ends up empty. In "an empty prefix" the assets route matches
  // by "exact", so it has no prefix to offer. In the case after it, the last UIAssets route has no
  // match at all and still replaces "/p/ui2", which leaves the module without an assets URL and so
  // unlisted.
  const std::vector<Case> cases = {
      {"both routes", R"([{"labels":{"kind":"UIEntry"},"match":{"uri":{"prefix":"/p"}}},
                          {"labels":{"kind":"UIAssets"},"match":{"uri":{"prefix":"/p/ui"}}}])",
       "/p", "/p/ui"},
      {"no assets route", R"([{"labels":{"kind":"UIEntry"},"match":{"uri":{"prefix":"/p"}}}])", "", ""},
      {"an empty prefix", R"([{"labels":{"kind":"UIEntry"},"match":{"uri":{"prefix":"/p"}}},
                              {"labels":{"kind":"UIAssets"},"match":{"uri":{"exact":"/p/ui"}}}])",
       "", ""},
      {"a later route of the same label wins, an empty prefix too",
       R"([{"labels":{"kind":"UIEntry"},"match":{"uri":{"prefix":"/first"}}},
           {"labels":{"kind":"UIAssets"},"match":{"uri":{"prefix":"/p/ui"}}},
           {"labels":{"kind":"UIEntry"},"match":{"uri":{"prefix":"/second"}}},
           {"labels":{"kind":"UIAssets"},"match":{"uri":{"prefix":"/p/ui2"}}},
           {"labels":{"kind":"UIAssets"}}])",
       "", ""},
      {"the last of several routes",
       R"([{"labels":{"kind":"UIEntry"},"match":{"uri":{"prefix":"/first"}}},
           {"labels":{"kind":"UIEntry"},"match":{"uri":{"prefix":"/second"}}},
           {"labels":{"kind":"UIAssets"},"match":{"uri":{"prefix":"/p/ui"}}}])",
       "/second", "/p/ui"},
      {"routes without labels, null routes, other kinds and label case are ignored",
       R"([null,{"match":{"uri":{"prefix":"/x"}}},{"labels":{},"match":{"uri":{"prefix":"/x"}}},
           {"labels":{"app":"UIEntry"},"match":{"uri":{"prefix":"/x"}}},
           {"labels":{"kind":"uientry"},"match":{"uri":{"prefix":"/x"}}},
           {"labels":{"kind":"UIEntry","app":"a"},"match":{"uri":{"prefix":"/p"}}},
           {"labels":{"kind":"UIAssets"},"match":{"uri":{"prefix":"/p/ui"}}},
           {"labels":{"kind":"API"},"match":{"uri":{"prefix":"/p/api"}}}])",
       "/p", "/p/ui"},
  };
  for (const auto& c : cases) {
    // No navigators are passed, so whether a record appears depends on the routes alone.
    auto list = qproductlist::BuildQProducts({ProxyOf("p", "p", c.routes)}, {});
    if (c.url.empty()) {
      EXPECT_TRUE(list.empty()) << c.name;
      continue;
    }
    // This has to be an ASSERT: the lines below index list[0], which an empty list does not have.
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0]->URL, c.url) << c.name;
    EXPECT_EQ(list[0]->UIAssetsURL, c.assets) << c.name;
  }
}

TEST(QProductList, NavigatorsGiveTitleOrderAndPlacement) {
  // The proxies go in unsorted, so the expected order can only come from the sort. "Two" carries
  // order 99 and would lift module "two" to the front if modules were matched without regard to
  // case.
  auto list = qproductlist::BuildQProducts(
      {Installed("beta"), Installed("minus"), Installed("alpha"), Installed("ten"), Installed("two"),
       Installed("bare")},
      {
          Nav("ten", R"({"name":"Ten","qproduct":"ten","order":10,"positionType":"shortcut-left",
                        "localizedName":{"zh-CN":"十"}})"),
          Nav("two", R"({"name":"Two","qproduct":"two","order":2})"),
          Nav("alpha", R"({"name":"Alpha","qproduct":"alpha"})"),
          Nav("beta", R"({"name":"Beta","qproduct":"beta"})"),
          Nav("minus", R"({"name":"Minus","qproduct":"minus","order":-1})"),
          Nav("Two", R"({"name":"Wrong case","qproduct":"Two","order":99})"),
          Nav("orphan", R"({"name":"No proxy","qproduct":"orphan","order":50})"),
      });
  // 10, 2, 0 (alpha before bare before beta by name), -1; the orphan navigator adds nothing.
  EXPECT_EQ(Ids(list), "ten two alpha bare beta minus");
  EXPECT_EQ(list[0]->Title, "Ten");
  EXPECT_EQ(list[0]->Order, 10);
  EXPECT_EQ(list[0]->PositionType, "shortcut-left");
  EXPECT_EQ(list[0]->LocalizedName, (std::map<std::string, std::string>{{"zh-CN", "十"}}));
  // Index 3 is the module with a proxy but no navigator. It is listed all the same, and its
  // LocalizedName stays unset rather than becoming an empty map.
  const auto& bare = *list[3];
  EXPECT_EQ(bare.Title, "");
  EXPECT_EQ(bare.Order, 0);
  EXPECT_EQ(bare.PositionType, "");
  EXPECT_FALSE(bare.LocalizedName.has_value());

  // Several navigators of one module: the last in list order counts whole.
  list = qproductlist::BuildQProducts(
      {Installed("p")}, {Nav("a", R"({"name":"A","qproduct":"p","order":3,"positionType":"normal",
                                     "localizedName":{"en-US":"A"}})"),
                         Nav("b", R"({"name":"B","qproduct":"p"})")});
  // Navigator "b" sets no order, position type or localized names, so a 3, "normal" or "A" showing
  // up here would mean the two navigators had been merged field by field.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Title, "B");
  EXPECT_EQ(list[0]->Order, 0);
  EXPECT_EQ(list[0]->PositionType, "");
  EXPECT_FALSE(list[0]->LocalizedName.has_value());
}

TEST(QProductList, TitlesByLanguage) {
  struct Case {
    // Unset is a module without localized names at all, as opposed to a map that lacks the
    // language; both have to fall back to Title.
    std::optional<std::map<std::string, std::string>> names;
    std::string language, want;
  };
  for (const auto& c : std::vector<Case>{
           {{{{"en-US", "Containers"}, {"zh-CN", "容器"}}}, "en-US", "Containers"},
           {{{{"en-US", "Containers"}, {"zh-CN", "容器"}}}, "zh-CN", "容器"},
           {{{{"en-US", "Containers"}, {"zh-CN", "容器"}}}, "", "title"},  // no language: the title
           {{{{"en-US", ""}, {"zh-CN", "容器"}}}, "en-US", "title"},       // an empty text counts as none
           {{{{"zh-CN", "容器"}}}, "en-US", "title"},                       // no other language is tried
           {std::nullopt, "zh-CN", "title"},
       }) {
    domain::QProduct q{.ID = "p", .LocalizedName = c.names, .Title = "title"};
    EXPECT_EQ(q.LocalizedNameByLanguage(c.language), c.want) << c.language;
  }
}

TEST(QProductList, ASelfRegisteredCallerSeesTheOwnModuleAndShortcuts) {
  auto full = qproductlist::BuildQProducts(
      {Installed("orvane"), Installed("left"), Installed("menu"), Installed("bare"), Installed("right"),
       Installed("odd")},
      {Nav("orvane", R"({"name":"Orvane","qproduct":"orvane","order":1,"positionType":"shortcut-right"})"),
       Nav("left", R"({"qproduct":"left","order":5,"positionType":"shortcut-left"})"),
       Nav("menu", R"({"qproduct":"menu","order":4,"positionType":"normal"})"),
       Nav("right", R"({"qproduct":"right","order":-3,"positionType":"shortcut-right"})"),
       Nav("odd", R"({"qproduct":"odd","order":2,"positionType":"Normal"})")});
  // The orders are left 5, menu 4, odd 2, orvane 1, bare 0 (no navigator) and right -3. The filter
  // then drops menu for "normal" and bare for its empty position type, while odd stays because
  // "Normal" differs in case.
  EXPECT_EQ(Ids(full), "left menu odd orvane bare right");
  EXPECT_EQ(Ids(qproductlist::ForSelfRegistered(full)), "left odd orvane right");

  // The own module without a navigator still shows; another bare module does not.
  full = qproductlist::BuildQProducts({Installed("orvane"), Installed("bare")}, {});
  EXPECT_EQ(Ids(qproductlist::ForSelfRegistered(full)), "orvane");
}

TEST(QProductMemService, BeforeTheFirstRefreshAnEmptyListIsLoggedThenSnapshotsAreShared) {
  Proxies proxies{Installed("orvane"), Installed("menu")};
  Navigators navigators{Nav("menu", R"({"qproduct":"menu","order":1,"positionType":"normal"})")};
  // While set, the navigator lister fails with this error. The listers capture all three locals by
  // reference, so the test can change them between refreshes; they are declared before the service
  // and therefore outlive it.
  std::optional<Error> fail;
  QProductMemService service(
      [&]() -> Result<Navigators> {
        if (fail) return Fail(*fail);
        return navigators;
      },
      [&]() -> Result<Proxies> { return proxies; });
  const Context ctx = Context::Background();

  for (bool registration : {false, true}) {
    // A fresh capture in each round shows that the message is logged on every early call, for both
    // values of the flag.
    log::testing::CaptureStderr captured;
    auto list = service.ListQProducts(ctx, registration);
    captured.Restore();
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)->empty());
    EXPECT_NE(captured.Text().find("list qproducts error: the qproduct service is not refreshed"), std::string::npos)
        << captured.Text();
  }

  service.refresh();
  // Holding the first snapshot here keeps its address in use, so the pointer comparison after the
  // failed refresh cannot match a new list by chance.
  const auto full = *service.ListQProducts(ctx, false);
  EXPECT_EQ(Ids(*full), "menu orvane");
  EXPECT_EQ(*service.ListQProducts(ctx, false), full);  // every reader gets the stored list itself
  EXPECT_EQ(Ids(**service.ListQProducts(ctx, true)), "orvane");

  // A failed listing keeps the list; an empty listing stores an empty one.
  proxies.clear();
  // The proxies are cleared while the navigator listing fails: a refresh that ignored the failure
  // would store an empty list, and the comparison below would notice.
  fail = Error("lister broken");
  service.refresh();
  EXPECT_EQ(*service.ListQProducts(ctx, false), full);
  fail.reset();
  // The capture spans the refresh and the read after it. An empty list that was stored is a normal
  // answer, so the "not refreshed" message must not appear.
  log::testing::CaptureStderr captured;
  service.refresh();
  EXPECT_TRUE((*service.ListQProducts(ctx, false))->empty());
  captured.Restore();
  EXPECT_EQ(captured.Text(), "");
}

TEST(QProductMemServiceStandIn, TheListFollowsProxiesAndNavigators) {
  auto server = standins::kubeapiserver::LocalServer::Start({});
  ASSERT_TRUE(server) << server.error().text();
  kube::RestConfig cfg;
  cfg.host = (*server)->url();
  cfg.qps = -1;
  auto client = crd::client::Clientset::NewForConfig(cfg);
  ASSERT_TRUE(client) << client.error().text();
  // One deadline covers all API calls of the test, so a stuck server ends in a failure instead of
  // a hang.
  const Context ctx = Context::Background().WithTimeout(30s);
  auto proxies = (*client)->OrvaneV1alpha1()->QProductProxies();
  auto navs = (*client)->OrvaneV1alpha1()->QProductNavigators();

  auto factory = crd::client::informers::NewSharedInformerFactoryWithOptions(*client, {});
  // The service comes before factory->Start, so its handlers are registered by the time the
  // informers deliver their first objects.
  auto service = NewQProductMemService(*factory);
  std::stop_source stop;
  factory->Start(stop.get_token());
  auto listed = [&] {
    std::string out;
    const auto list = *service->ListQProducts(ctx, false);  // held: a refresh may replace it meanwhile
    for (const auto& q : *list) {
      // Gives "ID:Title:Order" for each record; a module without a navigator reads "tamsu::0".
      out += (out.empty() ? "" : " ") + q->ID + ":" + q->Title + ":" + std::to_string(q->Order);
    }
    return out;
  };

  ASSERT_TRUE(navs.Create(ctx, *Nav("lodmir", R"({"name":"Containers","qproduct":"lodmir","order":5})")));
  ASSERT_TRUE(proxies.Create(ctx, *Installed("lodmir")));
  ASSERT_TRUE(proxies.Create(ctx, *Installed("tamsu")));
  EXPECT_TRUE(Eventually([&] { return listed() == "lodmir:Containers:5 tamsu::0"; })) << listed();

  // The update starts from the stored object, so it carries the resourceVersion the API server
  // compares.
  auto nav = navs.Get(ctx, "lodmir");
  ASSERT_TRUE(nav) << nav.error().text();
  nav->Spec.Order = -1;
  nav->Spec.Name = "Clusters";
  ASSERT_TRUE(navs.Update(ctx, *nav));
  EXPECT_TRUE(Eventually([&] { return listed() == "tamsu::0 lodmir:Clusters:-1"; })) << listed();

  // A proxy that does not decode (a text where a list belongs) is not listed.
  kube::Object malformed = json::parse(R"({"apiVersion":"orvane.io/v1alpha1","kind":"QProductProxy",
      "metadata":{"name":"broken"},"spec":{"qproduct":"broken","proxies":"all of them"}})");
  // Sent through the untyped client, because the typed spec cannot hold a text in place of the
  // route list.
  ASSERT_TRUE(proxies.Untyped().Create(ctx, malformed));
  // Created after the broken proxy, so that its appearance in the list shows the informer got past
  // the broken object.
  ASSERT_TRUE(proxies.Create(ctx, *Installed("after")));
  EXPECT_TRUE(Eventually([&] { return listed() == "after::0 tamsu::0 lodmir:Clusters:-1"; })) << listed();
  ASSERT_TRUE(proxies.Delete(ctx, "after"));

  // Only the navigator goes: the module stays listed but loses its title and its order of -1, so
  // at 0 each it sorts before "tamsu" by ID.
  ASSERT_TRUE(navs.Delete(ctx, "lodmir"));
  EXPECT_TRUE(Eventually([&] { return listed() == "lodmir::0 tamsu::0"; })) << listed();
  ASSERT_TRUE(proxies.Delete(ctx, "tamsu"));
  EXPECT_TRUE(Eventually([&] { return listed() == "lodmir::0"; })) << listed();

  // The informers are told to stop first, then the service goes before the factory whose informers
  // it was built over.
  stop.request_stop();
  service.reset();
  factory.reset();
}

}  // namespace
}  // namespace orvane::service
