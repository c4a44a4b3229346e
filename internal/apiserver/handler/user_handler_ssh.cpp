// SSH public keys of the user API: not served yet; each method answers Unimplemented until its
// subsystem lands.
#include "internal/apiserver/handler/user_handler.h"

#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {

Result<userpb::VerifyUserSSHPublicKeyResponse> UserHandler::VerifyUserSSHPublicKey(const Context&, const userpb::VerifyUserSSHPublicKeyRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "VerifyUserSSHPublicKey is not served yet"));
}

Result<userpb::ListUsersSSHPublicKeysResponse> UserHandler::ListUsersSSHPublicKeys(const Context&, const userpb::ListUsersSSHPublicKeysRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "ListUsersSSHPublicKeys is not served yet"));
}

}  // namespace orvane::apiserver::handler
