// The manifests of deploy/ as kubectl sends them: every YAML (or JSON)
// document of the files below a directory, read into JSON, and created on
// the Kubernetes stand-in at the collection its discovery names.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "test/e2e/http_send.h"

namespace orvane::e2e {

struct Manifest {
  std::string file;  // relative to the path read
  Json object;
};

// The objects of `path` (a file, or every .yaml/.yml/.json file below a
// directory, in the lexical order kubectl's -R walks them). Plain YAML
// scalars are typed as kubectl's YAML reader types them (true/false, null,
// numbers); quoted ones stay strings.
Result<std::vector<Manifest>> ReadManifests(const std::string& path);

// The collection an object is created in on the Kubernetes API at
// `kubeUrl`, found through discovery as kubectl finds it:
// "http://.../apis/orvane.io/v1alpha1/qproductresources" or ".../namespaces/x/...".
// `headers` go with every request (as in Send()).
Result<std::string> CollectionUrl(const std::string& kubeUrl, const Json& object,
                                  const std::map<std::string, std::string>& headers = {});

// Creates each object (POST to its collection); the first failure names the
// file and the server's answer.
Result<void> CreateAll(const std::string& kubeUrl, const std::vector<Manifest>& manifests,
                       const std::map<std::string, std::string>& headers = {});

}  // namespace orvane::e2e
