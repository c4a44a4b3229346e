// The login service as the user and account APIs need it: the product
// client's token call, made through the identity server's login store. It
// keeps no state; one instance serves every request.
#pragma once

#include <memory>
#include <string>

#include "internal/domain/login_repository.h"
#include "internal/domain/login_service.h"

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

// Whether `password` is the current password of `username`: only a password
// grant that succeeds with both tokens non-empty says so. An empty password
// is never right, and neither is any failure (a refusal, an unreachable
// identity server, no login service). The session the grant opened is ended
// again before the answer: a check is no sign-in, so it must neither count
// against the session limits nor outlive the call.
bool PasswordIsRight(domain::ILoginService* login, const Context& ctx, const std::string& username,
                     const std::string& password);

}  // namespace orvane::service
