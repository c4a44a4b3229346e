/*
 * Pins how the two answers of the repository differ: the list holds two records with derived
 * flags, while a check looks for the exact configured name. A table of configurations drives the
 * first test; the second changes the configuration after construction and asks about numbers
 * outside the enumeration.
 */
#include "internal/repository/feature_gate_mem.h"

#include <gtest/gtest.h>

namespace orvane::repository {
namespace {

using domain::FeatureGateID;

// With {"UserCertify"} and certification on, both records are off because IsCSP is missing, yet
// the check of UserCertify is true.
TEST(FeatureGates, ListedRecordsAndChecksByConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::string> gates;
    bool userCertify;
    bool listedCSP, listedCertify;              // what ListFeatureGates answers
    bool checkCreate, checkCSP, checkCertify;  // what CheckFeatureGateEnabled answers
  } cases[] = {
      {"nothing configured", {}, false, false, false, false, false, false},
      {"nothing configured, certification switched on", {}, true, false, false, false, false, false},
      {"IsCSP only", {"IsCSP"}, false, true, false, false, true, false},
      {"IsCSP and certification", {"IsCSP"}, true, true, true, false, true, false},
      {"UserCertify without IsCSP", {"UserCertify"}, true, false, false, false, false, true},
      {"case differs", {"iscsp", "ISCSP", "IsCsp"}, true, false, false, false, false, false},
      {"padded name", {" IsCSP"}, true, false, false, false, false, false},
      {"never listed but checkable", {"CreateUserInWorkspace", "IsCSP", "UserCertify"}, false, true, false, true, true,
       true},
      {"unknown names ignored", {"Other", "IsCSP"}, true, true, true, false, true, false},
  };
  // Each case builds its own repository, since the records are computed in the constructor.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config conf;
    conf.featureGates = c.gates;
    conf.userCertify.enabled = c.userCertify;
    auto repo = NewFeatureGateRepository(conf);
    auto list = repo->ListFeatureGates();
    // Ends the test before `list` is dereferenced if the call failed.
    ASSERT_TRUE(list);
    // Compares whole vectors, so the number and order of the records count as well as their flags.
    EXPECT_EQ(list->items, (std::vector<domain::FeatureGateInfo>{
                               {FeatureGateID::IsCSP, "CSP Feature Gate", c.listedCSP},
                               {FeatureGateID::UserCertify, "User Certify Feature Gate", c.listedCertify},
                           }));
    EXPECT_EQ(repo->CheckFeatureGateEnabled(FeatureGateID::CreateUserInWorkspace), c.checkCreate);
    EXPECT_EQ(repo->CheckFeatureGateEnabled(FeatureGateID::IsCSP), c.checkCSP);
    EXPECT_EQ(repo->CheckFeatureGateEnabled(FeatureGateID::UserCertify), c.checkCertify);
  }
}

TEST(FeatureGates, ComputedOnceAtConstructionAndOutOfRangeIdsByNumber) {
  config::Config conf;
  conf.featureGates = {"IsCSP", "7"};
  FeatureGateRepository repo(conf);
  conf.featureGates.clear();  // a later change of the configuration is not seen
  // The IsCSP record comes first in the list.
  EXPECT_TRUE(repo.ListFeatureGates()->items[0].enabled);
  EXPECT_TRUE(repo.CheckFeatureGateEnabled(FeatureGateID::IsCSP));
  // A number outside the enumeration is asked about by its decimal digits.
  EXPECT_EQ(domain::String(static_cast<FeatureGateID>(7)), "7");
  EXPECT_TRUE(repo.CheckFeatureGateEnabled(static_cast<FeatureGateID>(7)));
  EXPECT_FALSE(repo.CheckFeatureGateEnabled(static_cast<FeatureGateID>(-1)));
}

}  // namespace
}  // namespace orvane::repository
