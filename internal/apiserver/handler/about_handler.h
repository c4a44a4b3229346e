// The about page API: developers, open-source components page by page, and
// the installed product versions. REST routes are bound in process.
#pragma once

#include <memory>
#include <string>

#include "api/protogen/v1alpha1/about/about.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/about.h"

namespace orvane::apiserver::handler {

namespace aboutpb = ::v1alpha1::about;

// Loads developers.yaml and open_source_license.yaml under
// fixturePath/about into the service. A file that cannot be read is an
// error (the start ends); one that does not parse is logged and leaves its
// list empty.
Result<void> LoadAboutFixtures(domain::IAboutService& about, const std::string& fixturePath);

class AboutHandler : public IHandler, public std::enable_shared_from_this<AboutHandler> {
 public:
  explicit AboutHandler(std::shared_ptr<domain::IAboutService> about) : about_(std::move(about)) {}

  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<aboutpb::ListDevelopersResponse> ListDevelopers(const Context& ctx, const aboutpb::ListDevelopersRequest&);
  Result<aboutpb::ListOpenSourcesResponse> ListOpenSources(const Context& ctx,
                                                           const aboutpb::ListOpenSourcesRequest& req);
  Result<aboutpb::ListQProductVersionsResponse> ListQProductVersions(const Context& ctx,
                                                                     const aboutpb::ListQProductVersionsRequest&);

 private:
  std::shared_ptr<domain::IAboutService> about_;
};

}  // namespace orvane::apiserver::handler
