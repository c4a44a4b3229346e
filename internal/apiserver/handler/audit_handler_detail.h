// What the two halves of the audit handler share: the error answers and the
// reading of window bounds.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::apiserver::handler::audit_detail {

// A service failure as the caller gets it: coded, translatable and status
// errors as they are, any other as InvalidArgument with its text.
Error ServiceError(const Error& err);
// A clean-up failure: MySQL's lock-wait time-out (another deletion holds the
// rows) becomes the translatable AuditDeleteLockErr.
Error ClearError(const Error& err);
// FailedPrecondition: the API server runs without the audit database.
Error Disabled();

// A list or report bound: "" is 0, any other text a decimal 64-bit number,
// else the CodeError "AL003" ("can not format start time" / "... end time").
Result<int64_t> ListBound(std::string_view text, bool isStart);
// An export bound: a decimal 64-bit number, else InvalidArgument naming it.
Result<int64_t> ExportBound(std::string_view text, std::string_view name);
// A bound both stores can compare with: 0 (no bound), or a time from the
// year 1000 to 9999, in seconds (`millis` false) or milliseconds since the
// Unix epoch; else InvalidArgument naming `name` ("start", "end"), before
// the store would refuse it with a text of its own.
Result<void> CheckStorableTime(int64_t value, bool millis, std::string_view name);
// The 30-day limit of lists and exports (milliseconds); a negative span passes.
Result<void> CheckWindow(int64_t start, int64_t end);
// InvalidArgument for a period of 0 days or less.
Result<void> CheckDays(int32_t days);

}  // namespace orvane::apiserver::handler::audit_detail
