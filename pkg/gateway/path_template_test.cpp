/*
 * Checks PathTemplate in two tables: templates with paths and the bindings expected from them, and
 * templates that Parse must refuse. Bindings compare in template order and with decoded values.
 */
#include "pkg/gateway/path_template.h"

#include <gtest/gtest.h>

namespace orvane::gateway::path_template_test {
namespace {

using Bindings = std::vector<std::pair<std::string, std::string>>;

TEST(PathTemplate, Matching) {
  struct Case {
    const char* tmpl;
    const char* path;
    // No value means the path does not match. Empty Bindings mean that it matches a template
    // without variables, so the two must not be swapped.
    std::optional<Bindings> want;
  };
  // The "**" rows cover several segments, one variable spanning them, and none at all. The rows
  // with "%" show that decoding comes before splitting, and that a malformed escape is a failed
  // match rather than an error.
  std::vector<Case> cases = {
      {"/apis/x/v1/roles", "/apis/x/v1/roles", Bindings{}},
      {"/apis/x/v1/roles", "/apis/x/v1/roles/a", std::nullopt},
      {"/apis/x/v1/roles/{name}", "/apis/x/v1/roles/admin", Bindings{{"name", "admin"}}},
      {"/apis/x/v1/roles/{name}", "/apis/x/v1/roles/check-role-name", Bindings{{"name", "check-role-name"}}},
      {"/apis/x/v1/roles/{name}", "/apis/x/v1/roles/", std::nullopt},
      {"/apis/x/v1/roles/{name}", "/apis/x/v1/roles/a%20b", Bindings{{"name", "a b"}}},
      // The path is decoded before it is split: an encoded "/" separates segments.
      {"/apis/x/v1/roles/{name}", "/apis/x/v1/roles/a%2Fb", std::nullopt},
      {"/apis/x/v1/roles/{name}/x", "/apis/x/v1/roles/a%2Fx", Bindings{{"name", "a"}}},
      {"/apis/x/v1/roles/{name}", "/apis/x/v1/roles/50%25", Bindings{{"name", "50%"}}},
      {"/apis/x/v1/roles/{name}", "/apis/x/v1/roles/a%zz", std::nullopt},
      {"/apis/x/v1/roles/check-role-name/{name}", "/apis/x/v1/roles/check-role-name/x", Bindings{{"name", "x"}}},
      {"/v1/{name=projects/*/files/**}", "/v1/projects/p/files/a/b%2Fc", Bindings{{"name", "projects/p/files/a/b/c"}}},
      {"/v1/{name=projects/*/files/**}", "/v1/projects/p/files", Bindings{{"name", "projects/p/files"}}},
      {"/v1/{a}/x/{b.c}", "/v1/1/x/2", Bindings{{"a", "1"}, {"b.c", "2"}}},
      {"/v1/*/items", "/v1/anything/items", Bindings{}},
      {"/v1/**", "/v1/a/b/c", Bindings{}},
      {"/v1/{name}:cancel", "/v1/op1:cancel", Bindings{{"name", "op1"}}},
      {"/v1/{name}:cancel", "/v1/op1", std::nullopt},
      // Paths that share only part of the leading literals, or spell them
      // with escapes, or give "**" nothing.
      {"/apis/x/v1/roles", "/apis/x/v1/role", std::nullopt},
      {"/apis/x/v1/roles/{name}", "/apis/x/v1/rolesX/a", std::nullopt},
      {"/apis/x/v1/roles/{name}", "/apis/x/v1/r%6Fles/admin", Bindings{{"name", "admin"}}},
      {"/v1/**", "/v1", Bindings{}},
      {"/v1/**", "/v2/a", std::nullopt},
      {"/v1/a%20b/{x}", "/v1/a%20b/1", Bindings{{"x", "1"}}},
  };
  // A template that does not parse ends the test, because t then holds nothing to match with.
  for (const auto& c : cases) {
    auto t = PathTemplate::Parse(c.tmpl);
    ASSERT_TRUE(t) << c.tmpl << ": " << t.error().text();
    EXPECT_EQ(t->Match(c.path), c.want) << c.tmpl << " ~ " << c.path;
  }
}

TEST(PathTemplate, RefusesMalformedTemplates) {
  // In order: two without a leading "/", an unclosed variable, one without a name, a second "**",
  // text after a variable, an empty verb and an empty segment.
  for (const char* bad : {"", "no/slash", "/a/{unclosed", "/a/{}", "/a/**/b/**", "/a/{x}y", "/a:", "/a//b"}) {
    EXPECT_FALSE(PathTemplate::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane::gateway::path_template_test
