// The rows the audit server stores for an audit event: the event's verb and
// object name the row, its response code gives the status (1 for 100 to
// 399, else 2), the impersonated user wins over the user, the first source
// address is the row's address, the product module comes from apiVersion
// ("audit.<code>.io/v1"), the receive time is written in UTC, and the event
// itself is kept as the row's detail.
//
// Each row carries a key (EventId) that the store keeps once: a second
// delivery of the same event is dropped, anything else is stored. An
// event's key is what a resend repeats exactly and another event does not:
//
//   with an id     64 lower-case hex characters: 32 of the sender's id
//                  scoped by its sender (SenderScopedId), then 32 of a
//                  digest of the event as it was sent (its text). Two
//                  senders never share an id, and another event under an
//                  id already used (a clash) gets a key of its own.
//                  A platform event's sender is its module (apiVersion) in
//                  its cluster (clusterName); a Kubernetes event's is its
//                  cluster (the kube-system id), and its id is the auditID
//                  with the stage (a request logs one event per stage).
//   without one    32 lower-case hex characters: the event's receive time
//                  in milliseconds (12), then 80 bits of a digest of the
//                  sender and the event's text. Identical copies within one
//                  batch are told apart by their place among themselves
//                  (NumberIdenticalCopies), so a batch sent again is still
//                  stored once and both copies of a batch are kept.
//
// An empty auditID is no id. Every key is the same width however long the
// sender's id, so an id of any length fits the column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "internal/auditserver/intake_store.h"

namespace orvane::auditserver {

namespace sdktypes = ::orvane::auditsdk::v1alpha1::types;

// "<code>" of "audit.<code>.io/v1"; "-" unless the version has exactly three
// dot-separated parts.
std::string ProductOf(const std::string& apiVersion);
// "YYYY-MM-DD HH:MM:SS" of the instant in UTC.
std::string RowTime(const sdktypes::Timestamp& t);

// Characters of a key's sender-scoped part (the first of a key with an id).
inline constexpr size_t kScopedIdChars = 32;
// Characters of a key with an id, and of one without.
inline constexpr size_t kKeyWithIdChars = 2 * kScopedIdChars;
inline constexpr size_t kKeyWithoutIdChars = 32;

// The row of a platform event (QProduct set). `sent` is the event's text as
// the sender wrote it and `sentId` its auditID before the event was fitted
// to the columns (a long id is cut then); when empty, the detail and the
// event's own id stand for them.
AuditRow PlatformRow(const sdktypes::Audit& event, std::string_view sent = {}, std::string_view sentId = {});
// The row of a Kubernetes event (QProduct empty). `clusterId` is the
// sending cluster's kube-system namespace id; `sent` as above.
AuditRow KubeRow(const sdktypes::Audit& event, std::string_view clusterId, std::string_view sent = {});

// The sender-scoped id of a row's key ("" for a row without an id).
std::string_view SenderScopedId(const AuditRow& row);

// Gives the second and later of identical copies of an event without an id
// within `rows` (one batch, in its order) keys of their own: the copy's
// place among them goes into its key.
void NumberIdenticalCopies(std::vector<AuditRow>& rows);

}  // namespace orvane::auditserver
