/*
 * Checks the navigation build in two ways: as a pure function over hand-made objects, and through
 * the store that publishes its result. The build tests turn JSON specs into navigators and
 * categories, run BuildNavigation and compare either a compact text rendering or single fields.
 * The store tests feed a repository from in-memory listers and call refresh on the test thread, so
 * no task is started and each step has a definite result. The last test runs two stores on real
 * informers against a local API server, where rebuilds happen on another thread, so it polls for
 * the expected rendering.
 */
#include "internal/repository/product_nav_mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "pkg/klog/klog.h"
#include "standins/kube-apiserver/local_server.h"
#include "test/support/eventually.h"

namespace orvane::repository {
namespace {

using namespace std::chrono_literals;
using productnav::Categories;
using productnav::Category;
using productnav::Navigator;
using productnav::Navigators;
using json = nlohmann::json;

// The object name and the name inside the spec are set apart because the merge uses both: a custom
// child is matched by its object name against the spec names of pooled entries. Fields left out of
// the JSON keep their defaults, such as order 0. Malformed JSON throws and fails the test.
std::shared_ptr<Navigator> Nav(const std::string& objectName, const std::string& spec) {
  auto o = std::make_shared<Navigator>();
  o->ObjectMeta["name"] = objectName;
  o->Spec = json::parse(spec).get<productnav::NavigatorSpec>();
  return o;
}

// A category has no name in its spec: the object name is the key that menus are filed under, less
// one "-custom" suffix when isCustom is set.
std::shared_ptr<Category> NavCategory(const std::string& objectName, const std::string& spec) {
  auto o = std::make_shared<Category>();
  o->ObjectMeta["name"] = objectName;
  o->Spec = json::parse(spec).get<crd::v1alpha1::NavigatorCategorySpec>();
  return o;
}

// "name[sub,sub[subsub]]" for each menu, joined by ",".
std::string RenderMenus(const domain::ProductNavMenus& menus) {
  // Keeps the list order as it is, so a comparison checks sorting as well as content. Recursion
  // goes to any depth: a menu a holding a1, which holds deep1, gives "a[a1[deep1]]". Brackets are
  // left out for a menu without sub-menus.
  std::string out;
  for (const auto& m : menus) {
    if (!out.empty()) out += ",";
    out += m.Name;
    if (!m.Menus.empty()) out += "[" + RenderMenus(m.Menus) + "]";
  }
  return out;
}

// "category:order{menus}" for each category, joined by " ".
std::string RenderMenus(const domain::ProductNavCategories& categories) {
  // The order is printed for categories only, since a custom category that overrides a built-in
  // one shows up in this text through its order alone: the name and the menus stay the same.
  std::string out;
  for (const auto& c : categories) {
    if (!out.empty()) out += " ";
    out += c.Name + ":" + std::to_string(c.Order) + "{" + RenderMenus(c.Menus) + "}";
  }
  return out;
}

// The source behind a store's two listers. The functions it hands out capture this object's
// address, so it must be declared before the store and must not move while the store may still
// refresh.
struct Objects {
  Navigators navigators;
  Categories categories;
  // While one of these is set, the matching lister returns that error instead of its list.
  std::optional<Error> failNavigators, failCategories;

  ProductNavStoreRepository::ListNavigators Navs() {
    // Reads the members at each call, not when the function is made, so what a test changes
    // between two refreshes reaches the next one.
    return [this]() -> Result<Navigators> {
      if (failNavigators) return Fail(*failNavigators);
      return navigators;
    };
  }
  ProductNavStoreRepository::ListCategories Cats() {
    return [this]() -> Result<Categories> {
      if (failCategories) return Fail(*failCategories);
      return categories;
    };
  }
};

using ::orvane::testsupport::Eventually;

// Every order differs among siblings below, so that the unstable sort gives
// one answer.
TEST(ProductNavBuild, CategoriesMenusAndTheirMerges) {
  // One input and its rendered navigation. The order of navs matters beyond sorting: a custom
  // navigator overrides the first menu of its product in list order, since the merge runs before
  // the sort.
  struct Case {
    std::string name;
    Navigators navs;
    Categories cats;
    std::string want;
  };
  // The custom child case is the least obvious. Objects nav-a and nav-b pool the entries "a" and
  // "b" under p. The custom object "a" matches the pooled name "a" and takes its place as
  // "a-custom" with order 3, ahead of b with order 1. The custom objects "nav-b" and "zzz" match
  // no pooled name, because pooled entries carry the spec name, not the object name. Custom object
  // "b" has parent q, which has no pool, so p's "b" stays. The result is "p-main[a-custom,b]".
  const std::vector<Case> cases = {
      {"no category objects: nothing, whatever navigators exist",
       {Nav("a", R"({"name":"a","qproduct":"p","category":"container"})")},
       {},
       ""},
      {"the Chinese name is filed under its category; a name the table lacks gets its own menus only",
       {Nav("a", R"({"name":"a","qproduct":"p","category":"容器","order":1})"),
        Nav("b", R"({"name":"b","qproduct":"q","category":"container","order":2})"),
        Nav("c", R"({"name":"c","qproduct":"r","category":"mine","order":1})"),
        Nav("d", R"({"name":"d","qproduct":"s","category":"管理","order":1})"),
        Nav("e", R"({"name":"e","qproduct":"t","category":"容器-x","order":1})")},
       {NavCategory("container", R"({"order":2})"), NavCategory("mine", R"({"order":1})")},
       "container:2{b,a} mine:1{c}"},
      {"a category object named by the Chinese name gets only what is filed under that name",
       {Nav("a", R"({"name":"a","category":"容器"})"), Nav("b", R"({"name":"b","category":"container"})")},
       {NavCategory("容器", R"({"order":1})")},
       "容器:1{a}"},
      {"categories without menus are left out; the navigator's category key must match exactly",
       {Nav("a", R"({"name":"a","category":"container"})"), Nav("b", R"({"name":"b","category":"Overview"})")},
       {NavCategory("overview", R"({"order":5})"), NavCategory("container", R"({"order":1})")},
       "container:1{a}"},
      {"categories, menus and sub-menus highest order first; deeper levels keep their order",
       {Nav("a", R"({"name":"a","category":"x","order":1,"menus":[
               {"name":"a1","order":1,"menus":[{"name":"deep1","order":1},{"name":"deep2","order":2}]},
               {"name":"a2","order":2}]})"),
        Nav("b", R"({"name":"b","category":"x","order":3})"),
        Nav("c", R"({"name":"c","category":"y","order":-1})")},
       {NavCategory("x", R"({"order":10})"), NavCategory("y", R"({"order":20})")},
       "y:20{c} x:10{b,a[a2,a1[deep1,deep2]]}"},
      {"a custom category overrides order and names of its built-in one and keeps its menus",
       {Nav("a", R"({"name":"a","category":"container"})"), Nav("b", R"({"name":"b","category":"overview"})")},
       {NavCategory("container", R"({"order":1})"), NavCategory("container-custom", R"({"order":99,"isCustom":true})"),
        NavCategory("overview", R"({"order":50})")},
       "container:99{a} overview:50{b}"},
      {"one trailing -custom is removed, and only from a custom category",
       {Nav("a", R"({"name":"a","category":"mine"})"), Nav("b", R"({"name":"b","category":"box-custom"})"),
        Nav("c", R"({"name":"c","category":"x-custom"})")},
       {NavCategory("mine", R"({"order":3,"isCustom":true})"), NavCategory("box-custom-custom", R"({"order":2,"isCustom":true})"),
        NavCategory("x-custom", R"({"order":1})")},
       "mine:3{a} box-custom:2{b} x-custom:1{c}"},
      {"a custom category without a built-in one is added; a later custom one of the same name replaces it",
       {Nav("a", R"({"name":"a","category":"ai"})")},
       {NavCategory("ai", R"({"order":4,"isCustom":true})"), NavCategory("ai-custom", R"({"order":3,"isCustom":true})")},
       "ai:3{a}"},
      {"a built-in child is a flat sub-menu of every top-level menu of its parent product, in any category",
       {Nav("p-main", R"({"name":"p-main","qproduct":"p","category":"container","order":2})"),
        Nav("p-over", R"({"name":"p-over","qproduct":"p","category":"overview"})"),
        Nav("other", R"({"name":"other","qproduct":"o","category":"container","order":1})"),
        Nav("child", R"({"name":"child","qproduct":"c","category":"nowhere","parentQProduct":"p",
                        "menus":[{"name":"dropped"}]})"),
        Nav("orphan", R"({"name":"orphan","category":"container","parentQProduct":"absent"})")},
       {NavCategory("container", R"({"order":2})"), NavCategory("overview", R"({"order":1})")},
       "container:2{p-main[child],other} overview:1{p-over[child]}"},
      {"a pooled child replaces a nested entry of the same name",
       {Nav("p-main", R"({"name":"p-main","qproduct":"p","category":"x","menus":[
               {"name":"child","order":1,"menus":[{"name":"gone"}]},{"name":"keep","order":2}]})"),
        Nav("child", R"({"name":"child","parentQProduct":"p","order":3})")},
       {NavCategory("x", "{}")},
       "x:0{p-main[child,keep]}"},
      {"a custom child replaces the pooled entry named like its object; otherwise it changes nothing",
       {Nav("p-main", R"({"name":"p-main","qproduct":"p","category":"x"})"),
        Nav("nav-a", R"({"name":"a","parentQProduct":"p","order":2})"),
        Nav("nav-b", R"({"name":"b","parentQProduct":"p","order":1})"),
        Nav("a", R"({"name":"a-custom","parentQProduct":"p","isCustom":true,"order":3,"menus":[{"name":"dropped"}]})"),
        Nav("nav-b", R"({"name":"never","parentQProduct":"p","isCustom":true,"order":9})"),
        Nav("zzz", R"({"name":"zzz","parentQProduct":"p","isCustom":true})"),
        Nav("b", R"({"name":"elsewhere","parentQProduct":"q","isCustom":true})")},
       {NavCategory("x", "{}")},
       "x:0{p-main[a-custom,b]}"},
      {"a custom navigator whose product has no menu in its category is a menu of its own, with nested entries",
       {Nav("p-main", R"({"name":"p-main","qproduct":"p","category":"x","order":2})"),
        Nav("p-custom", R"({"name":"p-custom","qproduct":"p","category":"y","isCustom":true,
                           "menus":[{"name":"n1","menus":[{"name":"n2"}]}]})"),
        Nav("q-custom", R"({"name":"q-custom","qproduct":"q","category":"x","isCustom":true,"order":1})")},
       {NavCategory("x", R"({"order":2})"), NavCategory("y", R"({"order":1})")},
       "x:2{p-main,q-custom} y:1{p-custom[n1[n2]]}"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name
  // tells which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(RenderMenus(productnav::BuildNavigation(c.navs, c.cats)), c.want) << c.name;
  }
}

// "container-custom" loses its suffix and so meets the built-in "container". Its whole category
// then takes the built-in one's place, localized names included; the two maps are not merged.
TEST(ProductNavBuild, CategoryNamesAndOrderComeFromTheCustomCategory) {
  auto built = productnav::BuildNavigation(
      {Nav("a", R"({"name":"a","category":"container"})")},
      {NavCategory("container", R"({"order":1,"localizedName":{"zh-CN":"容器","en-US":"Container"}})"),
       NavCategory("container-custom", R"({"order":99,"isCustom":true,"localizedName":{"en-US":"Pods"}})")});
  // Stops the test here on a wrong size, since the lines below index the first element.
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].Order, 99);
  EXPECT_EQ(built[0].LocalizedName, (domain::LocalizedTexts{{"en-US", "Pods"}}));
  // The built-in Chinese text went with the replaced map, so the lookup falls back to the
  // category's name.
  EXPECT_EQ(built[0].LocalizedNameByLanguage("zh-CN"), "container");
}

// The override takes three fields of the custom spec and merges its nested menus one by one; the
// rest of the target stays. p1 and p2 share product p, and p1 is the target because it is listed
// first.
TEST(ProductNavBuild, ACustomNavigatorChangesOnlyNamesOrderAndIconOfTheFirstMenuOfItsProduct) {
  auto built = productnav::BuildNavigation(
      {
          Nav("p1", R"({"name":"p1","qproduct":"p","category":"x","url":"/p1","iconUrl":"/old.svg","target":"_self",
                       "order":1,"visible":true,"positionType":"normal","localizedName":{"en-US":"P one"},
                       "visibleDependency":{"permissions":["p.a.get"]},
                       "menus":[{"name":"s1","order":1,"url":"/s1-old"},{"name":"s2","order":2}]})"),
          Nav("p2", R"({"name":"p2","qproduct":"p","category":"x","order":2,"iconUrl":"/p2.svg"})"),
          Nav("custom", R"({"name":"ignored","qproduct":"p","category":"x","url":"/ignored","order":7,
                           "iconUrl":"/new.svg","localizedName":{"zh-CN":"新"},"isCustom":true,"visible":false,
                           "menus":[{"name":"s1","order":3,"url":"/s1-new","menus":[{"name":"dropped"}]},
                                    {"name":"s3","order":0}]})"),
      },
      {NavCategory("x", "{}")});
  ASSERT_EQ(built.size(), 1u);
  // The custom s1 with order 3 replaces the old s1, s2 keeps order 2 and s3 is appended with order
  // 0, which gives s1, s2, s3. The entry nested under the custom s1 is gone because sub-menus are
  // merged flat. p1 now has order 7 and stays ahead of p2 with 2.
  EXPECT_EQ(RenderMenus(built), "x:0{p1[s1,s2,s3],p2}");
  const auto& p1 = built[0].Menus[0];
  EXPECT_EQ(p1.Order, 7);
  EXPECT_EQ(p1.IconUrl, "/new.svg");
  EXPECT_EQ(p1.LocalizedName, (domain::LocalizedTexts{{"zh-CN", "新"}}));
  EXPECT_EQ(p1.URL, "/p1");
  EXPECT_EQ(p1.Target, "_self");
  EXPECT_TRUE(p1.Visible);
  EXPECT_EQ(p1.PositionType, "normal");
  EXPECT_EQ(p1.Permissions, std::vector<std::string>{"p.a.get"});
  // A sub-menu of the same name is replaced as a whole, unlike the top-level menu, which keeps its
  // own URL.
  EXPECT_EQ(p1.Menus[0].URL, "/s1-new");
  const auto& p2 = built[0].Menus[1];
  // The search stops at the first menu of the product, so the second one keeps its order and icon.
  EXPECT_EQ(p2.Order, 2);
  EXPECT_EQ(p2.IconUrl, "/p2.svg");

  // Empty custom values are taken too: no map, order 0, no icon.
  built = productnav::BuildNavigation({Nav("p1", R"({"name":"p1","qproduct":"p","category":"x","order":5,
                                                   "iconUrl":"/i.svg","localizedName":{"en-US":"P"}})"),
                                       Nav("c", R"({"qproduct":"p","category":"x","isCustom":true})")},
                                      {NavCategory("x", "{}")});
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].Menus[0].Order, 0);
  EXPECT_EQ(built[0].Menus[0].IconUrl, "");
  // The absent map is copied as absent, which wipes the "en-US" text, and the lookup then gives
  // the menu's name.
  EXPECT_FALSE(built[0].Menus[0].LocalizedName.has_value());
  EXPECT_EQ(built[0].Menus[0].LocalizedNameByLanguage("en-US"), "p1");
}

TEST(ProductNavBuild, TheConversionCopiesEveryMenuField) {
  // The spec is copied out of the temporary object, so it stays valid after that object is gone.
  // Its iconName, category, parentQProduct and isCustom have no influence on the conversion, which
  // does not read them.
  auto spec = Nav("n", R"({"name":"n","qproduct":"q","category":"c","url":"/u","iconName":"unused","iconUrl":"/i",
                          "target":"blank","order":4,"localizedName":{},"visible":true,"parentQProduct":"pp",
                          "isCustom":true,"positionType":"shortcut-left",
                          "visibleDependency":{"permissions":["a","b"]},"menus":[{"name":"m"}]})")
                  ->Spec;
  // Both conversions share the same field copy and differ only in the nested menus, checked last.
  for (bool full : {true, false}) {
    auto m = full ? productnav::FullMenu(spec) : productnav::FlatMenu(spec);
    EXPECT_EQ(m.Name, "n");
    EXPECT_EQ(m.QProduct, "q");
    EXPECT_EQ(m.URL, "/u");
    EXPECT_EQ(m.IconUrl, "/i");
    EXPECT_EQ(m.Target, "blank");
    EXPECT_EQ(m.Order, 4);
    ASSERT_TRUE(m.LocalizedName.has_value());  // present and empty is not absent
    EXPECT_TRUE(m.LocalizedName->empty());
    EXPECT_TRUE(m.Visible);
    EXPECT_EQ(m.PositionType, "shortcut-left");
    EXPECT_EQ(m.Permissions, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(RenderMenus(m.Menus), full ? "m" : "");
  }
}

// Start is not called, so refresh runs on the test thread and the objects can be changed between
// calls without a lock.
TEST(ProductNavStore, EmptyBeforeTheFirstRebuildAndAFailedListingKeepsTheNavigation) {
  Objects objects;
  objects.categories = {NavCategory("x", R"({"order":1})")};
  objects.navigators = {Nav("a", R"({"name":"a","qproduct":"p","category":"x","localizedName":{"en-US":"A"}})")};
  ProductNavStoreRepository store(objects.Navs(), objects.Cats());
  const Context ctx = Context::Background();

  // Before the first rebuild the snapshot is null, yet GetConfig hands out an empty list, so
  // callers may dereference it without a check.
  auto before = store.GetConfig(ctx);
  ASSERT_TRUE(before && *before);
  EXPECT_TRUE((*before)->empty());
  EXPECT_TRUE(store.GetQProductsLocalizedName(ctx)->empty());

  store.refresh();
  const auto first = store.snapshot();
  EXPECT_EQ(RenderMenus(**store.GetConfig(ctx)), "x:1{a}");
  EXPECT_EQ(*store.GetConfig(ctx), first);  // the published list itself, not a copy

  // Side 0 fails the navigator listing, side 1 the category listing, which is reached only after
  // the navigators were listed.
  for (int side = 0; side < 2; ++side) {
    // With the navigators gone, a refresh that went on despite the error would publish an empty
    // navigation, so the check below can tell the difference.
    objects.navigators.clear();
    (side == 0 ? objects.failNavigators : objects.failCategories) = Error("lister broken");
    store.refresh();
    // Compares pointers: nothing new was published, not even an equal list.
    EXPECT_EQ(store.snapshot(), first);
    EXPECT_EQ(RenderMenus(**store.GetConfig(ctx)), "x:1{a}");
    objects.failNavigators.reset();
    objects.failCategories.reset();
  }
  // A listing that succeeds with no navigators is not a failure: category x is left without menus,
  // is dropped, and the empty result replaces the old one.
  store.refresh();
  EXPECT_EQ(RenderMenus(**store.GetConfig(ctx)), "");
}

// The map is filled by walking the sorted navigation, and a later menu of the same product
// overwrites an earlier one. Category a has order 20 and comes first, b has order 10 and comes
// second, so p ends with b's text. Sub-menus are not visited, hence no entry for s. A menu without
// a product is filed under the empty key, and one without localized names gives an empty map.
TEST(ProductNavStore, LocalizedNamesOfTopLevelMenusByProduct) {
  Objects objects;
  objects.categories = {NavCategory("a", R"({"order":20})"), NavCategory("b", R"({"order":10})")};
  objects.navigators = {
      Nav("late", R"({"name":"late","qproduct":"p","category":"b","localizedName":{"en-US":"from b"}})"),
      Nav("early", R"({"name":"early","qproduct":"p","category":"a","localizedName":{"en-US":"from a"},
                      "menus":[{"name":"sub","qproduct":"s","localizedName":{"en-US":"sub"}}]})"),
      Nav("none", R"({"name":"none","category":"a","localizedName":{"zh-CN":"无"}})"),
      Nav("bare", R"({"name":"bare","qproduct":"q","category":"b"})"),
  };
  ProductNavStoreRepository store(objects.Navs(), objects.Cats());
  store.refresh();
  auto names = store.GetQProductsLocalizedName(Context::Background());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (domain::QProductsLocalizedName{
                        {"p", {{"en-US", "from b"}}},  // category b comes later in the sorted navigation
                        {"", {{"zh-CN", "无"}}},
                        {"q", {}},
                    }));
}

TEST(ProductNavStoreStandIn, TheNavigationFollowsTheObjects) {
  auto server = standins::kubeapiserver::LocalServer::Start({});
  ASSERT_TRUE(server) << server.error().text();
  kube::RestConfig cfg;
  cfg.host = (*server)->url();
  cfg.qps = -1;
  auto client = crd::client::Clientset::NewForConfig(cfg);
  ASSERT_TRUE(client) << client.error().text();
  // Bounds the API calls of the whole test; the store's readers ignore the context they are given.
  const Context ctx = Context::Background().WithTimeout(30s);
  auto navs = (*client)->OrvaneV1alpha1()->QProductNavigators();
  auto cats = (*client)->OrvaneV1alpha1()->NavigatorCategories();

  auto factory = crd::client::informers::NewSharedInformerFactoryWithOptions(*client, {});
  // Both stores are made before the factory starts, so their handlers are registered before the
  // informers deliver anything.
  auto store = NewProductNavStoreRepository(*factory);
  auto other = NewProductNavStoreRepository(*factory);  // each call makes a store of its own
  std::stop_source stop;
  factory->Start(stop.get_token());
  // The double dereference holds before the first rebuild too, since GetConfig does not return a
  // null list.
  auto rendered = [&](domain::IProductNavRepository& s) { return RenderMenus(**s.GetConfig(ctx)); };

  // Filed under the Chinese key, this menu reaches the "container" category through the name
  // table, while Mesh below uses the key itself.
  ASSERT_TRUE(navs.Create(ctx, *Nav("lodmir", R"({"name":"Containers","qproduct":"lodmir","category":"容器",
                                                 "order":2,"localizedName":{"en-US":"Containers"}})")));
  ASSERT_TRUE(navs.Create(ctx, *Nav("lodmir-ns", R"({"name":"Namespaces","parentQProduct":"lodmir"})")));
  // A navigator alone shows nothing: no category yet.
  ASSERT_TRUE(cats.Create(ctx, *NavCategory("container", R"({"order":5})")));
  // Signals are dropped while one is pending, so the number of rebuilds is not fixed. Only the
  // final state can be awaited, not the steps in between.
  EXPECT_TRUE(Eventually([&] { return rendered(*store) == "container:5{Containers[Namespaces]}"; }))
      << rendered(*store);
  EXPECT_TRUE(Eventually([&] { return rendered(*other) == "container:5{Containers[Namespaces]}"; }));

  // A change after start, a custom override, then deletes.
  auto custom = Nav("lodmir-custom", R"({"qproduct":"lodmir","category":"容器","order":9,"isCustom":true,
                                        "localizedName":{"en-US":"Clusters"}})");
  // The override is looked up under the custom navigator's own category key, so it must use the
  // same Chinese key as the menu it changes; under "container" it would become a separate menu.
  ASSERT_TRUE(navs.Create(ctx, *custom));
  ASSERT_TRUE(navs.Create(ctx, *Nav("tamsu", R"({"name":"Mesh","qproduct":"tamsu","category":"container",
                                                "order":3})")));
  EXPECT_TRUE(Eventually([&] {
    // The map is a fresh copy, so indexing it by a missing key adds nothing to the store. The
    // names and the rendering come from two separate loads and may briefly belong to different
    // rebuilds; polling evens that out.
    auto names = store->GetQProductsLocalizedName(ctx);
    // Order 9 from the override puts Containers ahead of Mesh with 3; its own order 2 would put it
    // behind.
    return rendered(*store) == "container:5{Containers[Namespaces],Mesh}" &&
           (*names)["lodmir"] == domain::LocalizedTexts{{"en-US", "Clusters"}};
  })) << rendered(*store);

  // A navigator that does not decode (a text where a number belongs) is left
  // out; the rest of the navigation is rebuilt as before.
  kube::Object malformed = json::parse(R"({"apiVersion":"orvane.io/v1alpha1","kind":"QProductNavigator",
      "metadata":{"name":"broken"},"spec":{"name":"Broken","qproduct":"broken","category":"container",
      "order":"high"}})");
  // Guards the list, which the log sink fills while the test thread goes on.
  std::mutex logMu;
  std::vector<std::string> logged;
  klog::SetSink([&](klog::Severity, int, std::string_view message, const std::source_location&) {
    std::lock_guard lock(logMu);
    logged.emplace_back(message);
  });
  // Goes through the untyped client, since a typed navigator cannot hold a text as its order.
  ASSERT_TRUE(navs.Untyped().Create(ctx, malformed));
  // Created after the malformed object, so its appearance shows that the informer has got past
  // that one; the log is then checked without polling.
  ASSERT_TRUE(navs.Create(ctx, *Nav("after", R"({"name":"After","qproduct":"after","category":"container",
                                               "order":1})")));
  EXPECT_TRUE(Eventually([&] { return rendered(*store) == "container:5{Containers[Namespaces],Mesh,After}"; }))
      << rendered(*store);
  // The sink refers to locals of this test and must be removed before they go out of scope.
  klog::SetSink(nullptr);
  {
    std::lock_guard lock(logMu);
    const std::string said = R"(QProductNavigator "broken" cannot be decoded and is left out of the cache: )";
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const auto& m) { return m.starts_with(said); }))
        << (logged.empty() ? "nothing logged" : logged.front());
  }
  ASSERT_TRUE(navs.Delete(ctx, "after"));
  ASSERT_TRUE(navs.Delete(ctx, "broken"));

  ASSERT_TRUE(navs.Delete(ctx, "lodmir-ns"));
  // Without the override the order falls back from 9 to 2, so Mesh with 3 now comes first, and the
  // sub-menu has gone with its own navigator.
  ASSERT_TRUE(navs.Delete(ctx, "lodmir-custom"));
  EXPECT_TRUE(Eventually([&] { return rendered(*store) == "container:5{Mesh,Containers}"; })) << rendered(*store);

  // Two navigators remain, but menus are shown only through a category object, so the navigation
  // becomes empty.
  ASSERT_TRUE(cats.Delete(ctx, "container"));
  EXPECT_TRUE(Eventually([&] { return rendered(*store).empty(); })) << rendered(*store);

  // The stores' tasks stop with them while the informers still run.
  store.reset();
  other.reset();
  // Raises one more event with both stores gone: the handlers hold them weakly, find nothing to
  // lock and do nothing.
  ASSERT_TRUE(cats.Create(ctx, *NavCategory("container", R"({"order":5})")));
  stop.request_stop();
  factory.reset();
}

}  // namespace
}  // namespace orvane::repository
