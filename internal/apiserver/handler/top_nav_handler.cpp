/*
 * Seeds the top bar's settings from fixture files at start-up and then answers calls to read,
 * change and reset them. The factory runs the seeding first, against the same store the handler
 * will use, and only then builds the handler. Requests pass through to that store, which is the
 * only state held here; this code adds image checks on writes and turns store errors into status
 * codes. Registration puts the methods in the shared table before the gateway is pointed at that
 * table.
 */
#include "internal/apiserver/handler/top_nav_handler.h"

#include "internal/apiserver/handler/image_data_url.h"
#include "internal/apiserver/handler/login_page_fixture.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/log.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

constexpr char kTopNavServiceName[] = "v1alpha1.topnav.TopNavigator";

// Keeps the error's text but replaces whatever code it carried with InvalidArgument.
Error TopNavInvalid(const Error& e) { return rpc::StatusError(rpc::Code::kInvalidArgument, e.text()); }

}  // namespace

// The store is called last, once both images and the YAML have been read, so a failure in any of
// them leaves it untouched.
Result<void> InsureTopNavFromFixtures(domain::ITopNavService& topNav, const std::string& fixturePath) {
  const std::string dir = FixtureJoin(fixturePath, "top_nav");
  auto names = ScanFixtureImages(dir);
  log::Infof("top nav icon %s, favicon %s", names ? names->icon : "", names ? names->favicon : "");
  if (!names) return std::unexpected(names.error());
  auto text = ReadFixtureFile(FixtureJoin(dir, "topnav.yaml"));
  if (!text) return Fail(TopNavInvalid(text.error()));
  domain::TopNav nav;
  try {
    YAML::Node root = YAML::Load(*text);
    // An empty file loads as a Null node and passes; a list or a bare scalar is refused.
    if (!root.IsNull() && !root.IsMap()) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "topnav.yaml: not a mapping"));
    if (auto r = FixtureText(root, "TabName", nav.TabName); !r) return Fail(TopNavInvalid(r.error()));
  } catch (const YAML::Exception& e) {
    return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, std::string("topnav.yaml: ") + e.what()));
  }
  auto icon = ImageFileToDataURL(FixtureJoin(dir, names->icon));
  if (!icon) return Fail(TopNavInvalid(icon.error()));
  auto favicon = ImageFileToDataURL(FixtureJoin(dir, names->favicon));
  if (!favicon) return Fail(TopNavInvalid(favicon.error()));
  nav.Icon = std::move(*icon);
  nav.Favicon = std::move(*favicon);
  return topNav.InsureTopNav(std::move(nav));
}

Result<topnavpb::TopNavResponse> TopNavHandler::Info(const Context& ctx, const topnavpb::TopNavRequest&) {
  auto nav = topNav_->GetConfig(ctx);
  if (!nav) return Fail(TopNavInvalid(nav.error()));
  topnavpb::TopNavResponse out;
  out.set_icon((*nav)->Icon);
  out.set_favicon((*nav)->Favicon);
  out.set_tab_name((*nav)->TabName);
  return out;
}

Result<topnavpb::SetTopNavResponse> TopNavHandler::SetTopNav(const Context& ctx,
                                                             const topnavpb::SetTopNavRequest& req) {
  // Both checks run while the list is built, before the loop starts; if both images are bad, the
  // icon's error is the one returned.
  for (auto checked : {CheckImageField("SetTopNavRequest", "Icon", req.icon(), ImageUse::kImage),
                       CheckImageField("SetTopNavRequest", "Favicon", req.favicon(), ImageUse::kImage)}) {
    if (!checked) return Fail(checked.error());
  }
  if (auto r = topNav_->SetTopNav(ctx, req.icon(), req.favicon(), req.tab_name()); !r) {
    return Fail(rpc::StatusError(rpc::Code::kInternal, r.error().text()));
  }
  return topnavpb::SetTopNavResponse{};
}

Result<topnavpb::ResetTopNavResponse> TopNavHandler::ResetTopNav(const Context& ctx,
                                                                 const topnavpb::ResetTopNavRequest&) {
  if (auto r = topNav_->ResetTopNav(ctx); !r) return Fail(rpc::StatusError(rpc::Code::kInternal, r.error().text()));
  return topnavpb::ResetTopNavResponse{};
}

Result<void> TopNavHandler::RegisterToServer(const ServerOptions& opts) {
  // Tested first because the binder dereferences the method table.
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("top nav handler: the method table and the gateway are needed");
  }
  using H = TopNavHandler;
  // shared_from_this needs the handler to be owned by a shared_ptr already, as MakeTopNavHandler
  // arranges; on a stack object it would throw.
  MethodBinder<H> bind(*opts.Methods, kTopNavServiceName, shared_from_this());
  // All three binds have run before the first result is looked at.
  for (auto r : {bind("Info", &H::Info), bind("SetTopNav", &H::SetTopNav), bind("ResetTopNav", &H::ResetTopNav)}) {
    if (!r) return r;
  }
  if (auto r = opts.GatewayMux->RegisterInProcess(kTopNavServiceName, opts.Methods); !r) {
    log::Errorf("register handler error: %s", r.error().text());
  }
  return {};
}

// The service must not be null: it is dereferenced for seeding, and moved into the handler only
// afterwards.
std::shared_ptr<IHandler> MakeTopNavHandler(const config::Config& conf, std::shared_ptr<domain::ITopNavService> topNav) {
  log::Info("insure topnav is exist");
  if (auto r = InsureTopNavFromFixtures(*topNav, conf.fixturePath); !r) {
    log::Fatalw("insure  topnav failed", "error", r.error());
  }
  return std::make_shared<TopNavHandler>(std::move(topNav));
}

}  // namespace orvane::apiserver::handler
