/*
 * Passes two-factor settings and resets to the MFA repository, adding just two decisions: one
 * boolean selects the enable or the disable call, and an empty user id is refused before the
 * repository is reached. Repository results return unchanged.
 */
#include "internal/service/mfa_service.h"

#include "internal/domain/user_repository.h"

namespace orvane::service {

Result<bool> MFAService::GetGlobal2FAEnabled(const Context& ctx) { return mfaRepo_->GetGlobal2FAEnabled(ctx); }

Result<void> MFAService::SetGlobal2FA(const Context& ctx, bool enabled) {
  return enabled ? mfaRepo_->EnableGlobal2FA(ctx) : mfaRepo_->DisableGlobal2FA(ctx);
}

Result<void> MFAService::UserReset2FA(const Context& ctx, const std::string& userId) {
  // The credentials path without an id would name the users collection.
  if (userId.empty()) return Fail(domain::ErrUIDEmpty());
  return mfaRepo_->UserReset2FA(ctx, userId);
}

std::shared_ptr<MFAService> NewMFAService(std::shared_ptr<domain::IMFARepository> mfaRepo) {
  return std::make_shared<MFAService>(std::move(mfaRepo));
}

}  // namespace orvane::service
