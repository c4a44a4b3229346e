// The audited methods of every service, one row each: the method tables of
// the builders are taken from here. A method of an audited service without a
// row (reads, lists, checks) is not audited.
#pragma once

#include <string_view>
#include <vector>

#include "internal/apiserver/audit_table/audit_manager.h"

namespace orvane::audit {

struct AuditMethodRow {
  std::string_view Service;  // bare service name
  std::string_view Method;
  std::string_view Field;
  std::string_view Verb;
  std::string_view ResourceType;
};

const std::vector<AuditMethodRow>& AuditMethodRows();

// The rows of one service as its builder's table.
AuditMethodTable MethodTableOf(std::string_view service);

}  // namespace orvane::audit
