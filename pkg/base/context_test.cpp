/*
 * Checks that cancellation, deadlines and values pass down a chain of derived contexts and not
 * back up to the parent. Only cancel calls and a deadline already in the past end a context here,
 * so no test has to sleep.
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include "pkg/base/metadata.h"

namespace orvane::context_test {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::Background();
  auto [parent, cancel_parent] = root.WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  // This node shares the child's stop source, so cancelling the child ends it with its hour still
  // to run.
  auto timed = child.WithTimeout(std::chrono::hours(1));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(timed.Done());
  EXPECT_FALSE(parent.Done());

  // Gets a stop source of its own, linked to the parent's by a callback; the sibling cancelled
  // above does not affect it.
  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.Err().Is(Context::Canceled()));
  EXPECT_FALSE(root.Done());
}

TEST(Context, NearestDeadlineWins) {
  // A negative timeout puts the deadline before now, so the context is expired from the start.
  auto base = Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(base.Done());
  EXPECT_EQ(base.Err().text(), "context deadline exceeded");
  auto later = base.WithTimeout(std::chrono::hours(1));
  // WithDeadline keeps the earlier of the two times, so asking for an hour cannot extend an
  // expired parent.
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

// Types alike in all but name are told apart, deadline and cancel nodes
// between values carry none, and a const type names the same values.
TEST(Context, ValuesOfLookAlikeTypesStayApart) {
  struct A {
    int v;
  };
  struct B {
    int v;
  };
  auto [with_a, cancel] = Context::Background().WithValue(A{1}).WithCancel();
  auto ctx = with_a.WithTimeout(std::chrono::hours(1)).WithValue(B{2});
  ASSERT_NE(ctx.Value<A>(), nullptr);
  EXPECT_EQ(ctx.Value<A>()->v, 1);
  EXPECT_EQ(ctx.Value<B>()->v, 2);
  EXPECT_EQ(ctx.Value<const A>(), ctx.Value<A>());
  EXPECT_EQ(with_a.Value<B>(), nullptr);
  EXPECT_EQ(ctx.Value<int>(), nullptr);
  cancel();
}

}  // namespace
}  // namespace orvane::context_test
