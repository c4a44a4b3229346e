/*
 * Turns condition records and type metadata into JSON and back through the Written, OmitEmpty and
 * Read helpers. The type metadata writer adds to an object its caller already holds, whereas the
 * condition writer starts a fresh one.
 */
#include "api/crd/apis/meta/object.h"

namespace orvane::crd::meta {

void to_json(json& j, const Condition& c) {
  j = json::object();
  Written(j, "type", c.type);
  Written(j, "status", c.status);
  OmitEmpty(j, "observedGeneration", c.observedGeneration);
  // A zero Kubernetes time is written as null.
  if (c.lastTransitionTime.empty()) j["lastTransitionTime"] = nullptr;
  else j["lastTransitionTime"] = c.lastTransitionTime;
  Written(j, "reason", c.reason);
  Written(j, "message", c.message);
}

void from_json(const json& j, Condition& c) {
  Read(j, "type", c.type);
  Read(j, "status", c.status);
  Read(j, "observedGeneration", c.observedGeneration);
  // The null written for a zero time reads back as the empty text of a fresh record, because Read
  // skips null.
  Read(j, "lastTransitionTime", c.lastTransitionTime);
  Read(j, "reason", c.reason);
  Read(j, "message", c.message);
}

void WriteTypeMeta(json& j, const TypeMeta& t) {
  OmitEmpty(j, "apiVersion", t.APIVersion);
  OmitEmpty(j, "kind", t.Kind);
}

void ReadTypeMeta(const json& j, TypeMeta& t) {
  Read(j, "apiVersion", t.APIVersion);
  Read(j, "kind", t.Kind);
}

}  // namespace orvane::crd::meta
