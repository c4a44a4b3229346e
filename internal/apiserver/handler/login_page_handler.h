// The login page API: read the settings and the version (both public),
// change and reset them. REST routes are bound in process.
#pragma once

#include <memory>
#include <string>

#include "api/protogen/v1alpha1/loginpage/loginpage.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/login_page.h"

namespace orvane::apiserver::handler {

namespace loginpagepb = ::v1alpha1::loginpage;

// Reads fixturePath/login_page (icon.*, favicon.*, background.*,
// login_page.yaml with PlatformName, Copyright, TabName, IsVideo) and has
// the store create or repair its rows.
Result<void> InsureLoginPageFromFixtures(domain::ILoginPageService& pages, const std::string& fixturePath);

class LoginPageHandler : public IHandler, public std::enable_shared_from_this<LoginPageHandler> {
 public:
  explicit LoginPageHandler(std::shared_ptr<domain::ILoginPageService> pages) : pages_(std::move(pages)) {}

  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<loginpagepb::GetLoginPageInfoResponse> GetInfo(const Context& ctx, const loginpagepb::GetLoginPageInfoRequest&);
  Result<loginpagepb::GetLoginPageVersionResponse> GetVersion(const Context& ctx,
                                                              const loginpagepb::GetLoginPageVersionRequest&);
  // A store error (an image over 1 MiB: "LP002") is passed on unchanged:
  // the gateway answers it as Unknown (HTTP 500) with its text.
  Result<loginpagepb::UpdateLoginPageInfoResponse> UpdateInfo(const Context& ctx,
                                                              const loginpagepb::UpdateLoginPageInfoRequest& req);
  Result<loginpagepb::ResetLoginPageInfoResponse> ResetInfo(const Context& ctx,
                                                            const loginpagepb::ResetLoginPageInfoRequest&);

 private:
  std::shared_ptr<domain::ILoginPageService> pages_;
};

}  // namespace orvane::apiserver::handler
