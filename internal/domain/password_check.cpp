#include "internal/domain/password_check.h"

#include "internal/infra/log/log.h"

namespace orvane::domain {

bool PasswordIsRight(ILoginService* login, const Context& ctx, const std::string& username,
                     const std::string& password) {
  if (login == nullptr || username.empty() || password.empty()) return false;
  auto tokens = login->OpenidConnectToken(ctx, GrantPassword{username, password});
  if (!tokens) return false;
  // Detached from the request: a caller that gives up after the grant must
  // not leave its session behind.
  if (auto ended = login->EndSession(Context::Background(), *tokens); !ended) {
    log::Warnw("the session of a password check could not be ended", "username", username, "error", ended.error());
  }
  return !tokens->IDToken.empty() && !tokens->RefreshToken.empty();
}

}  // namespace orvane::domain
