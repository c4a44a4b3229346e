// The feature gates as the handlers ask for them: straight through to the
// store.
#pragma once

#include <memory>

#include "internal/domain/feature_gate.h"

namespace orvane::service {

class FeatureGateService : public domain::IFeatureGateService {
 public:
  explicit FeatureGateService(std::shared_ptr<domain::IFeatureGateRepository> featureGateRepo)
      : featureGateRepo_(std::move(featureGateRepo)) {}

  bool CheckFeatureGateEnabled(domain::FeatureGateID id) override {
    return featureGateRepo_->CheckFeatureGateEnabled(id);
  }
  Result<domain::ListFeatureGatesResponse> ListFeatureGates() override { return featureGateRepo_->ListFeatureGates(); }

 private:
  std::shared_ptr<domain::IFeatureGateRepository> featureGateRepo_;
};

}  // namespace orvane::service
