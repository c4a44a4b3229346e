// A resource (cluster, namespace, mesh, registry, ...) bound to a workspace,
// with the quota the workspace holds on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/infra/types/time.h"

namespace orvane::domain {

struct WorkspaceResource {
  int64_t Id = 0;  // primary key
  std::string ResourceName;
  int64_t WorkspaceId = 0;
  std::string ResourceType;
  std::string QProduct;       // column qproduct
  std::string ResourceScope;  // the containing resource (a namespace's cluster)
  std::string QuotaHard;      // a QuotaList as JSON text
  types::Time CreatedAt;
  types::Time UpdatedAt;

  static constexpr std::string_view TableName() { return "workspaces_resources"; }
};

}  // namespace orvane::domain
