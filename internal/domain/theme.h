// The console's three appearance texts (platform style sheet, login-page
// style sheet, footer HTML), each in a fixed row of table themes beside its
// reset copy, and the contracts of their store and service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

struct Theme {
  std::string ID;    // column id
  std::string Name;  // column name
  std::string Css;   // the style sheet; for the footer rows the footer's HTML
  types::Time CreatedAt;
  types::Time UpdatedAt;
};

// The fixed rows: each kind's current row and its reset copy.
struct ThemeRowIds {
  std::string_view id, name, resetId, resetName;
};
inline constexpr ThemeRowIds kPlatformThemeRows{"2f022062-ad40-4b69-b7a4-0cc8494196dd", "theme",
                                                "2f022062-ad40-4b69-b7a4-0cc8494196de", "theme_reset"};
inline constexpr ThemeRowIds kLoginThemeRows{"7aa168b8-6183-46e3-99fd-38cfe399fb65", "login_theme",
                                             "7aa168b8-6183-46e3-99fd-38cfe399fb66", "login_theme_reset"};
inline constexpr ThemeRowIds kFooterThemeRows{"ff53791b-43c7-45a0-bc1c-0351291bff2e", "footer_theme",
                                              "ff53791b-43c7-45a0-bc1c-0351291bff2f", "footer_theme_reset"};

// Records handed out by the reads are shared with the cache: never changed.
using ThemePtr = std::shared_ptr<const Theme>;

class IThemeRepository {
 public:
  virtual ~IThemeRepository() = default;
  // The current row of a kind; "TH001" / "theme not found" when it is missing.
  virtual Result<ThemePtr> GetFooterTheme(const Context& ctx) = 0;
  virtual Result<ThemePtr> GetLoginTheme(const Context& ctx) = 0;
  virtual Result<ThemePtr> GetTheme(const Context& ctx) = 0;
  // Creates whichever of the six rows is missing; rows that exist keep
  // their texts. A failed look-up is an error: nothing is guessed.
  virtual Result<void> InsureThemes(const std::string& theme, const std::string& loginTheme,
                                    const std::string& footer) = 0;
  // Copies the kind's reset copy over its current row.
  virtual Result<void> ResetFooterTheme(const Context& ctx) = 0;
  virtual Result<void> ResetLoginTheme(const Context& ctx) = 0;
  virtual Result<void> ResetTheme(const Context& ctx) = 0;
  // Stores the text unchanged (the empty text included).
  virtual Result<void> SetFooterTheme(const Context& ctx, const std::string& css) = 0;
  virtual Result<void> SetLoginTheme(const Context& ctx, const std::string& css) = 0;
  virtual Result<void> SetTheme(const Context& ctx, const std::string& css) = 0;
};

// The service hands every call to the store unchanged.
class IThemeService : public IThemeRepository {};

}  // namespace orvane::domain
