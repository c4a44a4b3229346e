// The rows the audit server stores for an audit event: the event's verb and
// object name the row, its response code gives the status (1 for 100 to
// 399, else 2), the impersonated user wins over the user, the first source
// address is the row's address, the product module comes from apiVersion
// ("audit.<code>.io/v1"), the receive time is written in UTC, and the event
// itself is kept as the row's detail. Each row carries the event's id
// (EventId), the same for every copy of the event however often it is sent:
//
//   platform    the event's auditID when it is 1 to 64 printable ASCII
//               characters (the client library sets a UUID); otherwise a
//               digest of the auditID, or of the whole detail for an event
//               without one (older senders), so a repeat still matches.
//   Kubernetes  a digest of the sending cluster's id, the auditID and the
//               stage (a request logs one event per stage under one
//               auditID); without an auditID, of the cluster's id and the
//               detail. Scoped by cluster, so one cluster's ids never
//               collide with another's.
//
// A digest is 32 lower-case hex characters: the event's receive time in
// milliseconds, then 80 bits of SHA-256 of the parts named above.
#pragma once

#include <string>
#include <string_view>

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
// `clusterId` is the sending cluster's kube-system namespace id.
AuditRow KubeRow(const sdktypes::Audit& event, std::string_view clusterId);

}  // namespace orvane::auditserver
