// Version v1alpha2 of the bindable product resource: v1alpha1's record with
// the resource's own name. Its records are distinct types of this version.
#pragma once

#include <string>
#include <vector>

#include "api/crd/apis/meta/object.h"

namespace orvane::crd::v1alpha2 {

using meta::json;

struct QuotaResource {
  std::string Name;
  std::string Quota;
};
struct Subresources {
  std::string Type;
  std::vector<QuotaResource> Objects;
};
struct QuotaTypeResource {
  std::string Key;
  std::string Alias;
  std::string AliasCN;
};
struct QuotaType {
  std::string Type;
  std::string Alias;
  std::string AliasCN;
  std::vector<QuotaTypeResource> Resources;
};
struct QProductResourceSpec {
  std::string Qproduct;
  std::string Type;
  std::string Name;
  std::vector<QuotaType> QuotaTypes;
  ::orvane::crd::v1alpha2::Subresources Subresources;
};
struct QProductResourceStatus {};
struct QProductResource : meta::Object<QProductResourceSpec, QProductResourceStatus> {
  // The resource's name: `name`, or the object's name when that is empty.
  std::string ResourceName() const { return Spec.Name.empty() ? Name() : Spec.Name; }
};
struct QProductResourceList : meta::List<QProductResource> {};

#define ORVANE_RECORD_JSON(T)        \
  void to_json(json& j, const T& v); \
  void from_json(const json& j, T& v);
ORVANE_RECORD_JSON(QuotaResource)
ORVANE_RECORD_JSON(Subresources)
ORVANE_RECORD_JSON(QuotaTypeResource)
ORVANE_RECORD_JSON(QuotaType)
ORVANE_RECORD_JSON(QProductResourceSpec)
ORVANE_RECORD_JSON(QProductResourceStatus)
#undef ORVANE_RECORD_JSON

ORVANE_CRD_KIND_JSON(QProductResource, QProductResourceList)

}  // namespace orvane::crd::v1alpha2
