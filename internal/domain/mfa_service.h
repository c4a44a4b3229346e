// The one-time-password service: the realm-wide switch of the one-time-
// password step of the browser login, and the reset of one user's
// one-time-password credentials.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IMFAService {
 public:
  virtual ~IMFAService() = default;

  // True when the browser login requires the one-time-password step.
  virtual Result<bool> GetGlobal2FAEnabled(const Context& ctx) = 0;
  // Requires the step (enabled) or switches it off.
  virtual Result<void> SetGlobal2FA(const Context& ctx, bool enabled) = 0;
  // Deletes each of the account's credentials of type "otp"; the first
  // failure is returned.
  virtual Result<void> UserReset2FA(const Context& ctx, const std::string& userId) = 0;
};

}  // namespace orvane::domain
