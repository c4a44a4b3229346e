#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include "pkg/base/metadata.h"

namespace orvane::context_test {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::Background();
  auto [parent, cancel_parent] = root.WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto timed = child.WithTimeout(std::chrono::hours(1));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(timed.Done());
  EXPECT_FALSE(parent.Done());

  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.Err().Is(Context::Canceled()));
  EXPECT_FALSE(root.Done());
}

TEST(Context, NearestDeadlineWins) {
  auto base = Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(base.Done());
  EXPECT_EQ(base.Err().text(), "context deadline exceeded");
  auto later = base.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(later.Deadline(), base.Deadline());
  EXPECT_TRUE(later.Done());
}

TEST(Context, ValuesByTypeNearestFirst) {
  struct User {
    std::string name;
  };
  auto ctx = Context::Background().WithValue(User{"a"});
  auto inner = ctx.WithValue(User{"b"});
  EXPECT_EQ(ctx.Value<User>()->name, "a");
  EXPECT_EQ(inner.Value<User>()->name, "b");
  EXPECT_EQ(Context::Background().Value<User>(), nullptr);

  Metadata md;
  md.Append("Authorization", "Bearer x");
  auto with_md = inner.WithValue(IncomingMetadata{md});
  EXPECT_EQ(with_md.Value<IncomingMetadata>()->md.First("authorization"), "Bearer x");
}

}  // namespace
}  // namespace orvane::context_test
