// The rows the audit server stores for an audit event: the event's verb and
// object name the row, its response code gives the status (1 for 100 to
// 399, else 2), the impersonated user wins over the user, the first source
// address is the row's address, the product module comes from apiVersion
// ("audit.<code>.io/v1"), the receive time is written in UTC, and the event
// itself is kept as the row's detail.
#pragma once

#include <string>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "internal/auditserver/intake_store.h"

namespace orvane::auditserver {

namespace sdktypes = ::orvane::auditsdk::v1alpha1::types;

// "<code>" of "audit.<code>.io/v1"; "-" unless the version has exactly three
// dot-separated parts.
std::string ProductOf(const std::string& apiVersion);
// "YYYY-MM-DD HH:MM:SS" of the instant in UTC.
std::string RowTime(const sdktypes::Timestamp& t);
// The row of a platform event (QProduct set) or of a Kubernetes event (QProduct empty).
AuditRow PlatformRow(const sdktypes::Audit& event);
AuditRow KubeRow(const sdktypes::Audit& event);

}  // namespace orvane::auditserver
