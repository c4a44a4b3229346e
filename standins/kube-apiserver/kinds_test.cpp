/*
 * Checks the kinds configuration, the ranking of version names and the object name rules. The
 * built-in configuration is parsed for real, so a change to its resources can fail here. Small
 * inline texts cover the refusals, and the name checks compare the returned reason with the empty
 * string that means valid.
 */
#include "standins/kube-apiserver/kinds.h"

#include <gtest/gtest.h>

#include "standins/kube-apiserver/default_kinds.h"
#include "standins/kube-apiserver/names.h"

namespace orvane::standins::kubeapiserver::kinds_test {
namespace {

TEST(StandinKinds, ShippedFileServesTheExpectedResources) {
  auto kinds = KindRegistry::Parse(DefaultKindsText());
  ASSERT_TRUE(kinds) << kinds.error().text();
  // ASSERT rather than EXPECT, because the lines after it dereference the pointer.
  const Kind* fa = kinds->Find("orvane.io", "v1alpha1", "foldersauthzes");
  ASSERT_NE(fa, nullptr);
  EXPECT_TRUE(fa->namespaced);
  EXPECT_TRUE(fa->status);
  const Kind* nav = kinds->Find("orvane.io", "v1alpha1", "qproductnavigators");
  ASSERT_NE(nav, nullptr);
  EXPECT_FALSE(nav->namespaced);
  EXPECT_FALSE(nav->status);
  for (auto [g, v, p] : {std::tuple{"", "v1", "namespaces"}, {"coordination.k8s.io", "v1", "leases"},
                         {"orvane.io", "v1alpha2", "qproductresources"}, {"cluster.lodmir.io", "v1alpha1", "clusters"},
                         {"helm.lodmir.io", "v1alpha1", "helmreleases"}, {"networking.istio.io", "v1alpha3", "virtualservices"},
                         {"networking.istio.io", "v1alpha3", "envoyfilters"},
                         {"security.istio.io", "v1beta1", "authorizationpolicies"}}) {
    EXPECT_NE(kinds->Find(g, v, p), nullptr) << g << "/" << v << "/" << p;
  }
  // Compares the whole list, so a further version of this group in the built-in configuration
  // fails the test until it is added here in ranked order.
  EXPECT_EQ(kinds->Versions("orvane.io"), (std::vector<std::string>{"v1alpha2", "v1alpha1"}));
}

// Each text breaks one rule: an unknown scope, a missing plural, a status that is neither yes nor
// no, and two kinds that share a resource key.
TEST(StandinKinds, RejectsBadEntries) {
  EXPECT_FALSE(KindRegistry::Parse("kinds: [{version: v1, kind: A, plural: as, scope: Galaxy}]"));
  EXPECT_FALSE(KindRegistry::Parse("kinds: [{version: v1, kind: A}]"));
  EXPECT_FALSE(KindRegistry::Parse("kinds: [{version: v1, kind: A, plural: as, status: maybe}]"));
  EXPECT_FALSE(KindRegistry::Parse("kinds: [{version: v1, kind: A, plural: as}, {version: v1, kind: B, plural: as}]"));
  // JSON is YAML too.
  auto json = KindRegistry::Parse(R"({"kinds":[{"group":"g.io","version":"v1","kind":"A","plural":"as","scope":"Cluster","status":"yes"}]})");
  ASSERT_TRUE(json) << json.error().text();
  // The status here is a quoted string, not a JSON boolean, and must still read as true.
  EXPECT_TRUE(json->kinds().at(0).status);
}

// Covers each level of the ranking in turn: stage, major number, stage again between beta and
// alpha, the trailing number, and a name that does not follow the pattern.
TEST(StandinKinds, VersionPriority) {
  EXPECT_TRUE(VersionRanksAbove("v1", "v1beta1"));
  EXPECT_TRUE(VersionRanksAbove("v2beta1", "v1beta2"));
  EXPECT_TRUE(VersionRanksAbove("v1beta1", "v1alpha3"));
  EXPECT_TRUE(VersionRanksAbove("v1alpha2", "v1alpha1"));
  EXPECT_TRUE(VersionRanksAbove("v1alpha1", "foo"));
}

TEST(StandinNames, Dns1123) {
  EXPECT_EQ(ValidateSubdomain("folders-authz"), "");
  EXPECT_EQ(ValidateSubdomain("42"), "");
  EXPECT_EQ(ValidateSubdomain("a.b-c"), "");
  for (const char* bad : {"", "Upper", "-a", "a-", "a_b", "a/b", ".a"}) EXPECT_NE(ValidateSubdomain(bad), "") << bad;
  // 254 and 64 are one character over the limits of 253 and 63. The dot refused for a label is
  // accepted for a subdomain above.
  EXPECT_NE(ValidateSubdomain(std::string(254, 'a')), "");
  EXPECT_NE(ValidateLabel("a.b"), "");
  EXPECT_NE(ValidateLabel(std::string(64, 'a')), "");
}

}  // namespace
}  // namespace orvane::standins::kubeapiserver::kinds_test
