/*
 * Builds the product list answer from two services: the user service settles whether the caller
 * registered itself, and that single flag goes to the list service, which does the filtering. The
 * entries that come back are copied into the response, with the title picked for the request's
 * language. Trouble in finding out who calls falls back to the ordinary list, while a failure of
 * the list service ends the call with InvalidArgument.
 */
#include "internal/apiserver/handler/qproduct_handler.h"
#include "internal/apiserver/handler/method_registration.h"

#include <utility>

#include "internal/infra/log/log.h"
#include "internal/infra/utils/accept_language.h"
#include "internal/infra/utils/token.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {

namespace {
constexpr char kQProductService[] = "v1alpha1.qproduct.QProducts";
}  // namespace

QProductHandler::QProductHandler(std::shared_ptr<domain::IQProductService> qproductService,
                                 std::shared_ptr<domain::IUserService> userService)
    : QProductService(std::move(qproductService)), UserService(std::move(userService)) {}

Result<void> QProductHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("qproduct handler: the method table and the gateway are needed");
  }
  // Needs a shared_ptr owner, or shared_from_this() throws. The binding also comes before the
  // gateway call, so a failed one leaves the gateway untouched.
  MethodBinder<QProductHandler> bind(*opts.Methods, kQProductService, shared_from_this());
  if (auto added = bind("ListQProducts", &QProductHandler::ListQProducts); !added) return added;
  return opts.GatewayMux->RegisterInProcess(kQProductService, opts.Methods);
}

bool QProductHandler::isRegistration(const Context& ctx) const {
  // No token (or one without a user id): an ordinary caller, not logged.
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return false;
  // The user service may be null; callers then count as ordinary users.
  if (!UserService) return false;
  auto user = UserService->GetUser(ctx, *uid);
  // Logged and not returned: a broken user look-up must not take the list away from the caller.
  if (!user) {
    log::Errorf("fail to get user: %s", user.error());
    return false;
  }
  return user->IsRegistration;
}

Result<qproductpb::ListQProductsResponse> QProductHandler::ListQProducts(const Context& ctx,
                                                                         const qproductpb::ListQProductsRequest&) {
  auto list = QProductService->ListQProducts(ctx, isRegistration(ctx));
  if (!list) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, list.error().text()));
  const std::string language = utils::GetAcceptLanguage(ctx);
  qproductpb::ListQProductsResponse resp;
  // The first `*` unwraps the Result, the second the shared pointer, which therefore must not be
  // null even for an empty list. The list is const, so the chosen title goes into the response and
  // not into the entry.
  for (const auto& q : **list) {
    auto* out = resp.add_data();
    out->set_id(q->ID);
    out->set_title(q->LocalizedNameByLanguage(language));
    out->set_url(q->URL);
    out->set_ui_assets_url(q->UIAssetsURL);
  }
  return resp;
}

std::shared_ptr<IHandler> MakeQProductHandler(std::shared_ptr<domain::IQProductService> qproducts,
                                              std::shared_ptr<domain::IUserService> users) {
  return std::make_shared<QProductHandler>(std::move(qproducts), std::move(users));
}

}  // namespace orvane::apiserver::handler
