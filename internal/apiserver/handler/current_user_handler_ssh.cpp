// SSH public keys of the current-user API: not served yet; each method answers Unimplemented until its
// subsystem lands.
#include "internal/apiserver/handler/current_user_handler.h"

#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {

Result<cupb::CreateSSHKeyResponse> CurrentUserHandler::CreateSSHKey(const Context&, const cupb::CreateSSHKeyRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "CreateSSHKey is not served yet"));
}

Result<cupb::UpdateSSHKeyResponse> CurrentUserHandler::UpdateSSHKey(const Context&, const cupb::UpdateSSHKeyRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "UpdateSSHKey is not served yet"));
}

Result<cupb::DeleteSSHKeyResponse> CurrentUserHandler::DeleteSSHKey(const Context&, const cupb::DeleteSSHKeyRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "DeleteSSHKey is not served yet"));
}

Result<cupb::ListSSHKeysResponse> CurrentUserHandler::ListSSHKeys(const Context&, const cupb::ListSSHKeysRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "ListSSHKeys is not served yet"));
}

}  // namespace orvane::apiserver::handler
