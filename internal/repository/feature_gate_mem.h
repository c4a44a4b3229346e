// The feature gates of the configuration, computed once when the store is
// built: later changes of the configuration are not seen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/domain/feature_gate.h"
#include "internal/infra/config/config.h"

namespace orvane::repository {

class FeatureGateRepository : public domain::IFeatureGateRepository {
 public:
  // IsCSP is enabled when `featureGates` holds "IsCSP" exactly; UserCertify
  // when IsCSP is and `userCertify.enabled` is true.
  explicit FeatureGateRepository(const config::Config& config);

  // Whether `featureGates` holds the gate's name exactly; the listed records
  // are not consulted.
  bool CheckFeatureGateEnabled(domain::FeatureGateID id) override;
  Result<domain::ListFeatureGatesResponse> ListFeatureGates() override;

 private:
  std::vector<std::string> configured_;
  std::vector<domain::FeatureGateInfo> featureGates_;
};

std::shared_ptr<FeatureGateRepository> NewFeatureGateRepository(const config::Config& config);

}  // namespace orvane::repository
