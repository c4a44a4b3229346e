// The store of the three appearance texts over table themes: for each kind
// a current row and its reset copy, under fixed ids. Reads come from a
// short-lived copy per kind (5 s); every successful write of a kind empties
// its copy. A text longer than the store's bound is refused before anything
// is written.
#pragma once

#include <memory>

#include "internal/domain/theme.h"
#include "internal/infra/db/db.h"
#include "internal/repository/theme_cached_row.h"

namespace orvane::repository {

class ThemeDBRepository : public domain::IThemeRepository {
 public:
  // The default bound of each of the three texts (the setting
  // appearance.maxThemeBytes): 1 MiB, as for the appearance images.
  static constexpr size_t kDefaultMaxTextBytes = 1'048'576;

  // `maxTextBytes` 0: the default.
  explicit ThemeDBRepository(db::DBPtr db, size_t maxTextBytes = kDefaultMaxTextBytes)
      : db_(std::move(db)), maxTextBytes_(maxTextBytes == 0 ? kDefaultMaxTextBytes : maxTextBytes) {}

  Result<domain::ThemePtr> GetFooterTheme(const Context& ctx) override;
  Result<domain::ThemePtr> GetLoginTheme(const Context& ctx) override;
  Result<domain::ThemePtr> GetTheme(const Context& ctx) override;
  // Each missing row is inserted in one statement that leaves an existing
  // row alone, so processes starting together never overwrite each other
  // nor an administrator's text.
  Result<void> InsureThemes(const std::string& theme, const std::string& loginTheme,
                            const std::string& footer) override;
  Result<void> ResetFooterTheme(const Context& ctx) override;
  Result<void> ResetLoginTheme(const Context& ctx) override;
  Result<void> ResetTheme(const Context& ctx) override;
  Result<void> SetFooterTheme(const Context& ctx, const std::string& css) override;
  Result<void> SetLoginTheme(const Context& ctx, const std::string& css) override;
  Result<void> SetTheme(const Context& ctx, const std::string& css) override;

  static constexpr std::chrono::seconds kLifetime{5};

 private:
  using Cache = CachedRow<domain::Theme>;
  Result<domain::ThemePtr> get(const Context& ctx, const domain::ThemeRowIds& rows, Cache& cache);
  // `what` names the text in the refusal of one that is too long.
  Result<void> set(const Context& ctx, const domain::ThemeRowIds& rows, Cache& cache, const std::string& css,
                   const char* what);
  Result<void> reset(const Context& ctx, const domain::ThemeRowIds& rows, Cache& cache);

  db::DBPtr db_;
  size_t maxTextBytes_;
  Cache themeStore_{"theme", kLifetime};
  Cache loginThemeStore_{"loginPage", kLifetime};
  Cache footerThemeStore_{"footerTheme", kLifetime};
};

}  // namespace orvane::repository
