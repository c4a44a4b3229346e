/*
 * Runs patch texts against copies of one small document and compares the resulting JSON, or the
 * kind of failure, with what is expected. The JSON patch tests cover both a long sequence that
 * succeeds and single documents that must fail without a trace. The remaining tests cover merge
 * semantics and the mapping from content type to patch type.
 */
#include "standins/kube-apiserver/patch.h"

#include <gtest/gtest.h>

namespace orvane::standins::kubeapiserver::patch_test {
namespace {

using nlohmann::json;

const json kDoc = json::parse(R"({"metadata":{"name":"a","labels":{"x":"1"}},"spec":{"list":[1,2],"v":"old"}})");

TEST(StandinJsonPatch, OperationsApplyInOrder) {
  json doc = kDoc;
  // The list goes from [1,2] to [1,2,3] by the "-" append, to [2,3] by the removal at 0, and back
  // to [1,2,3] by the insert at 0. In a pointer ~0 stands for '~' and ~1 for '/', so the last move
  // creates the label "y/z".
  auto failure = ApplyPatch(PatchType::kJsonPatch, R"([
      {"op":"test","path":"/spec/v","value":"old"},
      {"op":"replace","path":"/spec/v","value":"new"},
      {"op":"add","path":"/spec/list/-","value":3},
      {"op":"remove","path":"/spec/list/0"},
      {"op":"add","path":"/spec/list/0","value":1},
      {"op":"add","path":"/metadata/labels/t~0x","value":"2"},
      {"op":"remove","path":"/metadata/labels/t~0x"},
      {"op":"copy","from":"/spec/v","path":"/spec/copied"},
      {"op":"move","from":"/metadata/labels/x","path":"/metadata/labels/y~1z"}])",
                            doc);
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(doc["spec"], json::parse(R"({"list":[1,2,3],"v":"new","copied":"new"})"));
  EXPECT_EQ(doc["metadata"]["labels"], json::parse(R"({"y/z":"1"})"));
}

TEST(StandinJsonPatch, FailuresLeaveTheDocumentAlone) {
  struct Case {
    const char* patch;
    // True when the document is rejected for its shape before any operation runs, false when it is
    // well formed but does not apply to kDoc.
    bool malformed;
  } cases[] = {
      {R"([{"op":"replace","path":"/spec/missing","value":1}])", false},
      {R"([{"op":"remove","path":"/spec/missing"}])", false},
      {R"([{"op":"test","path":"/spec/v","value":"other"}])", false},
      {R"([{"op":"add","path":"/status/conditions/0","value":1}])", false},  // parent missing
      // The first operation applies, the second fails: nothing is kept.
      {R"([{"op":"add","path":"/spec/n","value":1},{"op":"replace","path":"/nope","value":1}])", false},
      {R"({"op":"add"})", true},
      {R"([{"op":"frobnicate","path":"/a"}])", true},
      {R"([{"op":"add","path":"/a"}])", true},
      {R"([{"op":"move","path":"/a"}])", true},
      {R"(not json)", true},
      {R"([{"op":"remove","path":""}])", false},
      {R"([{"op":"add","path":"/spec/list/01","value":1}])", false},
      {R"([{"op":"replace","path":"/spec/v/deeper","value":1}])", false},
      {R"([{"op":"test","path":"/~2","value":1}])", false},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case from influencing the next.
    json doc = kDoc;
    auto failure = ApplyPatch(PatchType::kJsonPatch, c.patch, doc);
    ASSERT_TRUE(failure) << c.patch;
    EXPECT_EQ(failure->malformed, c.malformed) << c.patch << ": " << failure->message;
    // Comparing the whole document also catches an earlier operation that was kept although a
    // later one failed.
    EXPECT_EQ(doc, kDoc) << c.patch;
  }
}

TEST(StandinMergePatch, SetsReplacesAndDeletes) {
  json doc = kDoc;
  auto failure = ApplyPatch(PatchType::kMergePatch,
                            R"({"metadata":{"labels":{"x":null,"n":"2"}},"spec":{"list":[9],"extra":{"a":1}}})", doc);
  ASSERT_FALSE(failure);
  // The null removes x, while n is new and gets added.
  EXPECT_EQ(doc["metadata"]["labels"], json::parse(R"({"n":"2"})"));
  EXPECT_EQ(doc["spec"], json::parse(R"({"list":[9],"v":"old","extra":{"a":1}})"));  // lists replace whole
  // An array is valid JSON but no merge patch, so a failure must come back.
  EXPECT_TRUE(ApplyPatch(PatchType::kMergePatch, "[1]", doc));
}

TEST(StandinPatchType, FromContentType) {
  EXPECT_EQ(PatchTypeOf("application/json-patch+json"), PatchType::kJsonPatch);
  EXPECT_EQ(PatchTypeOf("application/merge-patch+json; charset=utf-8"), PatchType::kMergePatch);
  EXPECT_EQ(PatchTypeOf("application/strategic-merge-patch+json"), PatchType::kStrategicMergePatch);
  EXPECT_EQ(PatchTypeOf("application/apply-patch+yaml"), PatchType::kApplyPatch);
  // Plain JSON names no patch format and must not fall back to one.
  EXPECT_EQ(PatchTypeOf("application/json"), PatchType::kUnknown);
}

}  // namespace
}  // namespace orvane::standins::kubeapiserver::patch_test
