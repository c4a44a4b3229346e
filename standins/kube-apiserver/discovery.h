// Discovery documents: /api, /api/v1, /apis, /apis/{group}, /apis/{group}/{version}, /version.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "standins/kube-apiserver/kinds.h"

namespace orvane::standins::kubeapiserver {

nlohmann::json ApiVersions(const std::string& server_address);
nlohmann::json ApiGroupList(const KindRegistry& kinds);
std::optional<nlohmann::json> ApiGroup(const KindRegistry& kinds, const std::string& group);
// nullopt when the group version is not served.
std::optional<nlohmann::json> ApiResourceList(const KindRegistry& kinds, const std::string& group,
                                              const std::string& version);
nlohmann::json VersionInfo();

// A minimal OpenAPI v3 index and per-group-version documents. They carry no
// schemas: only the PATCH operations with their group-version-kind and the
// fieldValidation parameter, which is what kubectl looks for before it lets
// the server validate instead of downloading schemas itself.
nlohmann::json OpenApiV3Index(const KindRegistry& kinds);
std::optional<nlohmann::json> OpenApiV3Document(const KindRegistry& kinds, const std::string& group,
                                                const std::string& version);

}  // namespace orvane::standins::kubeapiserver
