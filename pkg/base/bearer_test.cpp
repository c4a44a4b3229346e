#include "pkg/base/bearer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Long tokens are scanned sixteen and eight bytes at a time: a space or
  // another character below 0x21 at any place of a block must be seen.
  const std::string longToken(1000, 'x');
  std::vector<Case> all(std::begin(cases), std::end(cases));
  std::vector<std::string> values;
  values.reserve(64);
  for (size_t at : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 500u, 991u, 999u}) {
    std::string split = longToken;
    split[at] = '\t';
    values.push_back("Bearer " + split);  // the tab splits it: three fields, or two with an empty token part
    std::string control = longToken;
    control[at] = '\x01';  // not a space: part of the token
    values.push_back("Bearer " + control);
    all.push_back({values[values.size() - 1].c_str(), control});
    const bool edge = at == 0 || at == 999;  // a tab at either end only trims the token
    std::string trimmed = at == 0 ? longToken.substr(1) : longToken.substr(0, 999);
    all.push_back({values[values.size() - 2].c_str(),
                   edge ? std::optional<std::string>(trimmed) : std::nullopt});
  }
  values.push_back("Bearer " + longToken + "  ");
  all.push_back({values.back().c_str(), longToken});
  for (const auto& c : all) {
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
