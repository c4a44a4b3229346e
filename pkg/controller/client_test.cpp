/*
 * Checks the owner-reference rules and the mapping of events to requests on hand-built JSON
 * objects, with no API server, cache or running controller. A small scheme with one namespaced and
 * one cluster-scoped kind stands behind the ownership checks. The mapping checks call the returned
 * functions directly, as a controller's handlers would.
 */
#include "pkg/controller/client.h"

#include <gtest/gtest.h>

#include "pkg/controller/controller.h"

namespace orvane::controller::client_test {
namespace {

// Widget is namespaced and Gadget cluster-scoped. Sprocket has no entry, which the last check of
// OwnerRules relies on.
void FillScheme(kube::Scheme& s) {
  s.Add({{"example.test", "v1", "widgets"}, "Widget", true, true});
  s.Add({{"example.test", "v1", "gadgets"}, "Gadget", false, false});
}

// The uid follows from the name ("w1" gives "w1-uid"), so two owners with different names are
// different owners. An empty `ns` leaves the namespace key out.
kube::Object Obj(const std::string& kind, const std::string& ns, const std::string& name) {
  kube::Object o{{"apiVersion", "example.test/v1"}, {"kind", kind}, {"metadata", {{"name", name}, {"uid", name + "-uid"}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

TEST(SetControllerReferenceTest, OwnerRules) {
  kube::Scheme scheme;
  FillScheme(scheme);
  auto owner = Obj("Widget", "team", "w1");
  kube::Object cm{{"metadata", {{"name", "c"}, {"namespace", "team"}}}};
  ASSERT_TRUE(SetControllerReference(owner, cm, scheme));
  ASSERT_TRUE(SetControllerReference(owner, cm, scheme));  // again: still one reference
  auto refs = kube::meta::OwnerReferences(cm);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].api_version, "example.test/v1");
  EXPECT_EQ(refs[0].uid, "w1-uid");
  EXPECT_TRUE(refs[0].controller && refs[0].block_owner_deletion);

  // `cm` still carries w1's reference from above, so a second controller is refused.
  auto r = SetControllerReference(Obj("Widget", "team", "w2"), cm, scheme);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Object team/c is already owned by another Widget controller w1");

  // The refused call must leave `elsewhere` without a controller, or the Gadget could not take it
  // below.
  kube::Object elsewhere{{"metadata", {{"name", "c"}, {"namespace", "other"}}}};
  EXPECT_FALSE(SetControllerReference(owner, elsewhere, scheme));
  kube::Object cluster{{"metadata", {{"name", "c"}}}};
  EXPECT_FALSE(SetControllerReference(owner, cluster, scheme));
  // A cluster-scoped owner may own objects anywhere.
  EXPECT_TRUE(SetControllerReference(Obj("Gadget", "", "g"), elsewhere, scheme));
  EXPECT_FALSE(SetControllerReference(Obj("Sprocket", "", "s"), cluster, scheme));
}

TEST(EventMappingTest, OwnerAndGenerationFilter) {
  kube::ResourceInfo widgets{{"example.test", "v1", "widgets"}, "Widget", true, true};
  kube::Object owned{{"metadata",
                      {{"name", "c"},
                       {"namespace", "team"},
                       {"ownerReferences",
                        {{{"apiVersion", "example.test/v1"}, {"kind", "Widget"}, {"name", "w1"}, {"uid", "u"},
                          {"controller", true}},
                         {{"apiVersion", "example.test/v1"}, {"kind", "Widget"}, {"name", "w2"}, {"uid", "u2"}},
                         {{"apiVersion", "other.test/v1"}, {"kind", "Widget"}, {"name", "w3"}, {"uid", "u3"},
                          {"controller", true}}}}}}};
  // w2 has no controller flag and w3 is of another API group, which leaves w1. Without the flag
  // filter w2 counts too, but w3 still does not.
  auto reqs = EnqueueOwner(widgets)(owned);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], (Request{"team", "w1"}));
  EXPECT_EQ(EnqueueOwner(widgets, false)(owned).size(), 2u);
  EXPECT_EQ(Request::FromKey("team/w1"), (Request{"team", "w1"}));
  EXPECT_EQ(Request::FromKey("cluster"), (Request{"", "cluster"}));

  auto p = GenerationChangedPredicate();
  kube::Object g1{{"metadata", {{"generation", 1}}}}, g2{{"metadata", {{"generation", 2}}}};
  EXPECT_FALSE(p.update(g1, g1));
  EXPECT_TRUE(p.update(g1, g2));
  EXPECT_FALSE(p.create);  // creations and deletions always pass
}

}  // namespace
}  // namespace orvane::controller::client_test
