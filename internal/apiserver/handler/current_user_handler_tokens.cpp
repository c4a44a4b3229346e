// Personal access tokens of the current-user API: the caller lists, issues
// and deletes their own tokens.
#include "internal/apiserver/handler/access_token_methods.h"
#include "internal/apiserver/handler/current_user_handler.h"

namespace orvane::apiserver::handler {

Result<cupb::ListAccessTokensResponse> CurrentUserHandler::ListAccessTokens(const Context& ctx,
                                                                            const cupb::ListAccessTokensRequest& req) {
  return access_tokens::ListOwn(*UserService, ctx, req);
}

Result<cupb::CreateAccessTokenResponse> CurrentUserHandler::CreateAccessToken(
    const Context& ctx, const cupb::CreateAccessTokenRequest& req) {
  return access_tokens::CreateOwn(*UserService, ctx, req);
}

Result<cupb::DeleteAccessTokenResponse> CurrentUserHandler::DeleteAccessToken(
    const Context& ctx, const cupb::DeleteAccessTokenRequest& req) {
  return access_tokens::DeleteOwn(*UserService, ctx, req);
}

}  // namespace orvane::apiserver::handler
