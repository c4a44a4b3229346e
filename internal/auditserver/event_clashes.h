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

// The distinct sender-scoped ids of the rows that carry one, in row order.
std::vector<std::string> ScopedIdsOf(const std::vector<AuditRow>& rows);

// The keys of the rows that clash, each once, in row order. `stored` holds
// the table's keys under the rows' scoped ids (the first row to use an id
// in a batch is not a clash unless the table holds the id).
std::vector<std::string> ClashingKeys(const std::vector<AuditRow>& rows, const std::vector<std::string>& stored);

}  // namespace orvane::auditserver
