// The manifests of deploy/ read as the Kubernetes stand-in reads them: each
// definition of deploy/crds is one the server accepts, with the scope,
// status subresource and versions the system's clients expect (the
// stand-in's built-in kinds), and the objects shipped beside them (the
// permission catalogue, the examples) fit their definitions' schemas
// without losing a member to pruning.
#include <gtest/gtest.h>

#include <map>

#include "standins/kube-apiserver/crd.h"
#include "standins/kube-apiserver/default_kinds.h"
#include "standins/kube-apiserver/schema_check.h"
#include "test/e2e/manifests.h"
#include "test/e2e/process.h"

namespace orvane::e2e::deploy_manifests_test {
namespace {

namespace kube = standins::kubeapiserver;

std::map<std::string, kube::DefinedKind> DefinedKinds() {
  std::map<std::string, kube::DefinedKind> out;
  auto docs = ReadManifests(SourceDir() + "/deploy/crds");
  EXPECT_TRUE(docs) << docs.error().text();
  if (!docs) return out;
  for (const Manifest& m : *docs) {
    auto kinds = kube::ReadDefinition(m.object);
    EXPECT_TRUE(kinds) << m.file << ": " << (kinds ? "" : kinds.error().message);
    if (!kinds) continue;
    for (kube::DefinedKind& k : *kinds) out[k.kind.ResourceKey()] = std::move(k);
  }
  return out;
}

TEST(DeployManifests, DefinitionsServeTheKindsTheClientsUse) {
  const auto defined = DefinedKinds();
  auto builtin = kube::KindRegistry::Parse(kube::DefaultKindsText());
  ASSERT_TRUE(builtin) << builtin.error().text();
  size_t expected = 0;
  for (const kube::Kind& k : builtin->kinds()) {
    if (k.group != "orvane.io") continue;
    ++expected;
    auto it = defined.find(k.ResourceKey());
    ASSERT_NE(it, defined.end()) << k.ResourceKey() << " has no definition in deploy/crds";
    EXPECT_EQ(it->second.kind.kind, k.kind) << k.ResourceKey();
    EXPECT_EQ(it->second.kind.namespaced, k.namespaced) << k.ResourceKey() << ": scope";
    EXPECT_EQ(it->second.kind.status, k.status) << k.ResourceKey() << ": status subresource";
  }
  EXPECT_EQ(defined.size(), expected) << "deploy/crds defines kinds the clients do not use";
}

TEST(DeployManifests, ShippedObjectsFitTheirDefinitions) {
  const auto defined = DefinedKinds();
  std::vector<Manifest> objects;
  for (const char* path : {"deploy/orvane-permissions.json", "deploy/examples"}) {
    auto docs = ReadManifests(SourceDir() + "/" + path);
    ASSERT_TRUE(docs) << docs.error().text();
    objects.insert(objects.end(), docs->begin(), docs->end());
  }
  ASSERT_FALSE(objects.empty());
  for (const Manifest& m : objects) {
    const std::string apiVersion = m.object.value("apiVersion", "");
    const std::string kind = m.object.value("kind", "");
    const kube::DefinedKind* def = nullptr;
    for (const auto& [key, d] : defined) {
      if (d.kind.ApiVersion() == apiVersion && d.kind.kind == kind) def = &d;
    }
    ASSERT_NE(def, nullptr) << m.file << ": no definition of " << apiVersion << " " << kind;
    Json checked = m.object;
    auto errors = kube::CheckAndPrune(def->schema, checked);
    for (const auto& e : errors) ADD_FAILURE() << m.file << " " << kind << ": " << e.field << ": " << e.message;
    EXPECT_EQ(checked, m.object) << m.file << " " << kind << ": members were pruned";
  }
}

}  // namespace
}  // namespace orvane::e2e::deploy_manifests_test
