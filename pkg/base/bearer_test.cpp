#include "pkg/base/bearer.h"

#include <gtest/gtest.h>

namespace orvane::bearer_test {

TEST(BearerTokenOf, OneReadingOfEveryAuthorizationValue) {
  struct Case {
    const char* value;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer a.b.c", "a.b.c"},
      {"Bearer\ta.b.c", "a.b.c"},
      {"  Bearer   a.b.c \t", "a.b.c"},
      {"bearer a.b.c", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer a.b.c extra", std::nullopt},
      {"Basic dXNlcjpwdw==", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto token = BearerTokenOf(c.value);
    EXPECT_EQ(token ? std::optional<std::string>(std::string(*token)) : std::nullopt, c.token) << c.value;
    auto canonical = CanonicalBearer(c.value);
    EXPECT_EQ(canonical.has_value(), c.token.has_value()) << c.value;
    if (canonical) {
      EXPECT_EQ(*canonical, "Bearer " + *c.token);
    }
  }
}

}  // namespace orvane::bearer_test
