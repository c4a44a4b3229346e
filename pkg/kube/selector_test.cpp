/*
 * Checks parsing and matching of label selectors, the refusal of malformed text and the round trip
 * through text.
 */
#include "pkg/kube/selector.h"

#include <gtest/gtest.h>

namespace orvane::kube::selector_test {
namespace {

TEST(LabelSelectorTest, MatchesByEveryOperator) {
  // Every case runs against these three labels; "missing" and "legacy" are absent on purpose, to
  // show that negative operators accept a missing key.
  std::map<std::string, std::string> labels{{"app", "web"}, {"tier", "front"}, {"env", "prod"}};
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app=db", false},
      {"app!=db", true},
      {"missing!=x", true},
      {"env in (prod, staging)", true},
      {"env notin (prod)", false},
      {"tier", true},
      {"!tier", false},
      {"!legacy", true},
      {"app=web,tier=front,env in (prod)", true},
      {"app=web,tier=back", false},
  };
  for (const auto& c : cases) {
    auto sel = LabelSelector::Parse(c.text);
    ASSERT_TRUE(sel) << c.text;
    EXPECT_EQ(sel->Matches(labels), c.want) << c.text;
  }
}

TEST(LabelSelectorTest, RefusesMalformedText) {
  // In order: blank in a value, no key, no parentheses, unknown operator, only empty pieces, and a
  // trailing comma.
  for (const char* bad : {"app=we b", "=x", "env in prod", "env is (a)", ",", "a=b,"}) {
    EXPECT_FALSE(LabelSelector::Parse(bad)) << bad;
  }
}

TEST(LabelSelectorTest, FromMapRoundTripsThroughText) {
  auto sel = LabelSelector::FromMap({{"a", "1"}, {"b", "2"}});
  // The order is fixed because the map iterates by key.
  EXPECT_EQ(sel.String(), "a=1,b=2");
  auto again = LabelSelector::Parse(sel.String());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Matches({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_FALSE(again->Matches({{"a", "1"}}));
}

}  // namespace
}  // namespace orvane::kube::selector_test
