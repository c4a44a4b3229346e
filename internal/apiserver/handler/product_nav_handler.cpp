/*
 * Answers the navigation request by fetching the caller's categories, finding out whether the
 * caller registered themselves, and converting the result to the response message. Info drives the
 * request and transferNavigators does the conversion, which keeps no state and so can be static.
 * Menus are converted recursively, while shortcuts are picked out at the top level and sorted on
 * their own. A handler must be registered before requests reach it, and it must be owned by a
 * shared_ptr by then.
 */
#include "internal/apiserver/handler/product_nav_handler.h"

#include "internal/infra/utils/browser_address.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/apiserver/handler/method_registration.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/accept_language.h"
#include "internal/infra/utils/token.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {

namespace {

constexpr char kProductNavService[] = "v1alpha1.productnav.ProductNavigator";
constexpr char kShortcutLeft[] = "shortcut-left";
constexpr char kShortcutRight[] = "shortcut-right";

using NavMenus = google::protobuf::RepeatedPtrField<productnavpb::ProductMenu>;

// Declared ahead because the two functions call each other, one step per menu level.
void FillNavMenu(const domain::ProductNavMenu& menu, const std::string& language, productnavpb::ProductMenu& out);

// Every visible entry, at every depth; position types below the top level
// are not looked at.
void TransferSubMenus(const domain::ProductNavMenus& menus, const std::string& language, NavMenus& out) {
  // An invisible entry is dropped together with its sub-menus, since the recursion never enters
  // it.
  for (const auto& menu : menus) {
    if (!menu.Visible) continue;
    FillNavMenu(menu, language, *out.Add());
  }
}

void FillNavMenu(const domain::ProductNavMenu& menu, const std::string& language, productnavpb::ProductMenu& out) {
  out.set_name(menu.LocalizedNameByLanguage(language));
  // The console follows and loads these: a link in another spelling (a
  // script address, another host without a scheme) is not handed on.
  out.set_url(utils::IsBrowserLink(menu.URL) ? menu.URL : "");
  out.set_icon_url(utils::IsBrowserLink(menu.IconUrl) ? menu.IconUrl : "");
  out.set_target(menu.Target);
  // The message field is 32 bits wide, so higher bits are lost: 4294967299, which is 2^32 + 3,
  // becomes 3.
  out.set_order(static_cast<int32_t>(menu.Order));
  TransferSubMenus(menu.Menus, language, *out.mutable_menus());
}

// Highest order first. The sort is not stable, so entries of equal order come in no fixed order.
void SortNavMenusByOrder(std::vector<productnavpb::ProductMenu>& menus) {
  std::sort(menus.begin(), menus.end(), [](const auto& a, const auto& b) { return a.order() > b.order(); });
}

}  // namespace

ProductNavHandler::ProductNavHandler(bool navigatorVisibleDependency_,
                                     std::shared_ptr<domain::IProductNavService> productNavService,
                                     std::shared_ptr<domain::IUserService> userService)
    : navigatorVisibleDependency(navigatorVisibleDependency_),
      ProductNavService(std::move(productNavService)),
      UserService(std::move(userService)) {}

Result<void> ProductNavHandler::RegisterToServer(const ServerOptions& opts) {
  // Checked first because both are dereferenced below.
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("product navigation handler: the method table and the gateway are needed");
  }
  // shared_from_this throws unless a shared_ptr already owns the handler, as MakeProductNavHandler
  // arranges.
  MethodBinder<ProductNavHandler> bind(*opts.Methods, kProductNavService, shared_from_this());
  if (auto added = bind("Info", &ProductNavHandler::Info); !added) return added;
  return opts.GatewayMux->RegisterInProcess(kProductNavService, opts.Methods);
}

Result<productnavpb::ProductNavResponse> ProductNavHandler::Info(const Context& ctx,
                                                                 const productnavpb::ProductNavRequest&) {
  // Asked before the token is read here, so when both steps would fail the caller sees this one's
  // text.
  auto categories = ProductNavService->GetConfig(ctx, navigatorVisibleDependency);
  if (!categories) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, categories.error().text()));
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, uid.error().text()));
  bool isRegistration = true;
  if (auto user = UserService->GetUser(ctx, *uid); !user) {
    log::Errorf("fail to get user: %s", user.error());
  } else {
    isRegistration = user->IsRegistration;
  }
  return transferNavigators(*categories, utils::GetAcceptLanguage(ctx), isRegistration);
}

// Shortcuts are collected for each caller, but used just for those with isRegistration set; for
// others they are dropped and do not appear among the categories either.
productnavpb::ProductNavResponse ProductNavHandler::transferNavigators(const domain::ProductNavCategories& categories,
                                                                       const std::string& language,
                                                                       bool isRegistration) {
  productnavpb::ProductNavResponse resp;
  resp.mutable_shortcut_menus();  // always present, empty unless filled below
  std::vector<productnavpb::ProductMenu> left;
  std::vector<productnavpb::ProductMenu> right;
  for (const auto& category : categories) {
    if (category.Menus.empty()) continue;
    productnavpb::ProductNavCategory out;
    for (const auto& menu : category.Menus) {
      if (!menu.Visible) continue;
      productnavpb::ProductMenu converted;
      FillNavMenu(menu, language, converted);
      if (menu.PositionType == kShortcutLeft) {
        left.push_back(std::move(converted));
      } else if (menu.PositionType == kShortcutRight) {
        right.push_back(std::move(converted));
      } else {
        *out.add_menus() = std::move(converted);
      }
    }
    // A category whose menus were all invisible or shortcuts is left out, so no empty heading is
    // answered.
    if (out.menus().empty()) continue;
    out.set_name(category.LocalizedNameByLanguage(language));
    *resp.add_categories() = std::move(out);
  }
  if (!isRegistration) return resp;
  SortNavMenusByOrder(left);
  SortNavMenusByOrder(right);
  // Moving the messages out leaves the vectors at their size, so the empty() tests below still
  // tell whether there were shortcuts.
  for (auto& m : left) *resp.mutable_shortcut_menus()->add_left() = std::move(m);
  for (auto& m : right) *resp.mutable_shortcut_menus()->add_right() = std::move(m);
  // Shortcuts replace the categories, which were built before it was known whether there were any.
  // A self-registered caller with no visible shortcut keeps the categories.
  if (!left.empty() || !right.empty()) resp.clear_categories();
  return resp;
}

std::shared_ptr<IHandler> MakeProductNavHandler(const config::Config& conf,
                                                std::shared_ptr<domain::IProductNavService> productNav,
                                                std::shared_ptr<domain::IUserService> users) {
  return std::make_shared<ProductNavHandler>(conf.navigatorVisibleDependency, std::move(productNav),
                                             std::move(users));
}

}  // namespace orvane::apiserver::handler
