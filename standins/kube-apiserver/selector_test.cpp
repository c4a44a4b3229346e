/*
 * These tests run selector text through Parse() and compare which hand-built objects Matches()
 * accepts. The label cases are table-driven: the names of the matching objects are joined in table
 * order, so one string shows both missing and surplus matches. The field cases check that terms
 * are combined with AND and that an unsupported field gives a specific error.
 */
#include "standins/kube-apiserver/selector.h"

#include <gtest/gtest.h>

namespace orvane::standins::kubeapiserver::selector_test {
namespace {

using nlohmann::json;

json Obj(const std::string& name, const std::string& ns, json labels) {
  json o = {{"metadata", {{"name", name}, {"namespace", ns}}}};
  // A null argument leaves out the labels key altogether, which is how object "d" comes to test
  // selectors against an unlabelled object.
  if (!labels.is_null()) o["metadata"]["labels"] = labels;
  return o;
}

TEST(StandinLabelSelector, OperatorsOverATableOfObjects) {
  const std::vector<json> objects = {
      Obj("a", "x", {{"env", "prod"}, {"tier", "web"}}),
      Obj("b", "x", {{"env", "dev"}}),
      Obj("c", "y", {{"tier", "db"}}),
      Obj("d", "y", nullptr),
  };
  struct Case {
    std::string selector;
    std::string want;  // names selected, in order
  } cases[] = {
      {"", "abcd"},
      {"env=prod", "a"},
      {"env==dev", "b"},
      {"env!=prod", "bcd"},  // objects without the label match !=
      {"env in (prod, dev)", "ab"},
      {"env notin (prod)", "bcd"},
      {"tier", "ac"},
      {"!tier", "bd"},
      {"env=prod,tier=web", "a"},
      {"env,!tier", "b"},
      {"tier in (db,web),env notin (prod)", "c"},
  };
  for (const Case& c : cases) {
    auto sel = LabelSelector::Parse(c.selector);
    // ASSERT stops the test here, because the loop below dereferences sel.
    ASSERT_TRUE(sel) << c.selector << ": " << sel.error().text();
    std::string got;
    for (const json& o : objects) {
      if (sel->Matches(o)) got += o["metadata"]["name"].get<std::string>();
    }
    EXPECT_EQ(got, c.want) << c.selector;
  }
}

TEST(StandinLabelSelector, RejectsMalformedText) {
  for (const char* bad : {"env in (a", "env in ()", "=x", "env=a b", "env foo (a)", "a,,b"}) {
    EXPECT_FALSE(LabelSelector::Parse(bad)) << bad;
  }
}

TEST(StandinFieldSelector, NameAndNamespaceOnly) {
  // Both terms must hold: a in x fails on the name, b in y on the namespace, and b in x passes.
  auto sel = FieldSelector::Parse("metadata.namespace=x,metadata.name!=a");
  ASSERT_TRUE(sel);
  EXPECT_FALSE(sel->Matches(Obj("a", "x", nullptr)));
  EXPECT_TRUE(sel->Matches(Obj("b", "x", nullptr)));
  EXPECT_FALSE(sel->Matches(Obj("b", "y", nullptr)));

  auto doubled = FieldSelector::Parse("metadata.name==b");
  ASSERT_TRUE(doubled);
  EXPECT_TRUE(doubled->Matches(Obj("b", "y", nullptr)));

  auto unsupported = FieldSelector::Parse("spec.nodeName=n1");
  ASSERT_FALSE(unsupported);
  // The exact text is compared, so rewording the parser's message breaks this test.
  EXPECT_EQ(unsupported.error().text(), "field label not supported: spec.nodeName");
}

}  // namespace
}  // namespace orvane::standins::kubeapiserver::selector_test
