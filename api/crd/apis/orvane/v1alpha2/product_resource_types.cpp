#include "api/crd/apis/orvane/v1alpha2/product_resource_types.h"

namespace orvane::crd::v1alpha2 {

using meta::OmitEmpty;
using meta::Read;
using meta::Written;

void to_json(json& j, const QuotaResource& v) {
  j = json::object();
  Written(j, "name", v.Name);
  Written(j, "quota", v.Quota);
}
void from_json(const json& j, QuotaResource& v) {
  Read(j, "name", v.Name);
  Read(j, "quota", v.Quota);
}
void to_json(json& j, const Subresources& v) {
  j = json::object();
  Written(j, "type", v.Type);
  OmitEmpty(j, "objects", v.Objects);
}
void from_json(const json& j, Subresources& v) {
  Read(j, "type", v.Type);
  Read(j, "objects", v.Objects);
}
void to_json(json& j, const QuotaTypeResource& v) {
  j = json::object();
  Written(j, "key", v.Key);
  Written(j, "alias", v.Alias);
  Written(j, "aliasCN", v.AliasCN);
}
void from_json(const json& j, QuotaTypeResource& v) {
  Read(j, "key", v.Key);
  Read(j, "alias", v.Alias);
  Read(j, "aliasCN", v.AliasCN);
}
void to_json(json& j, const QuotaType& v) {
  j = json::object();
  Written(j, "type", v.Type);
  Written(j, "alias", v.Alias);
  OmitEmpty(j, "aliasCN", v.AliasCN);
  OmitEmpty(j, "resources", v.Resources);
}
void from_json(const json& j, QuotaType& v) {
  Read(j, "type", v.Type);
  Read(j, "alias", v.Alias);
  Read(j, "aliasCN", v.AliasCN);
  Read(j, "resources", v.Resources);
}
void to_json(json& j, const QProductResourceSpec& v) {
  j = json::object();
  Written(j, "qproduct", v.Qproduct);
  Written(j, "type", v.Type);
  Written(j, "name", v.Name);
  OmitEmpty(j, "quotaTypes", v.QuotaTypes);
  Written(j, "subresources", v.Subresources);
}
void from_json(const json& j, QProductResourceSpec& v) {
  Read(j, "qproduct", v.Qproduct);
  Read(j, "type", v.Type);
  Read(j, "name", v.Name);
  Read(j, "quotaTypes", v.QuotaTypes);
  Read(j, "subresources", v.Subresources);
}
void to_json(json& j, const QProductResourceStatus&) { j = json::object(); }
void from_json(const json&, QProductResourceStatus&) {}

}  // namespace orvane::crd::v1alpha2
