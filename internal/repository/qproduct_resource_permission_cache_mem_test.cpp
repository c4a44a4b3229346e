// The permission catalogue built from a small set of declarations: three of
// product "orvane" (one of them custom) and one of "tovrela", covering the
// merge of a custom declaration, resource types without a category,
// undeclared actions, resource types and scopes, localization and the
// dependency check. The last test runs the store on a real informer against
// the Kubernetes API server stand-in.
#include "internal/repository/qproduct_resource_permission_cache_mem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/infra/log/capture_stderr.h"
#include "pkg/base/metadata.h"
#include "pkg/kube/rest_config.h"
#include "standins/kube-apiserver/local_server.h"
#include "test/support/eventually.h"

namespace orvane::domain::roleapi {
// Readable failure messages for the trees.
void PrintTo(const Permission& p, std::ostream* os) { *os << p.GoString(); }
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to stand in the
// namespace of the types they print.
void PrintTo(const AuthScopeAllPermissions& s, std::ostream* os) {
  *os << "\n  scope " << AuthScopeName(s.auth_scope);
  for (const auto& c : s.category_perms) {
    *os << "\n    category \"" << c.category.name << "\"";
    for (const auto& r : c.resource_perms) {
      *os << "\n      resource " << r.resource_type.name << ":";
      for (const auto& a : r.actions) {
        *os << " " << a.action.name;
        // Brackets appear only around a non-empty dependency list, so a missing dependency shows
        // up at once when two trees are compared.
        if (!a.depend_perms.empty()) {
          *os << "[";
          // The action text is enough here, since in a tree it already carries the product and the
          // resource type, as in "orvane.user.get".
          for (const auto& d : a.depend_perms) *os << " " << d.action;
          *os << " ]";
        }
      }
    }
  }
}
void PrintTo(const QProductAllPermissions& t, std::ostream* os) {
  *os << "product " << t.qproduct.qproduct;
  for (const auto& s : t.authscope_perms) PrintTo(s, os);
}
void PrintTo(const ListAllPermissionsResponse& r, std::ostream* os) {
  for (const auto& t : r.qproduct_perms) {
    PrintTo(t, os);
    *os << "\n";
  }
}
}  // namespace orvane::domain::roleapi

namespace orvane::repository {
namespace {

namespace roleapi = domain::roleapi;
namespace crdv1 = crd::v1alpha1;
using domain::AuthScope;
using Store = QProductResourcePermissionCacheRepository;

// Builds an object the way the store receives it, by decoding a JSON spec. The name goes into the
// metadata because the build order depends on it. Malformed JSON makes parse throw, which fails
// the test that uses it.
std::shared_ptr<const crdv1::QProductResourcePermissions> Decl(const std::string& name, const char* specJson) {
  crdv1::QProductResourcePermissions obj;
  obj.ObjectMeta["name"] = name;
  obj.Spec = nlohmann::json::parse(specJson).get<crdv1::QProductResourcePermissionsSpec>();
  return std::make_shared<const crdv1::QProductResourcePermissions>(std::move(obj));
}

// The base declaration of "orvane".
const char* kOrvaneBase = R"({
  "qproduct": "orvane",
  "categories": [
    {"name": "iam", "localizedName": {"zh-CN": "身份", "en-US": "IAM"}},
    {"name": "operation-management", "localizedName": {"en-US": "Operations"}}
  ],
  "resourceTypes": [
    {"name": "user", "category": "iam", "localizedName": {"zh-CN": "用户", "en-US": "User"}},
    {"name": "group", "category": "iam", "localizedName": {"zh-CN": "组", "en-US": "Group"}},
    {"name": "audit", "category": "operation-management"},
    {"name": "orphan", "category": "nowhere"}
  ],
  "actions": [
    {"name": "get", "localizedName": {"zh-CN": "查看", "en-US": "Get"}},
    {"name": "update", "localizedName": {"zh-CN": "更新", "en-US": "Update"}},
    {"name": "list"}
  ],
  "authScopes": [
    {"scope": "platform", "resourcePermissions": [
      {"resourceType": "user", "actions": [
        {"name": "get", "tips": [{"zh-CN": "提示一", "en-US": "Tip one"}, {"zh-CN": "仅中文"}]},
        {"name": "update", "tips": [{"zh-CN": "更新提示"}], "dependPermissions": [{"action": "get"}]},
        {"name": "delete"}
      ]},
      {"resourceType": "group", "actions": [
        {"name": "get", "dependPermissions": [{"action": "get", "resourceType": "user"}]}
      ]},
      {"resourceType": "audit", "actions": [{"name": "get"}]},
      {"resourceType": "orphan", "actions": [{"name": "get"}]},
      {"resourceType": "ghost", "actions": [{"name": "get"}]},
      {"resourceType": "user", "actions": [{"name": "list"}]}
    ]},
    {"scope": "workspace", "resourcePermissions": [
      {"resourceType": "user", "actions": [{"name": "get"}, {"name": "update"}]}
    ]},
    {"scope": "cluster", "resourcePermissions": [
      {"resourceType": "user", "actions": [{"name": "get"}]}
    ]}
  ]
})";

// A custom declaration of "orvane": its name sorts first, yet it is applied
// after the base one.
const char* kOrvaneCustom = R"({
  "qproduct": "orvane",
  "isCustom": true,
  "categories": [{"name": "custom-cat"}],
  "resourceTypes": [
    {"name": "widget", "category": "custom-cat"},
    {"name": "user", "category": "iam", "localizedName": {"en-US": "Member"}}
  ],
  "actions": [
    {"name": "approve"},
    {"name": "get", "localizedName": {"en-US": "View"}}
  ],
  "authScopes": [
    {"scope": "platform", "resourcePermissions": [
      {"resourceType": "user", "actions": [
        {"name": "update", "tips": [{"en-US": "Custom tip"}], "dependPermissions": [{"action": "list"}]},
        {"name": "approve"}
      ]},
      {"resourceType": "widget", "actions": [{"name": "approve"}]}
    ]},
    {"scope": "folder", "resourcePermissions": [
      {"resourceType": "widget", "actions": [{"name": "approve", "dependPermissions": [{"action": "get", "resourceType": "user"}]}]}
    ]}
  ]
})";

// A product whose resource type has no category of its own declaration, and
// whose action depends on another product's permission.
const char* kTovrela = R"({
  "qproduct": "tovrela",
  "resourceTypes": [{"name": "job", "category": "ops"}],
  "actions": [{"name": "run"}],
  "authScopes": [
    {"scope": "workspace", "resourcePermissions": [
      {"resourceType": "job", "actions": [
        {"name": "run", "dependPermissions": [{"action": "get", "resourceType": "user", "qproduct": "orvane"}]}
      ]}
    ]}
  ]
})";

// The listed order differs from the build order, which is orvane-base, tovrela and then
// a-orvane-custom, so a store that kept the listed order would give other results.
Store::DeclarationList Fixture() {
  return {Decl("tovrela", kTovrela), Decl("a-orvane-custom", kOrvaneCustom), Decl("orvane-base", kOrvaneBase)};
}

// Returns a store after one rebuild. The listing is captured by value, so a further refresh would
// see the same declarations.
std::shared_ptr<Store> Built(Store::DeclarationList decls) {
  auto store = std::make_shared<Store>([decls]() -> Result<Store::DeclarationList> { return decls; });
  // The capture lasts until the function returns, so output logged later by the test itself is not
  // hidden.
  log::testing::CaptureStderr quiet;  // the fixture's warnings
  store->refresh();
  return store;
}

// Puts the header where a request that came through grpc-gateway has it: in the incoming metadata,
// under the gateway's "grpcgateway-" prefix.
Context WithLanguageHeader(const std::string& header) {
  IncomingMetadata md;
  md.md.Set("grpcgateway-accept-language", header);
  return Context::Background().WithValue(std::move(md));
}

// Tree builders.
roleapi::Permission Dep(std::string action, std::string resourceType, std::string qproduct) {
  // The fields are filled by position, and all three are strings, so a swapped pair would still
  // compile. For a tree the action has to be the full text, such as "orvane.user.get".
  return {std::move(action), std::move(resourceType), std::move(qproduct)};
}
// The fields set to empty here are ones that buildTree leaves unset, so the expected value
// compares equal to a built one.
roleapi::ResourceActionWithDependency Act(std::string perm, std::vector<roleapi::Permission> deps = {}) {
  return {{std::move(perm), "", {}}, std::move(deps)};
}
roleapi::ResourceAllPermissions Res(std::string name, std::vector<roleapi::ResourceActionWithDependency> actions) {
  return {{std::move(name), ""}, std::move(actions)};
}
roleapi::CategoryAllPermissions Cat(std::string name, std::vector<roleapi::ResourceAllPermissions> resources) {
  return {{std::move(name), ""}, std::move(resources)};
}
roleapi::AuthScopeAllPermissions Scope(AuthScope scope, std::vector<roleapi::CategoryAllPermissions> categories) {
  return {scope, std::move(categories)};
}

// The base tree with the custom tree merged into it. Absent are "delete", which no declaration
// declares as an action, and "ghost", which is no declared resource type.
roleapi::QProductAllPermissions ExpectedOrvaneTree() {
  // Two forms of declaration lead to this one dependency: user.update names just the action "get",
  // while group.get names the resource type as well. The product is blank in both and becomes
  // "orvane".
  const auto userGet = Dep("orvane.user.get", "user", "orvane");
  return {
      {"orvane", ""},
      {
          Scope(AuthScope::platform,
                {
                    // Resource types without a category of their own declaration: unnamed, first.
                    Cat("", {Res("orphan", {Act("orvane.orphan.get")})}),
                    Cat("iam",
                        {
                            Res("user", {Act("orvane.user.get"),
                                         // The custom declaration's new dependency joins.
                                         Act("orvane.user.update", {userGet, Dep("orvane.user.list", "user", "orvane")})}),
                            Res("group", {Act("orvane.group.get", {userGet})}),
                            // Named twice in the scope: listed twice.
                            Res("user", {Act("orvane.user.list")}),
                        }),
                    Cat("operation-management", {Res("audit", {Act("orvane.audit.get")})}),
                    // A category with content that the base lacks joins; the custom
                    // "approve" of user (no dependencies) does not.
                    Cat("custom-cat", {Res("widget", {Act("orvane.widget.approve")})}),
                }),
          Scope(AuthScope::workspace,
                {Cat("iam", {Res("user", {Act("orvane.user.get"), Act("orvane.user.update")})})}),
          // A scope the base lacks joins; "cluster" is no scope of the tree.
          Scope(AuthScope::folder, {Cat("custom-cat", {Res("widget", {Act("orvane.widget.approve", {userGet})})})}),
      },
  };
}

TEST(PermissionCatalogueTest, BeforeTheFirstRebuildNothingIsLoaded) {
  // The listing function would succeed, but it runs only in refresh, which this test does not
  // call. The results below therefore show the state before loading and not an empty catalogue.
  Store store([]() -> Result<Store::DeclarationList> { return Store::DeclarationList{}; });
  struct Case {
    const char* name;
    Error got;
    const char* want;
  };
  // A call that succeeds against expectation turns into the text "no error", so it fails the
  // comparison with a readable message instead of ending in an access to a missing error.
  auto errorOf = [](const auto& r) { return r ? Error("no error") : r.error(); };
  const Case cases[] = {
      {"ListAllPermissions", errorOf(store.ListAllPermissions(Context::Background(), true)), "cannot match qproduct"},
      {"ListQProducts", errorOf(store.ListQProducts()), "cannot match qproduct"},
      {"IncludeDependPerms", errorOf(store.IncludeDependPerms("platform", {})), "failed to load dependPermsCache"},
      {"GetQProductAction", errorOf(store.GetQProductAction("orvane", "get")), "cannot match action"},
      {"GetQProductResourceType", errorOf(store.GetQProductResourceType("orvane", "user")),
       "cannot match resourceType"},
      {"ListQProductResourceType", errorOf(store.ListQProductResourceType("orvane")), "cannot match resourceType"},
      {"GetQProductCategoryByResourceName", errorOf(store.GetQProductCategoryByResourceName("orvane", "user")),
       "cannot match category"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.text(), c.want);
  }
  // The getters give fresh empty indexes, the lookups empty texts.
  ASSERT_NE(store.GetActionCache(), nullptr);
  // The null check before each use is an ASSERT, so a null index stops the test instead of being
  // dereferenced.
  EXPECT_TRUE(store.GetActionCache()->Data().empty());
  ASSERT_NE(store.GetPermCache(), nullptr);
  EXPECT_TRUE(store.GetPermCache()->Data().empty());
  ASSERT_NE(store.GetActionTipsCache(), nullptr);
  ASSERT_NE(store.GetCategoryCache(), nullptr);
  EXPECT_EQ(store.GetCategoryCache()->GetByResourceType("orvane", "user"), nullptr);
  ASSERT_NE(store.GetResourceTypeCache(), nullptr);
  // List tells an unknown product from one without resource types, so on an empty index it has no
  // value at all.
  EXPECT_FALSE(store.GetResourceTypeCache()->List("orvane"));
  EXPECT_EQ(store.GetActionLocalizedName(Context::Background(), "orvane.user.get"), "");
  EXPECT_EQ(store.GetResourceTypeLocalizedName(Context::Background(), "orvane", "user"), "");
  EXPECT_TRUE(store.ListPermCacheBy("orvane", "platform").empty());
}

// Three declarations give two trees, because the two of "orvane" are merged. The whole trees are
// compared, which fixes the order of scopes, categories, resources and actions as well as their
// content.
TEST(PermissionCatalogueTest, TreesMergePerProductAndFollowTheDeclarationOrder) {
  auto store = Built(Fixture());
  auto all = store->ListAllPermissions(Context::Background(), true);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->qproduct_perms.size(), 2u);
  EXPECT_EQ(all->qproduct_perms[0], ExpectedOrvaneTree());
  // The category "ops" of "job" is declared nowhere, so the resource lands in the unnamed
  // category. The dependency names its own product and resource type, which are kept and not
  // replaced by those of "tovrela".
  EXPECT_EQ(all->qproduct_perms[1],
            (roleapi::QProductAllPermissions{
                {"tovrela", ""},
                {Scope(AuthScope::workspace,
                       {Cat("", {Res("job", {Act("tovrela.job.run", {Dep("orvane.user.get", "user", "orvane")})})})})},
            }));

  auto products = store->ListQProducts();
  ASSERT_TRUE(products);
  EXPECT_EQ(*products, (std::vector<std::string>{"orvane", "tovrela"}));

  // The same declarations listed in another order build the same catalogue.
  auto reversed = Fixture();
  // The reversed list starts with orvane-base and ends with tovrela. Sorting by the custom flag
  // and the name has to undo that.
  std::reverse(reversed.begin(), reversed.end());
  auto again = Built(reversed)->ListAllPermissions(Context::Background(), true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *all);
}

TEST(PermissionCatalogueTest, RebuildWarnsOfWhatTheTreesLeaveOut) {
  // A store on the stack is enough here, as refresh is called directly. The event handlers would
  // need one owned by a shared pointer.
  Store store([]() -> Result<Store::DeclarationList> { return Fixture(); });
  log::testing::CaptureStderr capture;
  store.refresh();
  capture.Restore();
  const std::string text = capture.Text();
  // Each text comes from one skip in the fixture: the scope "cluster", the action "delete" and the
  // resource type "ghost". The last warning does not carry the name, so only its fixed part can be
  // looked for.
  for (const char* want : {"cannot match authScope. authScope: cluster", "cannot match action. action: delete",
                           "cannot match resourceType"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// The flag given to ListAllPermissions decides whether the category is in the answer. The other
// categories have to keep their order, with the unnamed one still first.
TEST(PermissionCatalogueTest, OperationManagementIsListedOnlyWithTheOperationsModule) {
  auto store = Built(Fixture());
  auto names = [](const roleapi::AuthScopeAllPermissions& scope) {
    std::vector<std::string> out;
    for (const auto& c : scope.category_perms) out.push_back(c.category.name);
    return out;
  };
  auto without = store->ListAllPermissions(Context::Background(), false);
  ASSERT_TRUE(without);
  // Index 0 twice is the platform scope of "orvane", the scope in which the fixture has a resource
  // of this category.
  EXPECT_EQ(names(without->qproduct_perms[0].authscope_perms[0]),
            (std::vector<std::string>{"", "iam", "custom-cat"}));
  // Filtering works on copies: the snapshot still has the category.
  auto with = store->ListAllPermissions(Context::Background(), true);
  ASSERT_TRUE(with);
  EXPECT_EQ(names(with->qproduct_perms[0].authscope_perms[0]),
            (std::vector<std::string>{"", "iam", "operation-management", "custom-cat"}));
}

// The index follows other rules than the trees. An action counts when the declaration that lists
// it also declares it, while neither the resource type nor the scope has to be known.
TEST(PermissionCatalogueTest, PermissionIndexHoldsTheActionsEachDeclarationDeclares) {
  auto store = Built(Fixture());
  // The order within a scope is not part of what is tested, so the lists are sorted before they
  // are compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct Case {
    const char* product;
    const char* scope;
    std::vector<std::string> want;
  };
  // The custom declaration lists user.update without declaring "update", so that entry comes from
  // the base. It does declare "approve", so "orvane.user.approve" is here although the merge keeps
  // it out of the tree. An unknown product or scope gives an empty list.
  const Case cases[] = {
      // "delete" is declared by no declaration; "ghost" is no resource type,
      // but its action is declared, so it is a permission.
      {"orvane", "platform",
       {"orvane.audit.get", "orvane.ghost.get", "orvane.group.get", "orvane.orphan.get", "orvane.user.approve",
        "orvane.user.get", "orvane.user.list", "orvane.user.update", "orvane.widget.approve"}},
      {"orvane", "workspace", {"orvane.user.get", "orvane.user.update"}},
      // Not a scope of the trees, yet indexed under its text.
      {"orvane", "cluster", {"orvane.user.get"}},
      {"orvane", "folder", {"orvane.widget.approve"}},
      {"tovrela", "workspace", {"tovrela.job.run"}},
      {"tovrela", "platform", {}},
      {"nobody", "platform", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " " + c.scope);
    EXPECT_EQ(sorted(store->ListPermCacheBy(c.product, c.scope)), c.want);
  }
  EXPECT_TRUE(store->GetPermCache()->Check("orvane", "platform", "orvane.user.update"));
  // The base lists "delete" for "user" in this scope, yet does not declare it as an action, so it
  // must not count as a permission.
  EXPECT_FALSE(store->GetPermCache()->Check("orvane", "platform", "orvane.user.delete"));
}

// Looks records up after the merge of the indexes, where the custom declaration comes last and
// wins for "get" and "user".
TEST(PermissionCatalogueTest, RecordLookups) {
  auto store = Built(Fixture());
  // The custom declaration's records replace same-named ones.
  auto get = store->GetQProductAction("orvane", "get");
  ASSERT_TRUE(get);
  // The whole record is replaced, not merged language by language: the base's zh-CN text is gone
  // and the custom en-US text alone is left.
  EXPECT_EQ(get->LocalizedName, (domain::catalogue::LocalizedText{{"en-US", "View"}}));
  // An undeclared action and an unknown product give the same error, so a caller cannot tell which
  // of the two was missing.
  EXPECT_EQ(store->GetQProductAction("orvane", "delete").error().text(), "cannot match action");
  EXPECT_EQ(store->GetQProductAction("nobody", "get").error().text(), "cannot match action");

  auto user = store->GetQProductResourceType("orvane", "user");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->LocalizedName, (domain::catalogue::LocalizedText{{"en-US", "Member"}}));
  EXPECT_EQ(store->GetQProductResourceType("orvane", "ghost").error().text(), "cannot match resourceType");

  auto types = store->ListQProductResourceType("orvane");
  ASSERT_TRUE(types);
  std::vector<std::string> names;
  for (const auto& t : *types) names.push_back(t.Name);
  // The answer is sorted by name and holds "user" once, though both declarations of "orvane" have
  // it. It mixes base and custom types, as "widget" shows.
  EXPECT_EQ(names, (std::vector<std::string>{"audit", "group", "orphan", "user", "widget"}));
  EXPECT_EQ(store->ListQProductResourceType("nobody").error().text(), "cannot match resourceType");

  // A resource type gets the category of its own declaration only.
  struct Case {
    const char* product;
    const char* resourceType;
    const char* want;  // nullptr: ErrCategoryNotFound
  };
  // "orphan" names a category that does not exist, "job" names one that its product never
  // declares, and "ghost" is no resource type at all. The lookup reports the same error for the
  // three.
  const Case cases[] = {
      {"orvane", "user", "iam"},   {"orvane", "audit", "operation-management"}, {"orvane", "widget", "custom-cat"},
      {"orvane", "orphan", nullptr}, {"tovrela", "job", nullptr},                  {"orvane", "ghost", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resourceType);
    auto category = store->GetQProductCategoryByResourceName(c.product, c.resourceType);
    if (c.want == nullptr) {
      ASSERT_FALSE(category);
      EXPECT_TRUE(category.error().Is(domain::ErrCategoryNotFound()));
    } else {
      ASSERT_TRUE(category);
      EXPECT_EQ(category->Name, c.want);
    }
  }
  const domain::catalogue::Category* iam = store->GetCategoryCache()->Get("orvane", "iam");
  ASSERT_NE(iam, nullptr);
  // The custom declaration puts "user" into "iam" without declaring that category, so the base's
  // record with its localized name has to survive.
  EXPECT_EQ(iam->LocalizedName.at("en-US"), "IAM");
}

// Runs the same lookups with no language header, an English one and a Chinese one. A text missing
// in the chosen language reads as empty and is not taken from another language.
TEST(PermissionCatalogueTest, LocalizedNamesAndTipsFollowTheRequestLanguage) {
  auto store = Built(Fixture());
  const Context none = Context::Background();
  // The header lists two choices with a quality value, in the form browsers send, and still has to
  // select the en-US texts.
  const Context english = WithLanguageHeader("en-US,en;q=0.9");
  const Context chinese = WithLanguageHeader("zh-CN");
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // For "orvane.user.get" the custom record decides: it has an en-US text alone, so English gives
  // "View" and a request without a header gives an empty text. "group" is declared by the base
  // only and keeps both languages.
  const Case cases[] = {
      {"no header: zh-CN", store->GetActionLocalizedName(none, "orvane.user.update"), "更新"},
      {"English", store->GetActionLocalizedName(english, "orvane.user.update"), "Update"},
      {"the resource type is not looked at", store->GetActionLocalizedName(english, "orvane.anything.update"),
       "Update"},
      {"no fall-back to another language", store->GetActionLocalizedName(none, "orvane.user.get"), ""},
      {"custom record wins", store->GetActionLocalizedName(english, "orvane.user.get"), "View"},
      {"undeclared action", store->GetActionLocalizedName(english, "orvane.user.delete"), ""},
      {"resource type, no header", store->GetResourceTypeLocalizedName(none, "orvane", "group"), "组"},
      {"resource type, English", store->GetResourceTypeLocalizedName(english, "orvane", "group"), "Group"},
      {"resource type, Chinese header", store->GetResourceTypeLocalizedName(chinese, "orvane", "group"), "组"},
      {"replaced resource type", store->GetResourceTypeLocalizedName(none, "orvane", "user"), ""},
      {"absent resource type", store->GetResourceTypeLocalizedName(english, "orvane", "ghost"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }

  {
    log::testing::CaptureStderr capture;
    // This text has two parts where a permission has three, so it yields an empty name and a log
    // message instead of a wrong match.
    EXPECT_EQ(store->GetActionLocalizedName(english, "orvane.get"), "");
    capture.Restore();
    EXPECT_NE(capture.Text().find("cannot format permisstion: [orvane get]"), std::string::npos) << capture.Text();
  }

  auto tips = store->GetActionTipsCache();
  // Both tips have a zh-CN text, and they come back in the declared order.
  EXPECT_EQ(tips->Get(none, "orvane", "platform", "user", "get"), (std::vector<std::string>{"提示一", "仅中文"}));
  // A tip only in zh-CN is left out of an English answer.
  EXPECT_EQ(tips->Get(english, "orvane", "platform", "user", "get"), (std::vector<std::string>{"Tip one"}));
  // The custom declaration's tips replace the base's under the same key.
  EXPECT_EQ(tips->Get(english, "orvane", "platform", "user", "update"), (std::vector<std::string>{"Custom tip"}));
  // The custom tip has an en-US text alone. The empty answer in zh-CN shows that the base's tip
  // for the same key was replaced and not joined to it.
  EXPECT_TRUE(tips->Get(none, "orvane", "platform", "user", "update").empty());
  // Keys that the index does not have give an empty list, so callers need no check for existence.
  EXPECT_TRUE(tips->Get(none, "orvane", "workspace", "ghost", "get").empty());
  EXPECT_TRUE(tips->Get(none, "nobody", "platform", "user", "get").empty());
}

// The cases cover a missing and a present dependency, one on another product, lists that differ by
// scope, and the order in which failures are reported.
TEST(PermissionCatalogueTest, IncludeDependPermsNeedsEveryDeclaredDependencySelected) {
  auto store = Built(Fixture());
  auto p = [](const char* qproduct, const char* resourceType, const char* action) {
    // The arguments come as product, resource type and action, but the struct starts with the
    // action. The action is the short name here, such as "get", and not the full text used in the
    // trees.
    return roleapi::Permission{action, resourceType, qproduct};
  };
  struct Case {
    const char* name;
    const char* scope;
    std::vector<roleapi::Permission> perms;
    const char* err;  // nullptr: passes
  };
  // In platform, user.update needs user.list, because the custom list replaced the base's need for
  // user.get. In workspace it has no dependencies, so it passes alone. In the case with three
  // permissions, user.get needs nothing and group.get finds user.get, so user.update is the first
  // to fail.
  const Case cases[] = {
      {"dependency missing", "platform", {p("orvane", "group", "get")},
       "permission dependency error, authScope: platform, permission: action:\"get\" resource_type:\"group\" "
       "qproduct:\"orvane\", invalid dependency: &{get user orvane}"},
      {"with its dependency", "platform", {p("orvane", "group", "get"), p("orvane", "user", "get")}, nullptr},
      {"only the dependency", "platform", {p("orvane", "user", "get")}, nullptr},
      {"another scope's declarations", "workspace", {p("orvane", "user", "update")}, nullptr},
      // The custom declaration's list replaced the base's one under this key.
      {"replaced dependency list", "platform", {p("orvane", "user", "update"), p("orvane", "user", "get")},
       "permission dependency error, authScope: platform, permission: action:\"update\" resource_type:\"user\" "
       "qproduct:\"orvane\", invalid dependency: &{list user orvane}"},
      {"replaced list satisfied", "platform", {p("orvane", "user", "update"), p("orvane", "user", "list")}, nullptr},
      {"dependency on another product", "workspace", {p("tovrela", "job", "run")},
       "permission dependency error, authScope: workspace, permission: action:\"run\" resource_type:\"job\" "
       "qproduct:\"tovrela\", invalid dependency: &{get user orvane}"},
      {"other product's dependency selected", "workspace", {p("orvane", "user", "get"), p("tovrela", "job", "run")},
       nullptr},
      {"the first failing permission is reported", "platform",
       {p("orvane", "user", "get"), p("orvane", "group", "get"), p("orvane", "user", "update")},
       "permission dependency error, authScope: platform, permission: action:\"update\" resource_type:\"user\" "
       "qproduct:\"orvane\", invalid dependency: &{list user orvane}"},
      {"undeclared permission", "platform", {p("nobody", "thing", "do")}, nullptr},
      {"nothing selected", "platform", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store->IncludeDependPerms(c.scope, c.perms);
    if (c.err == nullptr) {
      // A passing check has to return a value, and that value has to be true; a failed check is an
      // error and not false.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(*got);
    } else {
      ASSERT_FALSE(got);
      // The full message is compared. It names the dependency with product and resource type
      // filled in, even where the declaration gave the action alone, as in "&{list user orvane}".
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

// Calls the merge on hand-made trees to reach cases that the fixture does not have, such as a
// repeated dependency, a resource without actions and an empty scope.
TEST(PermissionCatalogueTest, MergeAppendsOnlyWhatCarriesContent) {
  using roleapi::QProductAllPermissions;
  // The stored tree is not const, since the merge changes its first argument in place.
  QProductAllPermissions stored{
      {"p", ""},
      {Scope(AuthScope::platform, {Cat("c", {Res("r", {Act("p.r.a", {Dep("p.r.x", "r", "p")})})})})},
  };
  const QProductAllPermissions incoming{
      {"p", ""},
      {
          Scope(AuthScope::platform,
                {
                    Cat("c", {Res("r",
                                  {
                                      // Known dependency skipped; two equal new ones both join.
                                      Act("p.r.a", {Dep("p.r.x", "r", "p"), Dep("p.r.y", "r", "p"),
                                                    Dep("p.r.y", "r", "p")}),
                                      Act("p.r.bare"),                             // no dependencies: dropped
                                      Act("p.r.dep", {Dep("p.r.a", "r", "p")}),  // joins
                                  }),
                              Res("empty", {}),                         // no actions: dropped
                              Res("s", {Act("p.s.a")})}),               // joins
                    Cat("hollow", {}),                                  // no resources: dropped
                    Cat("d", {Res("t", {Act("p.t.a")})}),               // joins
                }),
          Scope(AuthScope::workspace, {}),  // a new scope joins even when empty
      },
  };
  domain::mergeQProductAllPermissions(stored, incoming);
  // What was stored keeps its place and new parts follow it: "p.r.dep" after "p.r.a", resource "s"
  // after "r", category "d" after "c". The dependency "p.r.y" appears twice because the incoming
  // tree has it twice.
  const QProductAllPermissions want{
      {"p", ""},
      {
          Scope(AuthScope::platform,
                {
                    Cat("c", {Res("r", {Act("p.r.a", {Dep("p.r.x", "r", "p"), Dep("p.r.y", "r", "p"),
                                                      Dep("p.r.y", "r", "p")}),
                                        Act("p.r.dep", {Dep("p.r.a", "r", "p")})}),
                              Res("s", {Act("p.s.a")})}),
                    Cat("d", {Res("t", {Act("p.t.a")})}),
                }),
          Scope(AuthScope::workspace, {}),
      },
  };
  EXPECT_EQ(stored, want);
}

// Takes one store through a good listing, a failed one and an empty one, and then drives the event
// handlers by hand. The steps build on each other, as each starts from the snapshots the previous
// one left.
TEST(PermissionCatalogueTest, RebuildsFollowTheListing) {
  Result<Store::DeclarationList> listing = Fixture();
  int lists = 0;
  // The listing is captured by reference, so assigning a new value to it changes what the next
  // refresh sees. The counter shows whether a handler caused a rebuild at all.
  auto store = std::make_shared<Store>([&]() {
    ++lists;
    return listing;
  });
  // This lasts for the whole test, because several of the rebuilds log warnings.
  log::testing::CaptureStderr quiet;
  store->refresh();
  ASSERT_TRUE(store->ListQProducts());

  // A failed listing leaves every snapshot as it was.
  auto before = store->GetActionCache();
  listing = Fail("connection refused");
  store->refresh();
  // The same pointer is expected, not just equal content: a failed listing must not publish a new
  // snapshot.
  EXPECT_EQ(store->GetActionCache(), before);
  EXPECT_EQ(store->ListQProducts()->size(), 2u);

  // Every declaration gone: loaded but empty.
  listing = Store::DeclarationList{};
  store->refresh();
  auto all = store->ListAllPermissions(Context::Background(), true);
  // After a rebuild with no declarations the call succeeds with an empty list. The error is kept
  // for a store that was never loaded.
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_TRUE(all->qproduct_perms.empty());
  ASSERT_TRUE(store->ListQProducts());
  EXPECT_TRUE(store->ListQProducts()->empty());
  // With the fixture this selection fails, as group.get needs user.get. The emptied index has no
  // dependencies left, so it passes.
  EXPECT_TRUE(*store->IncludeDependPerms("platform", {{"get", "group", "orvane"}}));

  // The handlers: add and delete rebuild; an update rebuilds only for a new resourceVersion.
  listing = Store::DeclarationList{Decl("tovrela", kTovrela)};
  // The handlers reach the store through a weak pointer, so the store in this test has to be made
  // with make_shared.
  auto handler = store->EventHandler();
  // The name and version are all that these objects need. What the store publishes comes from the
  // listing and not from the object in an event.
  auto object = [](const char* rv) {
    return std::make_shared<const kube::Object>(kube::Object{{"metadata", {{"name", "x"}, {"resourceVersion", rv}}}});
  };
  // The earlier refresh calls were counted too, so the counter starts again before the handlers
  // are tried.
  lists = 0;
  handler.on_update(object("7"), object("7"));
  EXPECT_EQ(lists, 0);
  // The listing already holds "tovrela" at this point. The products stay empty because the update
  // with equal versions did not rebuild.
  EXPECT_TRUE(store->ListQProducts()->empty());
  handler.on_update(object("7"), object("8"));
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(*store->ListQProducts(), (std::vector<std::string>{"tovrela"}));
  handler.on_add(object("9"), true);
  handler.on_delete(object("9"), false);
  // One rebuild from the changed update, one from the add and one from the delete make three.
  EXPECT_EQ(lists, 3);
}

// Puts a null in front of a real entry in each kind of list, so that a missing check would either
// crash or shift the result.
TEST(PermissionCatalogueTest, NullEntriesOfADeclarationAreSkipped) {
  auto store = Built({Decl("nulls", R"({
    "qproduct": "p",
    "categories": [null, {"name": "c"}],
    "resourceTypes": [null, {"name": "r", "category": "c"}],
    "actions": [null, {"name": "a"}],
    "authScopes": [null, {"scope": "platform", "resourcePermissions": [null, {"resourceType": "r", "actions": [
      null, {"name": "a", "tips": [null, {"zh-CN": "t"}], "dependPermissions": [null, {"action": "a"}]}
    ]}]}]
  })")});
  auto all = store->ListAllPermissions(Context::Background(), true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->qproduct_perms.size(), 1u);
  // The dependency gives the action "a" alone, so product and resource type are filled in from its
  // holder and it becomes "p.r.a", the very permission that declares it.
  EXPECT_EQ(all->qproduct_perms[0].authscope_perms,
            (std::vector<roleapi::AuthScopeAllPermissions>{
                Scope(AuthScope::platform, {Cat("c", {Res("r", {Act("p.r.a", {Dep("p.r.a", "r", "p")})})})})}));
  // The null tip becomes an entry without text, which the answer leaves out.
  EXPECT_EQ(store->GetActionTipsCache()->Get(Context::Background(), "p", "platform", "r", "a"),
            (std::vector<std::string>{"t"}));
}

// --- On a real informer.

using ::orvane::testsupport::Eventually;

// Runs the store as it is used in service: the informer lists and watches, and its events lead to
// the rebuilds. The changes arrive on another task, so most checks after a write poll instead of
// looking once.
TEST(PermissionCatalogueInformerTest, FollowsCreatedChangedAndDeletedDeclarations) {
  auto server = standins::kubeapiserver::LocalServer::Start({});
  ASSERT_TRUE(server) << server.error().text();
  kube::RestConfig cfg;
  cfg.host = (*server)->url();
  cfg.qps = -1;
  auto cs = crd::client::Clientset::NewForConfig(cfg);
  ASSERT_TRUE(cs) << cs.error().text();
  // The time limit bounds the client calls, so a server that does not answer fails the test
  // instead of blocking it.
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  auto client = (*cs)->OrvaneV1alpha1()->QProductResourcePermissionses();

  // One declaration exists before the informer starts.
  auto existing = Decl("tovrela", kTovrela);
  // This object can reach the store only through the informer's first listing, not through a later
  // watch event.
  ASSERT_TRUE(client.Create(ctx, *existing));

  auto factory = crd::client::informers::NewSharedInformerFactoryWithOptions(*cs, std::chrono::nanoseconds(0));
  // The store registers its handlers here, before the factory starts, so the first listing already
  // reaches them.
  auto store = NewQProductResourcePermissionCacheRepository(*factory);
  EXPECT_FALSE(store->ListQProducts());  // nothing before the factory starts

  std::stop_source stop;
  log::testing::CaptureStderr quiet;
  factory->Start(stop.get_token());
  // A store not yet loaded gets a text of its own, because an empty list is a result the last
  // check waits for. Without it that check could not tell "all deleted" from "never built".
  auto products = [&] {
    auto p = store->ListQProducts();
    return p ? *p : std::vector<std::string>{"<not loaded>"};
  };
  // The informer delivers on its own task, so the first rebuild may come some time after Start has
  // returned.
  EXPECT_TRUE(Eventually([&] { return products() == std::vector<std::string>{"tovrela"}; }));

  // Created.
  auto created = client.Create(ctx, *Decl("orvane-base", kOrvaneBase));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(Eventually([&] { return products() == std::vector<std::string>{"orvane", "tovrela"}; }));
  EXPECT_TRUE(Eventually([&] { return store->GetPermCache()->Check("orvane", "platform", "orvane.user.update"); }));

  // Changed: "update" is no longer declared.
  crdv1::QProductResourcePermissions changed = *created;
  // Only the declaration of the action is removed; the scopes still list "update". That is enough
  // to take the permission out of the index, since a listed action has to be declared too.
  std::erase_if(changed.Spec.Actions, [](const auto& a) { return a && a->Name == "update"; });
  ASSERT_TRUE(client.Update(ctx, changed));
  EXPECT_TRUE(Eventually([&] { return !store->GetPermCache()->Check("orvane", "platform", "orvane.user.update"); }));
  // No polling is needed here. The rebuild that dropped "update" published the whole index at
  // once, so "get" has to be in it already.
  EXPECT_TRUE(store->GetPermCache()->Check("orvane", "platform", "orvane.user.get"));

  // Deleted.
  ASSERT_TRUE(client.Delete(ctx, "orvane-base"));
  // Deleting the base takes all of "orvane" away, as no custom declaration was created in this
  // test.
  EXPECT_TRUE(Eventually([&] { return products() == std::vector<std::string>{"tovrela"}; }));
  ASSERT_TRUE(client.Delete(ctx, "tovrela"));
  EXPECT_TRUE(Eventually([&] { return products().empty(); }));

  // The informer is told to stop before the server goes away, so it has no reason to go on trying
  // to reach it.
  stop.request_stop();
  (*server)->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the informer task see the stop
}

}  // namespace
}  // namespace orvane::repository
