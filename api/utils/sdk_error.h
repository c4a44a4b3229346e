// Errors of the audit client library: a gRPC status code, a message and an
// optional cause, carried as the payload of an orvane::Error so callers can
// compare with Is() against the fixed values below and read the code back
// with As<SDKError>().
#pragma once

#include <memory>
#include <string>

#include "pkg/base/result.h"

namespace orvane::api::utils {

struct SDKError {
  int Code = 0;  // a gRPC status code, as its number
  std::string Message;
  std::shared_ptr<const Error> Err;  // the cause, when there is one

  // "SDK error: code: %d, message: %s" and, with a cause, ", err: %s".
  std::string Text() const;
};

// An Error whose text is sdk.Text(), carrying `sdk` as its payload (and its
// cause, when set, as the wrapped error).
Error NewSDKError(SDKError sdk);

// The fixed errors of reading the caller from the request, all with code 3
// (InvalidArgument) and no cause.
const Error& MetadataNotExits();    // "metadata does not exist"
const Error& ErrorTokenNotFound();  // "metadata does not have authorization"
const Error& BadToken();            // "bad authorization string"
const Error& TokenNoUsername();     // "jwt token does not exist username"
const Error& TokenNoUserId();       // "jwt token does not exist user id"
const Error& TokenGroupsError();    // "jwt token parse groups error"

}  // namespace orvane::api::utils
