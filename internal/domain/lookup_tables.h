// Fixed tables of the domain, built on first use and read-only afterwards
// (InternalClient takes one more entry during start-up, before serving).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/user.h"

namespace orvane::domain {

// Audit retention unit -> span: 0 day, 1 hour, 2 minute.
const std::map<int32_t, std::chrono::seconds>& AuditTimeType();

struct ExportTarget {
  std::string Uri;
  std::string Method;
};
// Audit module of the v1alpha3 audit API -> its export URI and method.
const std::map<std::string, ExportTarget, std::less<>>& ExportUri();

// The certification subject of the user APIs (same numbering as their enum).
enum class CertifySubjectCode : int32_t { Individual = 0, Enterprise = 1, College = 2 };
const std::map<std::string, CertifySubjectCode, std::less<>>& CertifySubjectMap();
const std::map<CertifySubjectCode, std::string>& CertifySubjectReverseMap();

// Client ids that belong to the identity server itself. The service registry
// adds the product client's id with AddInternalClient during start-up, before
// any request is served; afterwards the set is only read.
const std::set<std::string, std::less<>>& InternalClient();
void AddInternalClient(std::string client_id);

// Scope resource type -> its sub-resource type ("cluster" -> "cluster-namespace").
const std::map<std::string, std::string, std::less<>>& ScopeSubResourceType();

const std::vector<std::string>& ExclusiveResourceTypes();
const std::vector<std::string>& SharedResources();
const std::vector<std::string>& InternalWorkspaceResourceTypes();

}  // namespace orvane::domain
