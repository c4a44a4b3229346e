// Personal access tokens of the user API: not served yet; each method answers Unimplemented until its
// subsystem lands.
#include "internal/apiserver/handler/user_handler.h"

#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {

Result<userpb::ListUserAccessTokensResponse> UserHandler::ListUserAccessTokens(const Context&, const userpb::ListUserAccessTokensRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "ListUserAccessTokens is not served yet"));
}

Result<userpb::CreateUserAccessTokenResponse> UserHandler::CreateUserAccessToken(const Context&, const userpb::CreateUserAccessTokenRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "CreateUserAccessToken is not served yet"));
}

Result<userpb::DeleteUserAccessTokenResponse> UserHandler::DeleteUserAccessToken(const Context&, const userpb::DeleteUserAccessTokenRequest&) {
  return Fail(rpc::StatusError(rpc::Code::kUnimplemented, "DeleteUserAccessToken is not served yet"));
}

}  // namespace orvane::apiserver::handler
