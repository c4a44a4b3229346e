/*
 * Builds errors whose text is rendered from an SDKError and whose payload is that same struct, and
 * hands out the fixed ones by reference. Each fixed error is a function-local static, made on the
 * first call and shared by later ones, so its address can be kept for the rest of the run.
 */
#include "api/utils/sdk_error.h"

#include "pkg/base/gofmt.h"

namespace orvane::api::utils {
namespace {

constexpr int kInvalidArgument = 3;

Error Fixed(const char* message) { return NewSDKError(SDKError{kInvalidArgument, message, nullptr}); }

}  // namespace

std::string SDKError::Text() const {
  if (Err) return gofmt::Sprintf("SDK error: code: %d, message: %s, err: %s", Code, Message, Err->text());
  return gofmt::Sprintf("SDK error: code: %d, message: %s", Code, Message);
}

Error NewSDKError(SDKError sdk) {
  // The text and the copy of the cause are taken before sdk is moved from: the order in which call
  // arguments are evaluated is unspecified.
  std::string text = sdk.Text();
  if (sdk.Err) {
    Error cause = *sdk.Err;
    return Error::WithPayload(std::move(text), std::move(sdk), std::move(cause));
  }
  return Error::WithPayload(std::move(text), std::move(sdk));
}

const Error& MetadataNotExits() {
  static const Error e = Fixed("metadata does not exist");
  return e;
}
const Error& ErrorTokenNotFound() {
  static const Error e = Fixed("metadata does not have authorization");
  return e;
}
const Error& BadToken() {
  static const Error e = Fixed("bad authorization string");
  return e;
}
const Error& TokenNoUsername() {
  static const Error e = Fixed("jwt token does not exist username");
  return e;
}
const Error& TokenNoUserId() {
  static const Error e = Fixed("jwt token does not exist user id");
  return e;
}
const Error& TokenGroupsError() {
  static const Error e = Fixed("jwt token parse groups error");
  return e;
}

}  // namespace orvane::api::utils
