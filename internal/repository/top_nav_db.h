// The store of the top navigation over table top_nav: the current row and
// its reset copy under fixed ids. Reads come from a short-lived copy (5 s);
// every successful write empties it.
#pragma once

#include <memory>

#include "internal/domain/top_nav.h"
#include "internal/infra/db/db.h"
#include "internal/repository/theme_cached_row.h"

namespace orvane::repository {

class TopNavDBRepository : public domain::ITopNavRepository {
 public:
  explicit TopNavDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<domain::TopNavPtr> GetConfig(const Context& ctx) override;
  // Each row is inserted in one statement that leaves an existing row alone;
  // the reset copy, when missing, is made from the stored current row.
  Result<void> InsureTopNav(domain::TopNav defaults) override;
  Result<void> ResetTopNav(const Context& ctx) override;
  // Writes only the columns that change, so two changes of different
  // fields made at once both stay.
  Result<void> SetTopNav(const Context& ctx, const std::optional<std::string>& icon,
                         const std::optional<std::string>& favicon,
                         const std::optional<std::string>& tabName) override;

  static constexpr std::chrono::seconds kLifetime{5};

 private:
  db::DBPtr db_;
  CachedRow<domain::TopNav> store_{"top-nav", kLifetime};
};

}  // namespace orvane::repository
