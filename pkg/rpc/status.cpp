/*
 * Maps status codes to names and HTTP statuses, and moves a Status in and out of an Error.
 * StatusError writes the readable text and attaches the Status as payload. StatusOf and FromError
 * look that payload up again, so the code is never parsed back out of the text.
 */
#include "pkg/rpc/status.h"

#include "pkg/base/gofmt.h"

namespace orvane::rpc {

std::string CodeName(Code code) {
  // Indexed by the numeric code, so the order must follow the enum: kNotFound is 5 and kNames[5]
  // is "NotFound".
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",      "Unknown",      "InvalidArgument",   "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal",   "Unavailable",       "DataLoss",         "Unauthenticated"};
  int n = static_cast<int>(code);
  // A Code can hold any int, for example after a cast, so both ends are checked before indexing;
  // 17 gives "Code(17)".
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return std::string(kNames[n]);
  return gofmt::Sprintf("Code(%d)", n);
}

int HTTPStatusFromCode(Code code) {
  switch (code) {
    case Code::kOK: return 200;
    case Code::kCanceled: return 499;
    case Code::kUnknown: return 500;
    case Code::kInvalidArgument: return 400;
    case Code::kDeadlineExceeded: return 504;
    case Code::kNotFound: return 404;
    case Code::kAlreadyExists: return 409;
    case Code::kPermissionDenied: return 403;
    case Code::kUnauthenticated: return 401;
    case Code::kResourceExhausted: return 429;
    case Code::kFailedPrecondition: return 400;
    case Code::kAborted: return 409;
    case Code::kOutOfRange: return 400;
    case Code::kUnimplemented: return 501;
    case Code::kInternal: return 500;
    case Code::kUnavailable: return 503;
    case Code::kDataLoss: return 500;
  }
  // Every enumerator returns above, so only values outside the enum get here.
  return 500;
}

Error StatusError(Status status) {
  // The text is built first because the next line moves status away.
  std::string text = gofmt::Sprintf("rpc error: code = %s desc = %s", CodeName(status.code), status.message);
  return Error::WithPayload(std::move(text), std::move(status));
}

Error StatusError(Code code, std::string message) { return StatusError(Status{code, std::move(message), {}}); }

const Status* StatusOf(const Error& error) { return error.As<Status>(); }

Status FromError(const Error& error) {
  if (const Status* s = error.As<Status>()) return *s;
  return Status{Code::kUnknown, error.text(), {}};
}

}  // namespace orvane::rpc
