/*
 * Hands login grants and session ends to the identity-server login store it was built with,
 * checking for a null store on each call, because construction accepts one and the call must then
 * answer with an error.
 */
#include "internal/service/login_service.h"

namespace orvane::service {

Result<domain::LoginTokens> LoginService::OpenidConnectToken(const Context& ctx, const domain::LoginGrant& grant) {
  if (!LoginRepo) return Fail("login service: no identity-server login store");
  return LoginRepo->OpenidConnectToken(ctx, grant);
}

Result<void> LoginService::EndSession(const Context& ctx, const domain::LoginTokens& tokens) {
  if (!LoginRepo) return Fail("login service: no identity-server login store");
  return LoginRepo->EndSession(ctx, tokens);
}

std::shared_ptr<LoginService> NewLoginService(std::shared_ptr<domain::ILoginRepository> loginRepo) {
  return std::make_shared<LoginService>(std::move(loginRepo));
}

}  // namespace orvane::service
