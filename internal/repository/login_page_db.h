// The store of the login page's appearance over table login_pages: the
// current row and its reset copy under fixed ids. Reads come from a
// short-lived copy (10 s); every successful write empties it. The version
// counter is raised by the database in the update statement itself.
#pragma once

#include <memory>

#include "internal/domain/login_page.h"
#include "internal/infra/db/db.h"
#include "internal/repository/theme_cached_row.h"

namespace orvane::repository {

class LoginPageDBRepository : public domain::ILoginPageRepository {
 public:
  explicit LoginPageDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<domain::LoginPagePtr> GetConfigInfo(const Context& ctx) override;
  Result<int64_t> GetVersion(const Context& ctx) override;
  Result<void> InsureLoginPage(domain::LoginPage defaults) override;
  Result<void> ResetLoginPage(const Context& ctx) override;
  Result<void> UpdateConfigInfo(const Context& ctx, const domain::LoginPageUpdate& update) override;

  static constexpr std::chrono::seconds kLifetime{10};

 private:
  db::DBPtr db_;
  CachedRow<domain::LoginPage> store_{"loginPage", kLifetime};
};

}  // namespace orvane::repository
