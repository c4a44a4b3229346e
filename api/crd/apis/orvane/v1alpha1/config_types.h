// Platform configuration (free JSON content) and predefined roles.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/crd/apis/meta/object.h"

namespace orvane::crd::v1alpha1 {

using meta::Condition;
using meta::json;

// Raw JSON: any value, written back as the same value; an empty one is
// written as null and a null one reads back as empty.
struct RawExtension {
  json Raw;  // null when empty
  bool empty() const { return Raw.is_null(); }
};

struct OrvaneConfigStatus {
  std::optional<std::vector<Condition>> Conditions;
};
struct OrvaneConfig : meta::Object<RawExtension, OrvaneConfigStatus> {};
struct OrvaneConfigList : meta::List<OrvaneConfig> {};

struct OrvanePredefinedRoleSpec {
  std::string QProduct;
  std::string Description;
  std::vector<std::string> Permissions;
};
struct OrvanePredefinedRole : meta::SpecOnlyObject<OrvanePredefinedRoleSpec> {};
struct OrvanePredefinedRoleList : meta::List<OrvanePredefinedRole> {};

void to_json(json& j, const RawExtension& v);
void from_json(const json& j, RawExtension& v);
void to_json(json& j, const OrvaneConfigStatus& v);
void from_json(const json& j, OrvaneConfigStatus& v);
void to_json(json& j, const OrvanePredefinedRoleSpec& v);
void from_json(const json& j, OrvanePredefinedRoleSpec& v);

ORVANE_CRD_KIND_JSON(OrvaneConfig, OrvaneConfigList)
ORVANE_CRD_KIND_JSON(OrvanePredefinedRole, OrvanePredefinedRoleList)

}  // namespace orvane::crd::v1alpha1
