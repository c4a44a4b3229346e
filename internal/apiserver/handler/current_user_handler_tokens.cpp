// Personal access tokens of the current-user API: not served yet; each method answers Unimplemented until its
// subsystem lands.
#include "internal/apiserver/handler/current_user_handler.h"

#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {

Result<cupb::ListAccessTokensResponse> CurrentUserHandler::ListAccessTokens(const Context&, const cupb::ListAccessTokensRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "ListAccessTokens is not served yet"));
}

Result<cupb::CreateAccessTokenResponse> CurrentUserHandler::CreateAccessToken(const Context&, const cupb::CreateAccessTokenRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "CreateAccessToken is not served yet"));
}

Result<cupb::DeleteAccessTokenResponse> CurrentUserHandler::DeleteAccessToken(const Context&, const cupb::DeleteAccessTokenRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "DeleteAccessToken is not served yet"));
}

}  // namespace orvane::apiserver::handler
