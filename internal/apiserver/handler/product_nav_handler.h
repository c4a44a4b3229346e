// The console's navigation menu for the caller: GET
// /apis/orvane.io/v1alpha1/product-nav/info (or /v1alpha1.productnav.
// ProductNavigator/Info). The route needs a bearer token but no permission;
// names are in the request's language. Shortcut menus are answered only to
// self-registered users, who then see nothing else.
//
//   auto h = std::make_shared<ProductNavHandler>(conf, services->ProductNav, services->User);
//   h->RegisterToServer(opts);   // REST served in process
#pragma once

#include <memory>
#include <string>

#include "api/protogen/v1alpha1/productnav/productnav.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/product_nav_service.h"
#include "internal/domain/user_service.h"

namespace orvane::apiserver::handler {

namespace productnavpb = ::v1alpha1::productnav;

class ProductNavHandler : public IHandler, public std::enable_shared_from_this<ProductNavHandler> {
 public:
  ProductNavHandler(bool navigatorVisibleDependency, std::shared_ptr<domain::IProductNavService> productNavService,
                    std::shared_ptr<domain::IUserService> userService);

  // Adds the method to the gRPC method table and serves its REST route on
  // the gateway in process: no gRPC interceptor runs for REST calls.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // Errors are InvalidArgument with the cause's text (no token, no user
  // name or id in it, roles unreadable). A failed user look-up is logged
  // ("fail to get user: %s") and the caller served as self-registered.
  Result<productnavpb::ProductNavResponse> Info(const Context& ctx, const productnavpb::ProductNavRequest& req);

  // The filtered navigation as the response: visible entries only, names in
  // `language`, shortcut menus collected apart.
  static productnavpb::ProductNavResponse transferNavigators(const domain::ProductNavCategories& categories,
                                                             const std::string& language, bool isRegistration);

 private:
  const bool navigatorVisibleDependency;
  const std::shared_ptr<domain::IProductNavService> ProductNavService;
  const std::shared_ptr<domain::IUserService> UserService;
};

}  // namespace orvane::apiserver::handler
