// The theme API: the platform style sheet, the login page's style sheet and
// the footer (an HTML fragment shown to every user, stored and served as
// given; only holders of orvane.appearance.update may set it). Read,
// replace, reset; the two style sheets are also served raw as text/css.
// REST routes are bound in process.
#pragma once

#include <memory>
#include <string>

#include <google/api/httpbody.pb.h>

#include "api/protogen/v1alpha1/theme/theme.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/theme.h"

namespace orvane::apiserver::handler {

namespace themepb = ::v1alpha1::theme;

// Reads theme.css, footer.html and login_page.css under fixturePath/theme
// (in that order; the first failing read ends the step) and has the store
// create whichever of its rows is missing.
Result<void> InsureThemesFromFixtures(domain::IThemeService& themes, const std::string& fixturePath);

class ThemeHandler : public IHandler, public std::enable_shared_from_this<ThemeHandler> {
 public:
  explicit ThemeHandler(std::shared_ptr<domain::IThemeService> themes) : themes_(std::move(themes)) {}

  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<google::api::HttpBody> GetThemeCSS(const Context& ctx, const themepb::GetThemeCSSRequest&);
  Result<themepb::GetThemeConfigResponse> GetThemeConfig(const Context& ctx, const themepb::GetThemeConfigRequest&);
  Result<themepb::SetThemeConfigResponse> SetThemeConfig(const Context& ctx, const themepb::SetThemeConfigRequest&);
  Result<themepb::ResetThemeConfigResponse> ResetThemeConfig(const Context& ctx,
                                                             const themepb::ResetThemeConfigRequest&);
  Result<google::api::HttpBody> GetLoginThemeCSS(const Context& ctx, const themepb::GetLoginThemeCSSRequest&);
  Result<themepb::GetLoginThemeConfigResponse> GetLoginThemeConfig(const Context& ctx,
                                                                   const themepb::GetLoginThemeConfigRequest&);
  Result<themepb::SetLoginThemeConfigResponse> SetLoginThemeConfig(const Context& ctx,
                                                                   const themepb::SetLoginThemeConfigRequest&);
  Result<themepb::ResetLoginThemeConfigResponse> ResetLoginThemeConfig(const Context& ctx,
                                                                       const themepb::ResetLoginThemeConfigRequest&);
  Result<themepb::GetFooterThemeConfigResponse> GetFooterThemeConfig(const Context& ctx,
                                                                     const themepb::GetFooterThemeConfigRequest&);
  Result<themepb::SetFooterThemeConfigResponse> SetFooterThemeConfig(const Context& ctx,
                                                                     const themepb::SetFooterThemeConfigRequest&);
  Result<themepb::ResetFooterThemeConfigResponse> ResetFooterThemeConfig(
      const Context& ctx, const themepb::ResetFooterThemeConfigRequest&);

 private:
  std::shared_ptr<domain::IThemeService> themes_;
};

}  // namespace orvane::apiserver::handler
