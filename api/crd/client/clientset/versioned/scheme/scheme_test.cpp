// Every kind decodes from a JSON fixture through the clientset scheme and
// encodes back to the same JSON; kinds and versions the scheme does not
// know, or another kind than the one asked for, are refused.
#include <gtest/gtest.h>

#include <functional>

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "api/crd/apis/orvane/v1alpha2/register.h"
#include "api/crd/client/clientset/versioned/scheme/register.h"
#include "api/crd/client/gen/codec.h"

namespace orvane::crd::scheme_test {
namespace {

using nlohmann::json;

// Builds the check for one kind K. Wrapping the lambda in std::function hides K behind one
// signature, so checks for different C++ types can sit in the same case table.
template <class K>
std::function<void(const json&)> RoundTrip() {
  // The lambda has to return void, because a failing ASSERT_TRUE does a plain return. That return
  // leaves only this lambda, so the caller's loop still goes on to the next kind.
  return [](const json& fixture) {
    auto decoded = gen::Decode<K>(client::scheme::Scheme(), fixture);
    // Must stop here on failure: the next line dereferences the result, which holds a value only
    // when decoding succeeded. The streamed text tells whether CheckKind or the JSON conversion
    // refused the fixture.
    ASSERT_TRUE(decoded) << decoded.error().text();
    // Compares whole documents, so a member that is dropped, added or renamed on the way through K
    // fails. Key order does not matter, but null, an empty array and an absent member are three
    // different values.
    EXPECT_EQ(json(*decoded), fixture);
    // Lists too: items decode whole and "items" is always written.
    json list{{"apiVersion", fixture["apiVersion"]}, {"kind", fixture["kind"].get<std::string>() + "List"},
              {"metadata", {{"resourceVersion", "7"}}}, {"items", {fixture}}};
    // The kind in the list is the fixture's plus "List": "Workspace" becomes "WorkspaceList", from
    // which CheckKind cuts the last four letters before it looks up "Workspace". The fixture's own
    // apiVersion is reused, so both versions of QProductResource go through their own list type.
    auto l = gen::DecodeList<K>(client::scheme::Scheme(), list);
    ASSERT_TRUE(l) << l.error().text();
    // Covers the list's own metadata as well as the item, so resourceVersion "7" has to survive
    // next to the unchanged fixture.
    EXPECT_EQ(json(*l), list);
  };
}

// Each fixture has to be written just as the encoder writes it, since the comparison is exact in
// both directions. Empty members that the type always writes must be present, such as
// changedMemberName "" in MembersRoles. Members it leaves out must be absent, such as permissions
// in the role named "Empty". A new field on a kind that is always encoded therefore needs an entry
// in that kind's fixture too.
TEST(ClientsetScheme, EveryKindRoundTripsItsFixture) {
  struct Case {
    // Only a label for failure messages and never compared with the fixture's kind, which is why
    // the two QProductResource rows can add their version to it.
    const char* kind;
    // Must be instantiated with the type that matches the fixture's apiVersion and kind; with
    // another one Decode refuses the fixture.
    std::function<void(const json&)> check;
    const char* fixture;
  };
  // The rows also pin how empty values are kept apart: conditions is null in FolderTree, [] in
  // OrvaneRoles and absent in MembersRoles, and each must come back as it went in. The null entry
  // among the QProductProxy proxies and the one among the tips of QProductResourcePermissions must
  // likewise keep their places in the array.
  const Case cases[] = {
      {"FoldersAuthz", RoundTrip<v1alpha1::FoldersAuthz>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"FoldersAuthz",
        "metadata":{"name":"folders-authz","namespace":"orvane-system"},
        "spec":{"changeTriggeredTime":"1700000000000","changedFolderId":1},
        "status":{"conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2024-01-01T00:00:00Z","reason":"Synced","message":""}],
                  "membersRolesFolders":[{"memberType":"user","memberName":"alice","role":"folder-admin","folderID":3}]}})"},
      {"FolderTree", RoundTrip<v1alpha1::FolderTree>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"FolderTree",
        "metadata":{"name":"folder-tree","namespace":"orvane-system"},
        "spec":{"changeTriggeredTime":"1","changedFolderId":2},
        "status":{"conditions":null,"folderTreeNodes":[{"ancestorId":1,"descendantId":2,"distance":1}]}})"},
      {"OrvaneRoles", RoundTrip<v1alpha1::OrvaneRoles>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"OrvaneRoles",
        "metadata":{"name":"orvane-roles","namespace":"orvane-system"},"spec":{"changeTriggeredTime":"1"},
        "status":{"conditions":[],"roles":[{"name":"Admin","authScope":"platform","type":"internal","permissions":["orvane.user.get"]},
                                         {"name":"Empty","authScope":"folder","type":"custom"}]}})"},
      {"MembersRoles", RoundTrip<v1alpha1::MembersRoles>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"MembersRoles",
        "metadata":{"name":"members-roles"},
        "spec":{"changeTriggeredTime":"1","changedMemberName":"","changedMemberType":""},"status":{}})"},
      {"Workspace", RoundTrip<v1alpha1::Workspace>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"Workspace",
        "metadata":{"name":"42"},"spec":{"alias":"ws","changeTriggeredTime":"1"},
        "status":{"conditions":null,"authz":[{"member_name":"bob","member_type":"group","roles":["ws-admin"]}],
                  "resources":[{"qproduct":"kpanda","resourceType":"cluster","resourceScope":"","resourceName":"c1","quotaHard":""}]}})"},
      {"QProductNavigator", RoundTrip<v1alpha1::QProductNavigator>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"QProductNavigator",
        "metadata":{"name":"kpanda"},
        "spec":{"name":"Container","qproduct":"kpanda","category":"infra","url":"/kpanda","iconName":"k","iconUrl":"","target":"",
                "order":1,"localizedName":{"zh-CN":"容器"},"visible":true,"parentQProduct":"","isCustom":false,
                "menus":[{"name":"Clusters","qproduct":"kpanda","category":"","url":"/kpanda/clusters","iconName":"","iconUrl":"",
                          "target":"","order":0,"visible":true,"parentQProduct":"","isCustom":false,"visibleDependency":{}}],
                "visibleDependency":{"permissions":["kpanda.cluster.get"]},"positionType":"shortcut-left"},
        "status":{}})"},
      {"NavigatorCategory", RoundTrip<v1alpha1::NavigatorCategory>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"NavigatorCategory",
        "metadata":{"name":"infra"},"spec":{"name":"infra-custom","order":2,"isCustom":true},"status":{}})"},
      {"QProductProxy", RoundTrip<v1alpha1::QProductProxy>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"QProductProxy",
        "metadata":{"name":"kpanda"},
        "spec":{"proxies":[{"name":"ui","labels":{"kind":"UIEntry"},"match":{"uri":{"prefix":"/kpanda"}},"rewrite":{"uri":"/"},
                            "destination":{"host":"kpanda-ui.kpanda-system.svc","port":80},"tokenToCookie":"t","authnCheck":true},
                           null],"qproduct":"kpanda"},
        "status":{"virtualService":"Success","conditions":null}})"},
      {"QProductResource v1alpha1", RoundTrip<v1alpha1::QProductResource>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"QProductResource",
        "metadata":{"name":"c1"},
        "spec":{"qproduct":"kpanda","type":"cluster",
                "quotaTypes":[{"type":"cpu","alias":"CPU","resources":[{"key":"requests.cpu","alias":"CPU request","aliasCN":""}]}],
                "subresources":{"type":"namespace","objects":[{"name":"ns1","quota":"{}"}]}},
        "status":{}})"},
      {"QProductResource v1alpha2", RoundTrip<v1alpha2::QProductResource>(), R"({"apiVersion":"orvane.io/v1alpha2","kind":"QProductResource",
        "metadata":{"name":"c1"},
        "spec":{"qproduct":"kpanda","type":"cluster","name":"","quotaTypes":[{"type":"gpu","alias":"GPU","aliasCN":"显卡"}],
                "subresources":{"type":""}},
        "status":{}})"},
      {"QProductResourcePermissions", RoundTrip<v1alpha1::QProductResourcePermissions>(), R"({"apiVersion":"orvane.io/v1alpha1",
        "kind":"QProductResourcePermissions","metadata":{"name":"kpanda"},
        "spec":{"qproduct":"kpanda","categories":[{"name":"infra","localizedName":null}],"resourceTypes":null,
                "authScopes":[{"scope":"workspace","resourcePermissions":[{"resourceType":"cluster","actions":[
                  {"name":"get","tips":[{"en-US":"read"},null],
                   "dependPermissions":[{"action":"list","resourceType":"cluster","qproduct":"kpanda"}]}]}]}],
                "isCustom":false},
        "status":{"conditions":null}})"},
      {"QProductVersion", RoundTrip<v1alpha1::QProductVersion>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"QProductVersion",
        "metadata":{"name":"kpanda"},"spec":{"qproduct":"kpanda","version":"v0.1.0"}})"},
      {"OrvaneConfig", RoundTrip<v1alpha1::OrvaneConfig>(), R"({"apiVersion":"orvane.io/v1alpha1","kind":"OrvaneConfig",
        "metadata":{"name":"smtp"},"spec":{"host":"smtp.example.com","port":25},"status":{"conditions":null}})"},
      {"OrvanePredefinedRole", RoundTrip<v1alpha1::OrvanePredefinedRole>(), R"({"apiVersion":"orvane.io/v1alpha1",
        "kind":"OrvanePredefinedRole","metadata":{"name":"viewer"},
        "spec":{"qproduct":"kpanda","description":"viewer","permissions":["kpanda.cluster.get"]}})"},
  };
  for (const auto& c : cases) {
    // All kinds share the assertions inside RoundTrip, so a failure's file and line would not tell
    // which row broke; the trace adds the label.
    SCOPED_TRACE(c.kind);
    // json::parse throws on malformed text, so a typo in a fixture ends the whole test here
    // instead of failing one row.
    c.check(json::parse(c.fixture));
  }
}

// The document names neither apiVersion nor kind, so CheckKind accepts it before any scheme lookup
// and the type asked for decides. The surplus members sit at two depths, in spec and at the top
// level.
TEST(ClientsetScheme, UnknownFieldsAreIgnoredAndMissingTypeMetaIsAccepted) {
  auto ws = gen::Decode<v1alpha1::Workspace>(
      client::scheme::Scheme(),
      json::parse(R"({"metadata":{"name":"7"},"spec":{"alias":"a","Alias":"wrong case","extra":1},"surplus":true})"));
  ASSERT_TRUE(ws) << ws.error().text();
  // Member names match by exact letter case: were "Alias" taken for "alias", the value could be
  // "wrong case".
  EXPECT_EQ(ws->Spec.Alias, "a");
  EXPECT_EQ(ws->Name(), "7");
  EXPECT_EQ(json(*ws)["status"]["conditions"], nullptr);
}

// Refusal has two stages in CheckKind: the scheme must know the kind, and the kind must be the one
// asked for. The table checks only that decoding fails, while the QProductResource part below pins
// the second stage by its message.
TEST(ClientsetScheme, UnknownKindsVersionsAndOtherKindsAreRefused) {
  const auto& scheme = client::scheme::Scheme();
  struct Case {
    const char* name;
    const char* api_version;
    const char* kind;
  };
  // Asked for as a v1alpha1 Workspace, each row differs in group, version or kind, so the exact
  // comparison at the end of CheckKind would refuse it even if the scheme came to know the kind.
  const Case refused[] = {
      {"a v1alpha2 kind other than QProductResource", "orvane.io/v1alpha2", "Workspace"},
      {"an unknown version", "orvane.io/v1alpha3", "Workspace"},
      {"an unknown kind", "orvane.io/v1alpha1", "Gadget"},
      {"another group", "cluster.lodmir.io/v1alpha1", "Cluster"},
      {"a kind of other letter case", "orvane.io/v1alpha1", "workspace"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    json obj{{"apiVersion", c.api_version}, {"kind", c.kind}, {"metadata", {{"name", "x"}}}};
    // EXPECT rather than ASSERT, so one wrongly accepted row does not hide the rows after it.
    EXPECT_FALSE(gen::Decode<v1alpha1::Workspace>(scheme, obj));
  }
  // The two versions of QProductResource are two types: each decodes only its own.
  json v2{{"apiVersion", "orvane.io/v2alpha2"}, {"kind", "QProductResource"}};
  v2["apiVersion"] = "orvane.io/v1alpha2";
  // Only type metadata is given, so this also shows that an object without metadata, spec and
  // status decodes.
  EXPECT_TRUE(gen::Decode<v1alpha2::QProductResource>(scheme, v2));
  auto wrong = gen::Decode<v1alpha1::QProductResource>(scheme, v2);
  // Guards the error() call below, which has a meaning only for a failed result.
  ASSERT_FALSE(wrong);
  // The exact text proves which stage refused: v1alpha2 QProductResource is known to the scheme,
  // so the lookup passes and the comparison with the wanted version fails.
  EXPECT_EQ(wrong.error().text(),
            "unable to decode orvane.io/v1alpha2 QProductResource into orvane.io/v1alpha1 QProductResource");
  // A list of another kind is refused as well.
  json list{{"apiVersion", "orvane.io/v1alpha1"}, {"kind", "FolderTreeList"}, {"items", json::array()}};
  // "FolderTreeList" is cut to "FolderTree", a known kind, but not the Workspace asked for.
  EXPECT_FALSE(gen::DecodeList<v1alpha1::Workspace>(scheme, list));
  // The same document decodes for its own kind, so the refusal above came from the kind and not
  // from the empty items or the missing list metadata.
  EXPECT_TRUE(gen::DecodeList<v1alpha1::FolderTree>(scheme, list));
}

}  // namespace
}  // namespace orvane::crd::scheme_test
