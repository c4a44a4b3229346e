#include "internal/infra/utils/account_state_check.h"

#include <atomic>

namespace orvane::utils {
namespace account_state_check {

std::atomic<std::shared_ptr<const IAccountStateCheck>>& InstalledCheck() {
  static std::atomic<std::shared_ptr<const IAccountStateCheck>> check;
  return check;
}

}  // namespace account_state_check

void SetAccountStateCheck(std::shared_ptr<const IAccountStateCheck> check) {
  account_state_check::InstalledCheck().store(std::move(check));
}

std::shared_ptr<const IAccountStateCheck> CurrentAccountStateCheck() {
  return account_state_check::InstalledCheck().load();
}

void InvalidateAccountState(const std::string& accountId) {
  if (auto check = CurrentAccountStateCheck()) check->Invalidate(accountId);
}

}  // namespace orvane::utils
