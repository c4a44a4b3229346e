/*
 * Maps gate ids to their enumeration names.
 */
#include "internal/domain/feature_gate.h"

namespace orvane::domain {

std::string String(FeatureGateID id) {
  switch (id) {
    case FeatureGateID::CreateUserInWorkspace: return "CreateUserInWorkspace";
    case FeatureGateID::IsCSP: return "IsCSP";
    case FeatureGateID::UserCertify: return "UserCertify";
  }
  // An id cast from 7 matches no case and gives "7".
  return std::to_string(static_cast<int32_t>(id));
}

}  // namespace orvane::domain
