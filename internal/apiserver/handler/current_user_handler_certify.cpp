// Real-name certification of the current-user API: not served yet; each method answers Unimplemented until its
// subsystem lands.
#include "internal/apiserver/handler/current_user_handler.h"

#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {

Result<cupb::GetCertifyInfoResponse> CurrentUserHandler::GetCertifyInfo(const Context&, const cupb::GetCertifyInfoRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "GetCertifyInfo is not served yet"));
}

Result<cupb::CertifyInitResponse> CurrentUserHandler::CertifyInit(const Context&, const cupb::CertifyInitRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "CertifyInit is not served yet"));
}

Result<cupb::CertifyCheckResponse> CurrentUserHandler::CertifyCheck(const Context&, const cupb::CertifyCheckRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "CertifyCheck is not served yet"));
}

}  // namespace orvane::apiserver::handler
