// The login service as the user and account APIs use it: the token call of
// the product client (a password grant checks an old password).
#pragma once

#include "internal/domain/login_repository.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class ILoginService {
 public:
  virtual ~ILoginService() = default;

  // Exchanges the grant at the product realm's token endpoint; a password is
  // right only when this succeeds with both tokens non-empty.
  virtual Result<LoginTokens> OpenidConnectToken(const Context& ctx, const LoginGrant& grant) = 0;
  // Ends the session that a grant opened (a session already gone counts as
  // ended).
  virtual Result<void> EndSession(const Context& ctx, const LoginTokens& tokens) = 0;
};

}  // namespace orvane::domain
