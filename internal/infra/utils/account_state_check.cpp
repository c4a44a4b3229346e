/*
 * Holds one process-wide account check that can be installed, fetched and told to forget an
 * account.
 */
#include "internal/infra/utils/account_state_check.h"

#include "pkg/base/process_wide.h"

namespace orvane::utils {

// Read on every authenticated request.
void SetAccountStateCheck(std::shared_ptr<const IAccountStateCheck> check) {
  ProcessWide<const IAccountStateCheck>::Set(std::move(check));
}

std::shared_ptr<const IAccountStateCheck> CurrentAccountStateCheck() {
  return ProcessWide<const IAccountStateCheck>::Get();
}

void InvalidateAccountState(const std::string& accountId) {
  // The local shared_ptr keeps the check alive through the call, even if another is installed
  // meanwhile.
  if (auto check = CurrentAccountStateCheck()) check->Invalidate(accountId);
}

}  // namespace orvane::utils
