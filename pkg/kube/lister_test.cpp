/*
 * Checks the cache and the listers over it, with no server involved. The tests fill an Indexer
 * directly, then read it through listers that share it, so changes made after a lister is built
 * must show in its next call. They cover the namespace index, lookup by key, not-found errors,
 * label selection and typed objects that are decoded once per change.
 */
#include "pkg/kube/lister.h"

#include <gtest/gtest.h>

#include "pkg/kube/status_error.h"

namespace orvane::kube::lister_test {
namespace {

// An empty `ns` leaves the namespace member out, which makes the object cluster-scoped with its
// bare name as key.
ObjectPtr Obj(const std::string& ns, const std::string& name, std::map<std::string, std::string> labels = {}) {
  Object o = Object::object();
  meta::SetName(o, name);
  if (!ns.empty()) meta::SetNamespace(o, ns);
  if (!labels.empty()) meta::SetLabels(o, labels);
  return std::make_shared<const Object>(std::move(o));
}

TEST(IndexerTest, NamespaceIndexFollowsUpdatesAndDeletes) {
  Indexer idx(NamespaceIndexers());
  idx.Add(Obj("a", "x"));
  idx.Add(Obj("a", "y"));
  idx.Add(Obj("b", "x"));
  idx.Add(Obj("", "cluster"));
  EXPECT_EQ(idx.ByIndex(kNamespaceIndex, "a")->size(), 2u);
  // A cluster-scoped object is indexed under the empty namespace.
  EXPECT_EQ(idx.ByIndex(kNamespaceIndex, "")->size(), 1u);
  idx.Delete("a/x");
  EXPECT_EQ(idx.ByIndex(kNamespaceIndex, "a")->size(), 1u);
  EXPECT_EQ(idx.GetByKey("a/x"), nullptr);
  EXPECT_NE(idx.GetByKey("cluster"), nullptr);
  // Replace drops whatever is not in the new set, so "a/y", "b/x" and "cluster" go, and namespace
  // "a" lists as empty without an error.
  idx.Replace({Obj("c", "z")});
  EXPECT_EQ(idx.Size(), 1u);
  EXPECT_TRUE(idx.ByIndex(kNamespaceIndex, "a")->empty());
  auto bad = idx.ByIndex("byOwner", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Index with name byOwner does not exist");
}

TEST(ListerTest, GetAndListFromTheCache) {
  auto idx = std::make_shared<Indexer>(NamespaceIndexers());
  GenericLister lister(idx, {"orvane.io", "foldersauthz"});
  EXPECT_TRUE(lister.List()->empty());  // empty cache: no error
  auto shared = Obj("orvane-system", "folders-authz", {{"app", "x"}});
  idx->Add(shared);
  idx->Add(Obj("other", "folders-authz"));
  // Three objects share one name but have different keys: "orvane-system/folders-authz",
  // "other/folders-authz" and plain "folders-authz".
  idx->Add(Obj("", "folders-authz"));

  auto got = lister.ByNamespace("orvane-system").Get("folders-authz");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), shared.get());  // the cached object itself

  auto missing = lister.ByNamespace("orvane-system").Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), R"(foldersauthz.orvane.io "nope" not found)");

  // The empty namespace lister looks up "/name": never there; its List covers all.
  EXPECT_FALSE(lister.ByNamespace("").Get("folders-authz"));
  EXPECT_EQ(lister.ByNamespace("").List()->size(), 3u);
  EXPECT_EQ(lister.ByNamespace("other").List()->size(), 1u);
  EXPECT_TRUE(lister.Get("folders-authz"));  // cluster key
  EXPECT_EQ(lister.List(*LabelSelector::Parse("app=x"))->size(), 1u);
}

struct Thing {
  std::string name;
  int size = 0;
};
// at() and get() throw on an absent member or a wrong type; the decoder below relies on that to
// notice objects it can't convert.
void from_json(const nlohmann::json& j, Thing& t) {
  t.name = j.at("metadata").at("name").get<std::string>();
  t.size = j.at("spec").at("size").get<int>();
}

TEST(TypedListerTest, SharedDecodedObjects) {
  auto decode = [](const Object& o) -> std::shared_ptr<const void> {
    try {
      return std::make_shared<const Thing>(o.get<Thing>());
    } catch (const std::exception&) {
      // A null result marks the object as undecodable; letting the exception out would put it in
      // the middle of the Replace below.
      return nullptr;
    }
  };
  auto idx = std::make_shared<Indexer>(NamespaceIndexers(), decode);
  Object good{{"metadata", {{"name", "a"}, {"namespace", "ns"}}}, {"spec", {{"size", 3}}}};
  // "spec" is a string here, so at("size") throws and the object stays in the cache as JSON only.
  Object bad{{"metadata", {{"name", "b"}, {"namespace", "ns"}}}, {"spec", "oops"}};
  idx->Replace({std::make_shared<const Object>(good), std::make_shared<const Object>(bad)});
  TypedLister<Thing> lister(idx, {"example.test", "thing"});
  auto got = lister.ByNamespace("ns").Get("a");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->size, 3);
  EXPECT_EQ(got->get(), lister.ByNamespace("ns").Get("a")->get());  // decoded once, shared
  EXPECT_EQ(lister.ByNamespace("ns").List()->size(), 1u);          // the undecodable one is left out
  // The JSON lookup finds "ns/b", but there is no typed form, so Get reports not found.
  EXPECT_FALSE(lister.ByNamespace("ns").Get("b"));
  EXPECT_EQ(lister.ByNamespace("ns").Get("zz").error().text(), R"(thing.example.test "zz" not found)");

  // The cache holds a copy of `good`, so this edit is unseen until Update hands over a new object,
  // which is then decoded afresh.
  good["spec"]["size"] = 4;
  idx->Update(std::make_shared<const Object>(good));
  EXPECT_EQ((*lister.ByNamespace("ns").Get("a"))->size, 4);
  idx->Delete("ns/a");
  EXPECT_TRUE(idx->ListTyped<Thing>().empty());
}

}  // namespace
}  // namespace orvane::kube::lister_test
