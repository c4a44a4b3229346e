/*
 * Checks the JSON form of the custom-resource kinds and their registration. The CrdJson tests
 * build or parse a record, convert it through nlohmann::json, which finds each kind's to_json and
 * from_json by argument-dependent lookup, and look at the fields or the resulting JSON. The last
 * test works on the kind tables and a kube::Scheme instead. The tests share no state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "api/crd/apis/orvane/v1alpha2/register.h"

namespace orvane::crd::types_test {
namespace {

using nlohmann::json;

TEST(CrdJson, WrittenAndLeftOutFieldsFollowTheRules) {
  struct Case {
    const char* name;
    json got;
    json want;
  };
  v1alpha1::FoldersAuthz authz;
  v1alpha1::Workspace ws;
  // The role list is empty and MemberId is unset, so the expected entry has neither a roles nor a
  // member_id key.
  ws.Status.Authz.push_back({"alice", "user", {}});
  v1alpha1::MembersRoles members;
  members.Status.Members.push_back({"group", "ops", {"Admin"}});
  v1alpha1::Proxies route;
  route.Match.Uri.Prefix = "/app/";
  v1alpha1::QProductVersion version;
  v1alpha1::OrvanePredefinedRole role;
  role.Spec.QProduct = "ghippo";
  // The records are converted while the table is built, so a later change to one would not show in
  // its case. JSON objects compare by content, and the order of keys in the expected text does not
  // matter.
  const Case cases[] = {
      {"empty FoldersAuthz: conditions null, bindings left out",
       json(authz),
       json::parse(R"({"metadata":{},"spec":{"changeTriggeredTime":"","changedFolderId":0},
                       "status":{"conditions":null}})")},
      {"workspace member entry uses snake-case keys, name first",
       json(ws)["status"]["authz"][0],
       json::parse(R"({"member_name":"alice","member_type":"user"})")},
      {"platform member entry uses camel-case keys",
       json(members)["status"]["members"][0],
       json::parse(R"({"memberType":"group","memberName":"ops","roles":["Admin"]})")},
      {"route: port 0, authnCheck false and empty rewrite left out, records written",
       json(route),
       json::parse(R"({"match":{"uri":{"prefix":"/app/"}},"rewrite":{},"destination":{}})")},
      {"version without status; empty fields left out",
       json(version),
       json::parse(R"({"metadata":{},"spec":{}})")},
      {"predefined role without permissions",
       json(role)["spec"],
       json::parse(R"({"qproduct":"ghippo","description":""})")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name << "\n got: " << c.got.dump();
}

TEST(CrdJson, PresentButEmptyWrittenListsAreArraysNotNull) {
  v1alpha1::FoldersAuthz authz;
  // emplace() makes the optional hold an empty list. Written asks only whether there is a value,
  // so the result is [] and not null.
  authz.Status.Conditions.emplace();
  EXPECT_EQ(json(authz)["status"]["conditions"], json::array());

  v1alpha1::QProductResourcePermissions perms;
  json absent = json(perms)["spec"];
  EXPECT_TRUE(absent["resourceTypes"].is_null());
  EXPECT_TRUE(absent["authScopes"].is_null());
  EXPECT_FALSE(absent.contains("categories"));
  perms.Spec.ResourceTypes.emplace();
  EXPECT_EQ(json(perms)["spec"]["resourceTypes"], json::array());
}

TEST(CrdJson, DecodingIsExactIgnoresUnknownFieldsAndKeepsNullEntries) {
  auto j = json::parse(R"({
    "apiVersion":"orvane.io/v1alpha1","kind":"QProductResourcePermissions",
    "metadata":{"name":"p","resourceVersion":"7","somethingNew":{"x":1}},
    "spec":{"qproduct":"q","QProduct":"wrong case","unknown":true,
            "authScopes":[null,{"scope":"folder","resourcePermissions":[{"resourceType":"ws",
              "actions":[{"name":"get","tips":[null,{"en":"hint"}]}]}]}]}})");
  auto p = j.get<v1alpha1::QProductResourcePermissions>();
  // The input also has QProduct, which differs only in case; a looser key match could replace "q"
  // by "wrong case".
  EXPECT_EQ(p.Spec.QProduct, "q");
  ASSERT_TRUE(p.Spec.AuthScopes);
  ASSERT_EQ(p.Spec.AuthScopes->size(), 2u);
  EXPECT_FALSE((*p.Spec.AuthScopes)[0].has_value());
  // Entry 1 is used because entry 0 is null. Each * or -> unwraps an optional, and unwrapping an
  // empty one is undefined, so the input has to fill every level down to the action.
  const auto& action = (*(*(*p.Spec.AuthScopes)[1]->ResourcePermissions)[0]->Actions)[0];
  ASSERT_TRUE(action->Tips);
  EXPECT_FALSE((*action->Tips)[0].has_value());
  EXPECT_EQ((*action->Tips)[1]->at("en"), "hint");
  // Metadata the server added survives a round trip.
  EXPECT_EQ(json(p)["metadata"]["somethingNew"]["x"], 1);
  // The empty optional goes through the adl_serializer specialization, which writes null, so the
  // entries after it keep their indexes.
  EXPECT_EQ(json(p)["spec"]["authScopes"][0], nullptr);
}

TEST(CrdJson, CopiesAreDeepAndNestedMenusSurvive) {
  auto j = json::parse(R"({"spec":{"name":"top","menus":[{"name":"a","menus":[{"name":"b",
                          "menus":[{"name":"c","positionType":"shortcut-left"}]}]}]}})");
  auto nav = j.get<v1alpha1::QProductNavigator>();
  const auto& c = nav.Spec.Menus[0].Menus[0].Menus[0];
  EXPECT_EQ(c.Name, "c");
  EXPECT_EQ(c.PositionType.String(), "shortcut-left");
  EXPECT_EQ(nav.Spec.PositionType.String(), "");

  // The copy is changed both in a nested menu and in the metadata, where operator[] creates the
  // missing labels object in the copy alone.
  auto copy = nav;
  copy.Spec.Menus[0].Menus[0].Name = "changed";
  copy.ObjectMeta["labels"]["k"] = "v";
  EXPECT_EQ(nav.Spec.Menus[0].Menus[0].Name, "b");
  EXPECT_FALSE(nav.ObjectMeta.contains("labels"));
  EXPECT_EQ(json(copy)["spec"]["menus"][0]["menus"][0]["menus"][0]["positionType"], "shortcut-left");
}

TEST(CrdJson, ANavigatorsLocalizedNamesMayBeAbsentOrEmpty) {
  struct Case {
    const char* spec;
    bool present;
    size_t size;
  };
  // After decoding, present tells an absent or null map from an empty one. Encoding drops that
  // difference: {} decodes to present with size 0, yet no key is written back.
  for (const auto& c : std::vector<Case>{{R"({"name":"n"})", false, 0},
                                         {R"({"name":"n","localizedName":null})", false, 0},
                                         {R"({"name":"n","localizedName":{}})", true, 0},
                                         {R"({"name":"n","localizedName":{"en-US":"N"}})", true, 1}}) {
    auto nav = json::parse(std::string(R"({"spec":)") + c.spec + "}").get<v1alpha1::QProductNavigator>();
    EXPECT_EQ(nav.Spec.LocalizedName.has_value(), c.present) << c.spec;
    if (nav.Spec.LocalizedName) {
      EXPECT_EQ(nav.Spec.LocalizedName->size(), c.size) << c.spec;
    }
    // Written only when it holds names, as the kind's JSON rules say.
    EXPECT_EQ(json(nav)["spec"].contains("localizedName"), c.size > 0) << c.spec;
  }
}

TEST(CrdJson, ConfigSpecIsRawJson) {
  // An object, a text and an array stand for the different shapes a spec may take, since
  // RawExtension does not require an object.
  for (const char* spec : {R"({"host":"smtp.local","port":25})", R"("just text")", R"([1,2])"}) {
    auto j = json::parse(std::string(R"({"metadata":{"name":"smtp"},"spec":)") + spec + "}");
    auto cfg = j.get<v1alpha1::OrvaneConfig>();
    EXPECT_EQ(json(cfg)["spec"], json::parse(spec));
  }
  v1alpha1::OrvaneConfig empty;
  EXPECT_TRUE(json(empty)["spec"].is_null());
  // Read returns at the null spec without calling from_json, so Raw keeps its default null and
  // empty() is true.
  EXPECT_TRUE(json::parse(R"({"spec":null})").get<v1alpha1::OrvaneConfig>().Spec.empty());
}

TEST(CrdJson, TheTwoResourceVersionsAreDistinct) {
  auto j = json::parse(R"({"metadata":{"name":"cluster-a"},"spec":{"qproduct":"kpanda","type":"cluster","name":""}})");
  auto v2 = j.get<v1alpha2::QProductResource>();
  // With an empty spec name the metadata name is used, here cluster-a; once the spec name is set,
  // it wins.
  EXPECT_EQ(v2.ResourceName(), "cluster-a");
  v2.Spec.Name = "named";
  EXPECT_EQ(v2.ResourceName(), "named");
  static_assert(!std::is_same_v<v1alpha1::QProductResource, v1alpha2::QProductResource>);
  EXPECT_FALSE(json(j.get<v1alpha1::QProductResource>())["spec"].contains("name"));
}

TEST(CrdRegistration, KindsTablesAndWorkspaceNames) {
  // The 13 entries match the kinds listed in kinds.h, but the order differs: that list ends with
  // OrvanePredefinedRole, this one with Workspace.
  auto kinds = v1alpha1::Kinds();
  ASSERT_EQ(kinds.size(), 13u);
  EXPECT_EQ(kinds.front().kind, "FoldersAuthz");
  EXPECT_EQ(kinds.back().kind, "Workspace");
  EXPECT_EQ(v1alpha1::OrvaneRolesResource().gvr.resource, "orvaneroleses");
  EXPECT_TRUE(v1alpha1::OrvaneRolesResource().namespaced);
  EXPECT_FALSE(v1alpha1::QProductVersionResource().has_status);
  EXPECT_EQ(v1alpha1::WorkspaceObjectName(42), "42");

  // One scheme takes both versions. The lookup includes the version, so Workspace, a v1alpha1
  // kind, is not found under v1alpha2.
  kube::Scheme scheme;
  ASSERT_TRUE(v1alpha1::AddToScheme(scheme));
  ASSERT_TRUE(v1alpha1::AddToScheme(scheme));  // twice is harmless
  ASSERT_TRUE(v1alpha2::AddToScheme(scheme));
  EXPECT_TRUE(scheme.ForKind({"orvane.io", "v1alpha2", "QProductResource"}));
  EXPECT_FALSE(scheme.ForKind({"orvane.io", "v1alpha2", "Workspace"}));
}

}  // namespace
}  // namespace orvane::crd::types_test
