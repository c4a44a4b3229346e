/*
 * Tests the settings reader with made-up environments, so results do not depend on the variables
 * of the test process. The three tests cover no variables at all, each variable overridden, and
 * values that must be refused.
 */
#include "internal/infra/keycloak/settings_env.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::keycloak {
namespace settings_env_test {
namespace {

// The map is captured by copy, so the returned lookup outlives the argument. A missing name gives
// nullopt, which is distinct from a variable set to empty text.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsFromEnvironment, DefaultsKeepTheUsualStartUp) {
  // Env({}) is still a callable lookup, so the fallback to the process environment is not taken.
  auto s = SettingsFromEnvironment(Env({}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->masterRealmSSLRequiredNone);
  EXPECT_TRUE(s->refresher.set_master_lifespans);
  EXPECT_EQ(s->refresher.master_lifespan_seconds, 86400);
  EXPECT_EQ(s->clientRedirectURIs, std::vector<std::string>{"*"});
  EXPECT_TRUE(s->trust.ca_file.empty());
}

// The two switches use different spellings, "false" and "0", so both accepted forms of false are
// covered.
TEST(SettingsFromEnvironment, OperatorsCanTightenEachOne) {
  auto s = SettingsFromEnvironment(Env({{"ORVANE_KEYCLOAK_MASTER_SSL_NONE", "false"},
                                        {"ORVANE_KEYCLOAK_MASTER_LIFESPANS", "0"},
                                        {"ORVANE_KEYCLOAK_MASTER_LIFESPAN_SECONDS", "600"},
                                        {"ORVANE_KEYCLOAK_CA_FILE", "/etc/ca.pem"}}));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->masterRealmSSLRequiredNone);
  EXPECT_FALSE(s->refresher.set_master_lifespans);
  EXPECT_EQ(s->refresher.master_lifespan_seconds, 600);
  EXPECT_EQ(s->trust.ca_file, "/etc/ca.pem");
}

TEST(SettingsFromEnvironment, BadValuesNameTheVariable) {
  // "yes" is not an accepted spelling of true, and "-5" parses fully but fails the check for a
  // positive number.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ORVANE_KEYCLOAK_MASTER_SSL_NONE", "yes"}, {"ORVANE_KEYCLOAK_MASTER_LIFESPAN_SECONDS", "-5"}}) {
    auto s = SettingsFromEnvironment(Env({{name, value}}));
    ASSERT_FALSE(s) << name;
    // Each error must begin with the variable's name, so the operator can tell which setting to
    // correct.
    EXPECT_TRUE(s.error().text().starts_with(name)) << s.error().text();
  }
}

}  // namespace
}  // namespace settings_env_test
}  // namespace orvane::keycloak
