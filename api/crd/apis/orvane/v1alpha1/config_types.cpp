/*
 * Converts free-form configuration content, its status and predefined role specs to JSON and back.
 * RawExtension passes a whole value through, while the other records map named fields with the
 * meta helpers.
 */
#include "api/crd/apis/orvane/v1alpha1/config_types.h"

namespace orvane::crd::v1alpha1 {

using meta::OmitEmpty;
using meta::Read;
using meta::Written;

void to_json(json& j, const RawExtension& v) { j = v.Raw; }
// Any JSON type is accepted here. Through meta::Read a null never gets this far, and Raw stays as
// it was.
void from_json(const json& j, RawExtension& v) { v.Raw = j; }

void to_json(json& j, const OrvaneConfigStatus& v) {
  j = json::object();
  Written(j, "conditions", v.Conditions);
}
void from_json(const json& j, OrvaneConfigStatus& v) { Read(j, "conditions", v.Conditions); }

void to_json(json& j, const OrvanePredefinedRoleSpec& v) {
  j = json::object();
  Written(j, "qproduct", v.QProduct);
  Written(j, "description", v.Description);
  OmitEmpty(j, "permissions", v.Permissions);
}
void from_json(const json& j, OrvanePredefinedRoleSpec& v) {
  Read(j, "qproduct", v.QProduct);
  Read(j, "description", v.Description);
  Read(j, "permissions", v.Permissions);
}

}  // namespace orvane::crd::v1alpha1
