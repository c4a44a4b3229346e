// The one-time-password service as the user API uses it.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IMFAService {
 public:
  virtual ~IMFAService() = default;

  // Deletes each of the account's credentials of type "otp"; the first
  // failure is returned.
  virtual Result<void> UserReset2FA(const Context& ctx, const std::string& userId) = 0;
};

}  // namespace orvane::domain
