// The account check that follows token verification: a verified token is
// honoured only while the account it was issued to (its "sub") exists and is
// enabled, wherever the account was deleted or disabled (this system's API
// or the identity server's own). The token readers of token.h run it after
// the verifier, for ID tokens and personal access tokens alike, so every
// route and every direct gRPC call sees the same answer.
//
// The check itself (service::AccountStates) keeps the states of recently
// seen accounts for a few seconds, so a request costs a hash look-up.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::utils {

// The payload of CheckActive's refusal of an account that is disabled or
// deleted (as opposed to one whose state could not be learnt).
struct AccountInactive {};

class IAccountStateCheck {
 public:
  virtual ~IAccountStateCheck() = default;
  // Ok while the account exists and is enabled; otherwise why not ("account
  // disabled", "account deleted", both with the payload AccountInactive, or
  // why its state could not be learnt).
  virtual Result<void> CheckActive(const Context& ctx, const std::string& accountId) const = 0;
  // Drops what is known of the account, so that the next check asks the
  // identity server: called right after this system changed the account.
  virtual void Invalidate(const std::string& accountId) const = 0;
};

// The check the token readers use. None is installed at first (unit tests of
// the readers, tools): tokens are then honoured on verification alone.
void SetAccountStateCheck(std::shared_ptr<const IAccountStateCheck> check);
std::shared_ptr<const IAccountStateCheck> CurrentAccountStateCheck();

// Invalidate on the installed check; nothing without one.
void InvalidateAccountState(const std::string& accountId);

}  // namespace orvane::utils
