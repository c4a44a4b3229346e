// Reading a platform batch: its lines, each one audit event in the event
// form, become rows in line order. The batch is refused whole at its first
// bad line (one that does not parse, an empty line, null, or a line over the
// line limit), with an error that names the line.
#pragma once

#include <string_view>
#include <vector>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "internal/auditserver/intake_store.h"
#include "pkg/base/result.h"

namespace orvane::auditserver {

// One event line: a JSON object in the event form; null and an empty line
// are no event.
Result<auditsdk::v1alpha1::types::Audit> ParseEventLine(std::string_view line);

// The rows of the batch. Its sender waits for the answer before it sends the
// next batch, so a long batch is read in slices on a few threads at once;
// the rows and the error are those of a reading line by line.
Result<std::vector<AuditRow>> PlatformBatchRows(std::string_view text);

}  // namespace orvane::auditserver
