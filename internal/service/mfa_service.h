// The one-time-password service over the identity server's MFA store: the
// realm-wide switch of the security-policy API and the reset of one user's
// set-up for the user API. Keeps no state; one instance serves every request.
#pragma once

#include <memory>

#include "internal/domain/mfa_repository.h"
#include "internal/domain/mfa_service.h"

namespace orvane::service {

class MFAService : public domain::IMFAService {
 public:
  explicit MFAService(std::shared_ptr<domain::IMFARepository> mfaRepo) : mfaRepo_(std::move(mfaRepo)) {}

  Result<bool> GetGlobal2FAEnabled(const Context& ctx) override;
  Result<void> SetGlobal2FA(const Context& ctx, bool enabled) override;
  // Every "otp" credential of the account goes; the first failed delete is
  // returned and those deleted before it stay deleted. An empty id is
  // refused before the identity server is asked.
  Result<void> UserReset2FA(const Context& ctx, const std::string& userId) override;

 private:
  std::shared_ptr<domain::IMFARepository> mfaRepo_;
};

std::shared_ptr<MFAService> NewMFAService(std::shared_ptr<domain::IMFARepository> mfaRepo);

}  // namespace orvane::service
