#include "internal/service/openapi_service.h"

#include <chrono>

#include "internal/infra/utils/account_state_check.h"

namespace orvane::service {
namespace {

int64_t SystemNowMS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

OpenApiService::OpenApiService(std::shared_ptr<domain::IAccessTokenRepository> accessTokenRepo, ClockMS now)
    : AccessTokenRepo(std::move(accessTokenRepo)), now_(std::move(now)) {
  if (!now_) now_ = SystemNowMS;
}

Result<void> OpenApiService::ValidateJwtToken(const Context& ctx, const std::string& id) {
  if (!AccessTokenRepo) return Fail("jwt does not exist");
  auto record = AccessTokenRepo->GetAccessTokenInfo(ctx, id);
  if (!record) return Fail(std::move(record.error()));
  if (record->Id.empty()) return Fail("jwt does not exist");
  if (!record->Enabled) return Fail("jwt is disabled");
  // The record's expiry counts even where the token's own claim says
  // later or nothing: the record is what the owner manages.
  if (record->ExpiredAt && !record->ExpiredAt->IsZero() && record->ExpiredAt->UnixMS() <= now_()) {
    return Fail("jwt is expired");
  }
  // A live record of an account that is gone or disabled vouches for nothing.
  if (auto accounts = utils::CurrentAccountStateCheck()) {
    if (auto active = accounts->CheckActive(ctx, record->UserId); !active) return Fail(active.error());
  }
  return Ok();
}

}  // namespace orvane::service
