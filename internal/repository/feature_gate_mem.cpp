/*
 * Answers feature gate questions from two members filled at construction: the configured names and
 * the records derived from them. Listing returns the records, while a check searches the names, so
 * the two can differ.
 */
#include "internal/repository/feature_gate_mem.h"

#include <algorithm>

namespace orvane::repository {

FeatureGateRepository::FeatureGateRepository(const config::Config& config) : configured_(config.featureGates) {
  const bool csp = std::ranges::find(configured_, "IsCSP") != configured_.end();
  featureGates_ = {
      {domain::FeatureGateID::IsCSP, "CSP Feature Gate", csp},
      {domain::FeatureGateID::UserCertify, "User Certify Feature Gate", csp && config.userCertify.enabled},
  };
}

// With only "UserCertify" configured this is true for UserCertify, although its record is
// disabled.
bool FeatureGateRepository::CheckFeatureGateEnabled(domain::FeatureGateID id) {
  return std::ranges::find(configured_, domain::String(id)) != configured_.end();
}

Result<domain::ListFeatureGatesResponse> FeatureGateRepository::ListFeatureGates() {
  return domain::ListFeatureGatesResponse{featureGates_};
}

std::shared_ptr<FeatureGateRepository> NewFeatureGateRepository(const config::Config& config) {
  return std::make_shared<FeatureGateRepository>(config);
}

}  // namespace orvane::repository
