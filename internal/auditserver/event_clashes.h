// Clashes among audit events: another event under a sender-scoped id that
// is in use already, stored or earlier in the same batch. Such an event is
// stored like any other (its key differs: its text does); the store logs it
// once, when it is stored, so a sender that reuses ids can be found. A
// resend (its very key stored already, or earlier in the batch) is none.
#pragma once

#include <string>
#include <vector>

#include "internal/auditserver/intake_store.h"

namespace orvane::auditserver {

// What to read of the table for a batch: the distinct keys with an id of
// its rows and their distinct sender-scoped ids, in row order.
struct ClashLookup {
  std::vector<std::string> keys;
  std::vector<std::string> scoped_ids;
};
ClashLookup ClashLookupOf(const std::vector<AuditRow>& rows);

// The keys of the rows that clash, each once, in row order. `stored` holds
// what the table has of the lookup: which of its keys are stored, and at
// least one stored key under each of its scoped ids that has any (the
// first row to use an id in a batch is not a clash unless the table holds
// the id).
std::vector<std::string> ClashingKeys(const std::vector<AuditRow>& rows, const std::vector<std::string>& stored);

}  // namespace orvane::auditserver
