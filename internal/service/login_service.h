// The login service as the user and account APIs need it: the product
// client's token call, made through the identity server's login store. It
// keeps no state; one instance serves every request.
#pragma once

#include <memory>
#include <string>

#include "internal/domain/login_repository.h"
#include "internal/domain/login_service.h"
#include "internal/domain/password_check.h"

namespace orvane::service {

class LoginService : public domain::ILoginService {
 public:
  explicit LoginService(std::shared_ptr<domain::ILoginRepository> loginRepo) : LoginRepo(std::move(loginRepo)) {}

  // The store's answer unchanged; without a store every grant is refused.
  Result<domain::LoginTokens> OpenidConnectToken(const Context& ctx, const domain::LoginGrant& grant) override;
  Result<void> EndSession(const Context& ctx, const domain::LoginTokens& tokens) override;

  const std::shared_ptr<domain::ILoginRepository> LoginRepo;
};

std::shared_ptr<LoginService> NewLoginService(std::shared_ptr<domain::ILoginRepository> loginRepo);

// Whether `password` is the current password of `username` (see
// password_check.h).
using domain::PasswordIsRight;

}  // namespace orvane::service
