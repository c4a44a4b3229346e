// The installed-product list of the web console: GET
// /apis/orvane.io/v1alpha1/qproducts (or /v1alpha1.qproduct.QProducts/
// ListQProducts). The route is public; a caller whose verified token names a
// self-registered user sees only this system's own module and the shortcut
// modules, every other caller (no token included) the whole list. Titles are
// in the request's language.
//
//   auto h = std::make_shared<QProductHandler>(services->QProduct, services->User);
//   h->RegisterToServer(opts);   // REST served in process
#pragma once

#include <memory>

#include "api/protogen/v1alpha1/qproduct/qproduct.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/qproduct.h"
#include "internal/domain/user_service.h"

namespace orvane::apiserver::handler {

namespace qproductpb = ::v1alpha1::qproduct;

class QProductHandler : public IHandler, public std::enable_shared_from_this<QProductHandler> {
 public:
  QProductHandler(std::shared_ptr<domain::IQProductService> qproductService,
                  std::shared_ptr<domain::IUserService> userService);

  // Adds the method to the gRPC method table (which then keeps the handler
  // alive) and serves its REST route on the gateway in process: no gRPC
  // interceptor runs for REST calls.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // The list for the caller; a failed user look-up is logged ("fail to get
  // user: %s") and counts as an ordinary user. The request is not read.
  Result<qproductpb::ListQProductsResponse> ListQProducts(const Context& ctx,
                                                          const qproductpb::ListQProductsRequest& req);

 private:
  // Whether the caller's verified token names a self-registered user.
  bool isRegistration(const Context& ctx) const;

  const std::shared_ptr<domain::IQProductService> QProductService;
  const std::shared_ptr<domain::IUserService> UserService;
};

}  // namespace orvane::apiserver::handler
