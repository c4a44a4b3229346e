/*
 * Checks the patch builder, JSON patch application and merge patches on small literal documents.
 * The merge test closes the loop by applying a computed patch to its starting document and
 * expecting the changed one.
 */
#include "pkg/kube/patch.h"

#include <gtest/gtest.h>

namespace orvane::kube::patch_test {
namespace {

TEST(JSONPatchTest, ValueLeftOutOnlyWhenAbsent) {
  JSONPatch p;
  p.Replace("/spec/changedFolderId", 0).Replace("/spec/alias", "").Remove("/spec/old");
  // The member order op, path, value is relied on here: nlohmann's default object type writes keys
  // sorted.
  EXPECT_EQ(p.Dump(),
            R"([{"op":"replace","path":"/spec/changedFolderId","value":0},)"
            R"({"op":"replace","path":"/spec/alias","value":""},{"op":"remove","path":"/spec/old"}])");
  EXPECT_EQ(EscapePointerToken("a/b~c"), "a~1b~0c");
}

TEST(JSONPatchTest, ApplyFollowsTheRFC) {
  nlohmann::json doc = {{"spec", {{"a", 1}, {"list", {1, 2}}}}};
  // The operations run in order on one document, so the closing test sees 2 in a, not the original
  // 1, and "/-" appends 3 to the list.
  auto ok = ApplyJSONPatch(doc, nlohmann::json::parse(
                                    R"([{"op":"replace","path":"/spec/a","value":2},{"op":"add","path":"/spec/list/-","value":3},
                                        {"op":"test","path":"/spec/a","value":2}])"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["spec"]["a"], 2);
  EXPECT_EQ((*ok)["spec"]["list"], (nlohmann::json{1, 2, 3}));

  struct Bad {
    const char* patch;
  } bad[] = {{R"([{"op":"replace","path":"/spec/missing","value":1}])"},
             {R"([{"op":"remove","path":"/nope"}])"},
             {R"([{"op":"test","path":"/spec/a","value":9}])"},
             {R"({"op":"add"})"},
             {R"([{"op":"add","path":"/spec/x"}])"}};
  for (const auto& b : bad) EXPECT_FALSE(ApplyJSONPatch(doc, nlohmann::json::parse(b.patch))) << b.patch;
}

TEST(MergePatchTest, CreateAndApplyRoundTrip) {
  nlohmann::json a = {{"spec", {{"x", 1}, {"y", 2}, {"nested", {{"k", "v"}}}}}, {"keep", true}};
  nlohmann::json b = {{"spec", {{"x", 1}, {"z", 3}, {"nested", {{"k", "w"}}}}}, {"keep", true}};
  auto patch = CreateMergePatch(a, b);
  // x and keep are equal on both sides and drop out, y is gone and becomes null, z is new, and
  // nested recurses.
  EXPECT_EQ(patch, nlohmann::json::parse(R"({"spec":{"y":null,"z":3,"nested":{"k":"w"}}})"));
  EXPECT_EQ(ApplyMergePatch(a, patch), b);
  EXPECT_EQ(CreateMergePatch(a, a), nlohmann::json::object());
}

}  // namespace
}  // namespace orvane::kube::patch_test
