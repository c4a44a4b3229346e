/*
 * Checks the finished scheme by lookup: for sample kinds of each registered group it asks ForKind
 * and compares whether something was found with the expected flag. Kinds that must stay unknown
 * sit in the same table, so registering too much fails the test as well.
 */
#include "internal/controller_manager/scheme.h"

#include <gtest/gtest.h>

namespace orvane::controller_manager {
namespace scheme_test {
namespace {

TEST(ControllerManagerScheme, KnowsMeshSystemAndCoreKindsButNotV1alpha2) {
  auto s = NewScheme();
  struct Case {
    kube::GroupVersionKind gvk;
    bool known;
  };
  const Case cases[] = {
      {{"networking.istio.io", "v1alpha3", "VirtualService"}, true},
      {{"networking.istio.io", "v1alpha3", "EnvoyFilter"}, true},
      {{"security.istio.io", "v1beta1", "AuthorizationPolicy"}, true},
      {{"orvane.io", "v1alpha1", "Workspace"}, true},
      {{"orvane.io", "v1alpha1", "QProductProxy"}, true},
      {{"orvane.io", "v1alpha1", "QProductResource"}, true},
      {{"", "v1", "Namespace"}, true},
      {{"", "v1", "Secret"}, true},
      {{"orvane.io", "v1alpha2", "QProductResource"}, false},
      {{"cluster.lodmir.io", "v1alpha1", "Cluster"}, false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, and the streamed kind tells which row failed.
    EXPECT_EQ(s->ForKind(c.gvk).has_value(), c.known) << c.gvk.group << "/" << c.gvk.version << " " << c.gvk.kind;
  }
}

}  // namespace
}  // namespace scheme_test
}  // namespace orvane::controller_manager
