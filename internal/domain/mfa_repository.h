// Two-factor login: the one-time-password step of the identity server's
// browser login flow, switched for the whole realm, and the reset of one
// user's one-time-password credentials.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IMFARepository {
 public:
  virtual ~IMFARepository() = default;

  virtual Result<void> DisableGlobal2FA(const Context& ctx) = 0;
  virtual Result<void> EnableGlobal2FA(const Context& ctx) = 0;
  // True when the one-time-password step is required.
  virtual Result<bool> GetGlobal2FAEnabled(const Context& ctx) = 0;
  // Deletes the user's one-time-password credentials in order; stops at the
  // first failed delete (those deleted before it stay deleted).
  virtual Result<void> UserReset2FA(const Context& ctx, const std::string& userId) = 0;
};

}  // namespace orvane::domain
