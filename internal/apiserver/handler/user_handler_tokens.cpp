// Personal access tokens of the user API: an administrator lists, issues and
// deletes the tokens of the user named in the request.
#include "internal/apiserver/handler/access_token_methods.h"
#include "internal/apiserver/handler/user_handler.h"

namespace orvane::apiserver::handler {

Result<userpb::ListUserAccessTokensResponse> UserHandler::ListUserAccessTokens(
    const Context& ctx, const userpb::ListUserAccessTokensRequest& req) {
  return access_tokens::ListForUser(*UserService, ctx, req);
}

Result<userpb::CreateUserAccessTokenResponse> UserHandler::CreateUserAccessToken(
    const Context& ctx, const userpb::CreateUserAccessTokenRequest& req) {
  return access_tokens::CreateForUser(*UserService, keycloakConfig, ctx, req);
}

Result<userpb::DeleteUserAccessTokenResponse> UserHandler::DeleteUserAccessToken(
    const Context& ctx, const userpb::DeleteUserAccessTokenRequest& req) {
  return access_tokens::DeleteForUser(*UserService, ctx, req);
}

}  // namespace orvane::apiserver::handler
