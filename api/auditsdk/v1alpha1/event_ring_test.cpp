#include "api/auditsdk/v1alpha1/event_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace orvane::auditsdk::v1alpha1 {
namespace {

types::Audit Numbered(int i) {
  types::Audit a;
  a.Verb = "e" + std::to_string(i);
  a.SourceIPs = std::vector<std::string>{"10.0.0." + std::to_string(i % 250)};
  return a;
}

// The ring against a plain queue, for patterns that fill it past several
// blocks, empty it inside a block and across block ends, and refill it
// (with the emptied blocks taken again).
TEST(EventRing, KeepsArrivalOrderAcrossBlocksAsItFillsEmptiesAndRefills) {
  constexpr int kBlock = static_cast<int>(EventRing::kSlotsPerBlock);
  struct Step {
    int push, pop;
  };
  const Step steps[] = {{1, 1},          {kBlock, kBlock - 1}, {3 * kBlock + 5, 2 * kBlock}, {kBlock - 3, kBlock + 9},
                        {0, 2 * kBlock / 2}, {5 * kBlock, 3 * kBlock + 1}, {1, 0}, {kBlock, 0}};
  EventRing ring;
  std::deque<std::string> want;
  int next = 0;
  for (const auto& step : steps) {
    for (int i = 0; i < step.push; ++i, ++next) {
      ring.push_back(Numbered(next));
      want.push_back("e" + std::to_string(next));
    }
    for (int i = 0; i < step.pop && !want.empty(); ++i) {
      types::Audit a = ring.pop_front();
      EXPECT_EQ(a.Verb, want.front());
      ASSERT_TRUE(a.SourceIPs.has_value());
      want.pop_front();
    }
    ASSERT_EQ(ring.size(), want.size());
  }
  std::vector<types::Audit> rest{Numbered(-1)};
  ring.drain_into(rest);
  EXPECT_TRUE(ring.empty());
  ASSERT_EQ(rest.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rest[i + 1].Verb, want[i]);
  // Empty again, it takes events as a new one would.
  ring.push_back(Numbered(7));
  EXPECT_EQ(ring.pop_front().Verb, "e7");
  EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace orvane::auditsdk::v1alpha1
