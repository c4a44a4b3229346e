// The top navigation API: the top bar's icon, favicon and tab title; read
// (public), change and reset. REST routes are bound in process.
#pragma once

#include <memory>
#include <string>

#include "api/protogen/v1alpha1/topnav/topnav.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/top_nav.h"

namespace orvane::apiserver::handler {

namespace topnavpb = ::v1alpha1::topnav;

// Reads fixturePath/top_nav (icon.*, favicon.*, topnav.yaml with TabName)
// and has the store create whichever row is missing.
Result<void> InsureTopNavFromFixtures(domain::ITopNavService& topNav, const std::string& fixturePath);

class TopNavHandler : public IHandler, public std::enable_shared_from_this<TopNavHandler> {
 public:
  explicit TopNavHandler(std::shared_ptr<domain::ITopNavService> topNav) : topNav_(std::move(topNav)) {}

  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // A store error is InvalidArgument with its text.
  Result<topnavpb::TopNavResponse> Info(const Context& ctx, const topnavpb::TopNavRequest&);
  // Empty images keep theirs; the tab name is always written. A store error
  // (an image over 1 MiB: "TN002") is Internal with its text.
  Result<topnavpb::SetTopNavResponse> SetTopNav(const Context& ctx, const topnavpb::SetTopNavRequest& req);
  Result<topnavpb::ResetTopNavResponse> ResetTopNav(const Context& ctx, const topnavpb::ResetTopNavRequest&);

 private:
  std::shared_ptr<domain::ITopNavService> topNav_;
};

}  // namespace orvane::apiserver::handler
