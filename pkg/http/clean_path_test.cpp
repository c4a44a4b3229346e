#include "pkg/http/clean_path.h"

#include <gtest/gtest.h>

namespace orvane::http::clean_path_test {
namespace {

TEST(CleanPath, DropsEmptyAndDotElementsAndResolvesDotDot) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../a", "/a"},        // a rooted path does not climb above the root
      {"a/../../b", "../b"},     // a relative one keeps what it cannot take back
      {"a/..", "."},
      {"/auth//realms/x", "/auth/realms/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvane::http::clean_path_test
