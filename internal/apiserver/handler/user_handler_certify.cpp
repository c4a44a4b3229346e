// Real-name certification of the user API: not served yet; each method answers Unimplemented until its
// subsystem lands.
#include "internal/apiserver/handler/user_handler.h"

#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {

Result<userpb::UpdateUserCertifyResponse> UserHandler::UpdateUserCertify(const Context&, const userpb::UpdateUserCertifyRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "UpdateUserCertify is not served yet"));
}

Result<userpb::GetUserCertifyInfoResponse> UserHandler::GetUserCertifyInfo(const Context&, const userpb::GetUserCertifyInfoRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "GetUserCertifyInfo is not served yet"));
}

}  // namespace orvane::apiserver::handler
