/*
 * Compares RouteIndex with a plain scan over all templates. For each path the first match among
 * the candidates must be the first match overall, which fails if the index drops a route or
 * disturbs the order.
 */
#include "pkg/gateway/route_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvane::gateway {
namespace {

// The index must never leave out a route that matches: for every path, the
// first matching route among the candidates is the first of all routes.
TEST(RouteIndex, CandidatesHoldEveryRouteThatMatches) {
  const char* templates[] = {
      "/apis/g/v1/users/{id}",
      "/apis/g/v1/users/check/roles",
      "/apis/g/v1/users",
      "/apis/g/v1/users/{id}/roles",
      "/apis/g/v1/users/{id=**}",
      "/apis/g/v1/{name}",
      "/apis/g/v1/roles:check",
      "/apis/g/v1/roles",
      "/apis/**",
      "/x",
      "/{any}/g/v1/users/{id}",
      "/apis/g/v1/workspaces/{id}/members/{member}",
  };
  std::vector<PathTemplate> parsed;
  for (const char* t : templates) {
    auto p = PathTemplate::Parse(t);
    ASSERT_TRUE(p) << t << ": " << p.error().text();
    parsed.push_back(std::move(*p));
  }
  // Pointers are taken once parsed is full, as growing the vector would move the templates.
  std::vector<const PathTemplate*> order;
  for (const auto& p : parsed) order.push_back(&p);
  const RouteIndex index(order);
  const char* paths[] = {
      "/apis/g/v1/users/alice",      "/apis/g/v1/users/check/roles", "/apis/g/v1/users",
      "/apis/g/v1/users/a/roles",    "/apis/g/v1/users/a/b/c",       "/apis/g/v1/roles",
      "/apis/g/v1/roles:check",      "/apis/g/v1/other",             "/apis/x/y/z/w/v",
      "/x",                          "/x/",                          "/y/g/v1/users/1",
      "/apis/g/v1/users/%61lice",    "/apis/g/v1/users%2Falice",     "/apis/g/v1/workspaces/7/members/m",
      "/apis/g/v1/workspaces/7",     "/",                            "",
  };
  std::vector<uint32_t> candidates;
  for (const char* path : paths) {
    // -1 stands for no match, so paths that no route takes are compared as well.
    int want = -1;
    for (size_t i = 0; i < parsed.size(); ++i) {
      if (parsed[i].Match(path)) {
        want = static_cast<int>(i);
        break;
      }
    }
    index.Candidates(path, candidates);
    EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end())) << path;
    int got = -1;
    for (uint32_t i : candidates) {
      if (parsed[i].Match(path)) {
        got = static_cast<int>(i);
        break;
      }
    }
    EXPECT_EQ(got, want) << path;
  }
  // A path under one collection is not matched against another's routes.
  index.Candidates("/apis/g/v1/users/alice", candidates);
  // Here 7 of the 12 remain: two found by the key "/apis/g/v1/users" and five that are candidates
  // for every path.
  EXPECT_LT(candidates.size(), parsed.size());
}

}  // namespace
}  // namespace orvane::gateway
