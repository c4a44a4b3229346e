// gRPC status values as errors: the code, the message and the details of a
// failed call, carried as the typed payload of an orvane::Error so that any
// layer (handler, interceptor, gateway) can read the code back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::rpc {

// The gRPC status codes, numbered as on the wire.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// One detail of a status: a packed google.protobuf.Any.
struct StatusDetail {
  std::string type_url;
  std::string value;  // serialized message bytes
};

struct Status {
  Code code = Code::kOK;
  std::string message;
  std::vector<StatusDetail> details;
};

// The code's name as gRPC spells it ("InvalidArgument"); "Code(N)" outside the range.
std::string CodeName(Code code);
// The HTTP status the REST convention gives a code (InvalidArgument 400,
// NotFound 404, ...); 500 for a code outside the table.
int HTTPStatusFromCode(Code code);

// An error carrying a status. Its text reads
// "rpc error: code = <Name> desc = <message>", the usual text of a status error.
Error StatusError(Code code, std::string message);
Error StatusError(Status status);

// The status of an error: its Status payload when it has one anywhere along
// its chain, else Unknown with the error's text.
Status FromError(const Error& error);
// Only the payload, if any.
const Status* StatusOf(const Error& error);

}  // namespace orvane::rpc
