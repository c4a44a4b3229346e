// The token-endpoint call of the login and password-check flows: a grant of
// the product client exchanged for an ID token and a refresh token.
#pragma once

#include <string>
#include <variant>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// The code the identity server handed to the console after its login page.
struct GrantAuthorizationCode {
  std::string Code;
  std::string SessionState;
  std::string RedirectUri;
  std::string State;
};

// A user name and password checked directly (also the old-password check of
// a password change).
struct GrantPassword {
  std::string Username;
  std::string Password;
};

// The grant of a token call; std::monostate stands for "no grant" and is
// refused.
using LoginGrant = std::variant<std::monostate, GrantAuthorizationCode, GrantPassword>;

struct LoginTokens {
  std::string IDToken;
  std::string RefreshToken;
  // The identity server's session the grant opened, as its answer names it
  // (empty when it named none).
  std::string SessionState;
};

class ILoginRepository {
 public:
  virtual ~ILoginRepository() = default;

  virtual Result<LoginTokens> OpenidConnectToken(const Context& ctx, const LoginGrant& grant) = 0;
  // Ends the identity server's session that `tokens` belong to; a session
  // that is already gone counts as ended.
  virtual Result<void> EndSession(const Context& ctx, const LoginTokens& tokens) = 0;
};

}  // namespace orvane::domain
