// The appearance services: each hands every call to its store unchanged, so
// the handlers depend on the service contracts only.
#pragma once

#include <memory>

#include "internal/domain/login_page.h"
#include "internal/domain/theme.h"
#include "internal/domain/top_nav.h"

namespace orvane::service {

// Holds no state besides the store pointer and caches nothing, so each read reaches the store and
// its errors come back as they are. The main, login and footer themes have separate calls, and
// resetting or setting one issues no call for the others.
class ThemeService : public domain::IThemeService {
 public:
  explicit ThemeService(std::shared_ptr<domain::IThemeRepository> repo) : ThemeRepo(std::move(repo)) {}
  Result<domain::ThemePtr> GetFooterTheme(const Context& ctx) override { return ThemeRepo->GetFooterTheme(ctx); }
  Result<domain::ThemePtr> GetLoginTheme(const Context& ctx) override { return ThemeRepo->GetLoginTheme(ctx); }
  Result<domain::ThemePtr> GetTheme(const Context& ctx) override { return ThemeRepo->GetTheme(ctx); }
  // Takes no Context, unlike the other calls, so a caller has no way to pass a deadline or
  // cancellation through it.
  Result<void> InsureThemes(const std::string& theme, const std::string& loginTheme,
                            const std::string& footer) override {
    return ThemeRepo->InsureThemes(theme, loginTheme, footer);
  }
  Result<void> ResetFooterTheme(const Context& ctx) override { return ThemeRepo->ResetFooterTheme(ctx); }
  Result<void> ResetLoginTheme(const Context& ctx) override { return ThemeRepo->ResetLoginTheme(ctx); }
  Result<void> ResetTheme(const Context& ctx) override { return ThemeRepo->ResetTheme(ctx); }
  Result<void> SetFooterTheme(const Context& ctx, const std::string& css) override {
    return ThemeRepo->SetFooterTheme(ctx, css);
  }
  Result<void> SetLoginTheme(const Context& ctx, const std::string& css) override {
    return ThemeRepo->SetLoginTheme(ctx, css);
  }
  Result<void> SetTheme(const Context& ctx, const std::string& css) override { return ThemeRepo->SetTheme(ctx, css); }

  // Used without a null check, so a store must be given at construction. The shared pointer keeps
  // it alive as long as the service.
  std::shared_ptr<domain::IThemeRepository> ThemeRepo;
};

// Like the theme service, it adds no validation: icons and names reach the store as the caller
// gave them.
class TopNavService : public domain::ITopNavService {
 public:
  explicit TopNavService(std::shared_ptr<domain::ITopNavRepository> repo) : TopNavRepo(std::move(repo)) {}
  Result<domain::TopNavPtr> GetConfig(const Context& ctx) override { return TopNavRepo->GetConfig(ctx); }
  // The defaults are taken by value and moved on, so a caller that passes a temporary pays for no
  // copy.
  Result<void> InsureTopNav(domain::TopNav defaults) override { return TopNavRepo->InsureTopNav(std::move(defaults)); }
  Result<void> ResetTopNav(const Context& ctx) override { return TopNavRepo->ResetTopNav(ctx); }
  // The optionals are forwarded untouched, so the store can still tell an absent value from an
  // empty string.
  Result<void> SetTopNav(const Context& ctx, const std::optional<std::string>& icon,
                         const std::optional<std::string>& favicon,
                         const std::optional<std::string>& tabName) override {
    return TopNavRepo->SetTopNav(ctx, icon, favicon, tabName);
  }

  // Must not be null, as each method dereferences it directly.
  std::shared_ptr<domain::ITopNavRepository> TopNavRepo;
};

// The version and the configuration are fetched by separate calls, so a change may fall between
// the two reads.
class LoginPageService : public domain::ILoginPageService {
 public:
  explicit LoginPageService(std::shared_ptr<domain::ILoginPageRepository> repo) : LoginPageRepo(std::move(repo)) {}
  Result<domain::LoginPagePtr> GetConfigInfo(const Context& ctx) override { return LoginPageRepo->GetConfigInfo(ctx); }
  Result<int64_t> GetVersion(const Context& ctx) override { return LoginPageRepo->GetVersion(ctx); }
  // Moved through to the store in the same way as the defaults of the top navigation.
  Result<void> InsureLoginPage(domain::LoginPage defaults) override {
    return LoginPageRepo->InsureLoginPage(std::move(defaults));
  }
  Result<void> ResetLoginPage(const Context& ctx) override { return LoginPageRepo->ResetLoginPage(ctx); }
  Result<void> UpdateConfigInfo(const Context& ctx, const domain::LoginPageUpdate& update) override {
    return LoginPageRepo->UpdateConfigInfo(ctx, update);
  }

  // Needed by every method and never checked, like the stores of the other two services.
  std::shared_ptr<domain::ILoginPageRepository> LoginPageRepo;
};

}  // namespace orvane::service
