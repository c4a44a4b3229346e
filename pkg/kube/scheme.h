// A registry of the kinds a program works with: kind -> resource, scope and
// sub-resources, so that code holding an object (apiVersion + kind) finds
// its REST path.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/kube/object.h"
#include "pkg/kube/resource_client.h"

namespace orvane::kube {

class Scheme {
 public:
  void Add(const ResourceInfo& info);
  Result<ResourceInfo> ForKind(const GroupVersionKind& gvk) const;
  // By the object's apiVersion and kind.
  Result<ResourceInfo> ForObject(const Object& obj) const;
  std::vector<ResourceInfo> All() const;

 private:
  mutable std::mutex mu_;
  std::map<GroupVersionKind, ResourceInfo> kinds_;
};

// Kinds every controller program needs.
ResourceInfo LeaseResource();      // coordination.k8s.io/v1 Lease
ResourceInfo NamespaceResource();  // v1 Namespace
ResourceInfo ConfigMapResource();  // v1 ConfigMap

}  // namespace orvane::kube
