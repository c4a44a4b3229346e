// Feature gates: optional platform features switched on by name in the
// configuration (`featureGates`), read once at start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::domain {

// The numbers are those of the API's enumeration.
enum class FeatureGateID : int32_t { CreateUserInWorkspace = 0, IsCSP = 1, UserCertify = 2 };

// The gate's enumeration name; the decimal number for a value outside it.
std::string String(FeatureGateID id);

struct FeatureGateInfo {
  FeatureGateID id = FeatureGateID::CreateUserInWorkspace;
  std::string description;
  bool enabled = false;
  friend bool operator==(const FeatureGateInfo&, const FeatureGateInfo&) = default;
};

struct ListFeatureGatesResponse {
  std::vector<FeatureGateInfo> items;
};

class IFeatureGateRepository {
 public:
  virtual ~IFeatureGateRepository() = default;
  // Whether the configured names hold the gate's enumeration name exactly.
  virtual bool CheckFeatureGateEnabled(FeatureGateID id) = 0;
  // The listed gates (IsCSP, then UserCertify) as computed at start.
  virtual Result<ListFeatureGatesResponse> ListFeatureGates() = 0;
};

class IFeatureGateService {
 public:
  virtual ~IFeatureGateService() = default;
  virtual bool CheckFeatureGateEnabled(FeatureGateID id) = 0;
  virtual Result<ListFeatureGatesResponse> ListFeatureGates() = 0;
};

}  // namespace orvane::domain
