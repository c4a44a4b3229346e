// Reading a platform batch: its lines, each one audit event in the event
// form, become rows in line order. A line that holds no event (one that does
// not parse, an empty line, null, or a line over the line limit) is refused
// alone, with a reason that names it; the other lines' rows are kept. An
// event is fitted (FitAudit) before it becomes a row: a text longer than its
// column is cut with the cut marked, whoever sent it. Each row's key
// (event_rows.h) is taken from its line as sent, and identical lines
// without an id keep keys of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "internal/auditserver/intake_store.h"
#include "pkg/base/result.h"

namespace orvane::auditserver {

// Refused lines listed one by one in a batch's answer; further ones are
// only counted.
inline constexpr size_t kMaxRefusedLinesListed = 100;

struct RefusedLine {
  size_t number = 0;  // from 1
  std::string reason;
};

struct PlatformBatch {
  std::vector<AuditRow> rows;        // the readable lines', in line order
  std::vector<RefusedLine> refused;  // the first kMaxRefusedLinesListed refused lines, in line order
  size_t refused_count = 0;          // every refused line
};

// One event line: a JSON object in the event form; null, an empty line and
// a text nested deeper than jsondepth::kMaxDepth are no event.
Result<auditsdk::v1alpha1::types::Audit> ParseEventLine(std::string_view line);

// The rows of the batch. Its sender waits for the answer before it sends the
// next batch, so a long batch is read in slices on a few threads at once;
// the rows and refusals are those of a reading line by line.
PlatformBatch PlatformBatchRows(std::string_view text);

}  // namespace orvane::auditserver
