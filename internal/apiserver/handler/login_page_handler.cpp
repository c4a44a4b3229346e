/*
 * Seeds the login page from fixture files at start-up and then serves it over RPC.
 * MakeLoginPageHandler first has InsureLoginPageFromFixtures build a complete domain::LoginPage
 * and pass it to the store, then creates the handler; RegisterToServer later binds the four
 * methods and attaches them to the gateway. The handler keeps no page data itself: each request
 * goes to the shared ILoginPageService, and the methods only convert between protobuf and domain
 * types and choose the status code for errors.
 */
#include "internal/apiserver/handler/login_page_handler.h"

#include "internal/apiserver/handler/image_data_url.h"
#include "internal/apiserver/handler/login_page_fixture.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/log.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

// The method binder and the gateway are both given this name, so they must go on sharing it for
// the gateway to address the bound methods.
constexpr char kLoginPageServiceName[] = "v1alpha1.loginpage.LoginPage";

// Only the text of the error survives; whatever code it carried is replaced.
Error LoginPageInvalid(const Error& e) { return rpc::StatusError(rpc::Code::kInvalidArgument, e.text()); }

// The defaults' texts and flag; a value of the wrong type is an error.
Result<void> ParseLoginPageYaml(const std::string& text, domain::LoginPage& lp) {
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file parses to a null node and counts as success, leaving `lp` with its default
    // values.
    if (root.IsNull()) return {};
    if (!root.IsMap()) return Fail("login_page.yaml: not a mapping");
    // A failure on a later field leaves the earlier ones already written to `lp`, so the caller
    // must drop it on error.
    for (auto [field, out] : {std::pair{"PlatformName", &lp.PlatformName}, std::pair{"Copyright", &lp.Copyright},
                              std::pair{"TabName", &lp.TabName}}) {
      if (auto r = FixtureText(root, field, *out); !r) return r;
    }
    if (YAML::Node v = FixtureField(root, "IsVideo"); v.IsDefined() && !v.IsNull()) {
      // Only the exact spellings count: "True" and "yes" are refused. The scalar's text is
      // compared, so a quoted "true" is accepted too.
      if (!v.IsScalar() || (v.Scalar() != "true" && v.Scalar() != "false")) {
        return Fail("json: cannot unmarshal into field IsVideo of type bool");
      }
      lp.IsVideo = v.Scalar() == "true";
    }
  } catch (const YAML::Exception& e) {
    return Fail(std::string("login_page.yaml: ") + e.what());
  }
  return {};
}

}  // namespace

// The store is called last, after the scan, the YAML and all three images have succeeded, so a
// broken fixture never leaves a half-filled page behind.
Result<void> InsureLoginPageFromFixtures(domain::ILoginPageService& pages, const std::string& fixturePath) {
  const std::string dir = FixtureJoin(fixturePath, "login_page");
  auto names = ScanFixtureImages(dir);
  if (!names) return std::unexpected(names.error());
  auto text = ReadFixtureFile(FixtureJoin(dir, "login_page.yaml"));
  if (!text) return std::unexpected(text.error());
  domain::LoginPage lp;
  if (auto r = ParseLoginPageYaml(*text, lp); !r) return r;
  // None of the three names can be empty here: the directory ends in "login_page", for which the
  // scan requires the background as well.
  for (auto [name, out] : {std::pair{&names->icon, &lp.Icon}, std::pair{&names->favicon, &lp.Favicon},
                           std::pair{&names->background, &lp.Background}}) {
    auto url = ImageFileToDataURL(FixtureJoin(dir, *name));
    if (!url) return Fail(LoginPageInvalid(url.error()));
    *out = std::move(*url);
  }
  return pages.InsureLoginPage(std::move(lp));
}

Result<loginpagepb::GetLoginPageInfoResponse> LoginPageHandler::GetInfo(const Context& ctx,
                                                                        const loginpagepb::GetLoginPageInfoRequest&) {
  auto page = pages_->GetConfigInfo(ctx);
  if (!page) return Fail(LoginPageInvalid(page.error()));
  // The first dereference opens the Result, the second the page pointer, which must not be null on
  // success.
  const domain::LoginPage& p = **page;
  loginpagepb::GetLoginPageInfoResponse out;
  out.set_version(static_cast<int32_t>(p.Version));
  out.set_platform_name(p.PlatformName);
  out.set_copyright(p.Copyright);
  out.set_tab_name(p.TabName);
  out.set_icon(p.Icon);
  out.set_favicon(p.Favicon);
  out.set_background(p.Background);
  out.set_custom_bg(p.CustomBg);
  out.set_is_video(p.IsVideo);
  return out;
}

Result<loginpagepb::GetLoginPageVersionResponse> LoginPageHandler::GetVersion(
    const Context& ctx, const loginpagepb::GetLoginPageVersionRequest&) {
  auto version = pages_->GetVersion(ctx);
  if (!version) return Fail(LoginPageInvalid(version.error()));
  loginpagepb::GetLoginPageVersionResponse out;
  // The service reports 64 bits and the message holds 32, so versions are expected to stay within
  // the int32 range.
  out.set_version(static_cast<int32_t>(*version));
  return out;
}

Result<loginpagepb::UpdateLoginPageInfoResponse> LoginPageHandler::UpdateInfo(
    const Context& ctx, const loginpagepb::UpdateLoginPageInfoRequest& req) {
  // The members are filled by position, so this order must follow their declaration in
  // domain::LoginPageUpdate.
  domain::LoginPageUpdate u{req.platform_name(), req.copyright(),  req.icon(),     req.favicon(),
                            req.tab_name(),      req.background(), req.is_video()};
  // All three checks run before the loop starts, and the first failure in this order is the one
  // returned. A background may also be a video, and its check is not given is_video. Nothing is
  // stored unless all pass.
  for (auto checked : {CheckImageField("UpdateLoginPageInfoRequest", "Icon", u.Icon, ImageUse::kImage),
                       CheckImageField("UpdateLoginPageInfoRequest", "Favicon", u.Favicon, ImageUse::kImage),
                       CheckImageField("UpdateLoginPageInfoRequest", "Background", u.Background,
                                       ImageUse::kImageOrVideo)}) {
    if (!checked) return Fail(checked.error());
  }
  if (auto r = pages_->UpdateConfigInfo(ctx, u); !r) return Fail(r.error());
  return loginpagepb::UpdateLoginPageInfoResponse{};
}

Result<loginpagepb::ResetLoginPageInfoResponse> LoginPageHandler::ResetInfo(
    const Context& ctx, const loginpagepb::ResetLoginPageInfoRequest&) {
  // A failed reset is reported as Internal, unlike the read methods, which answer InvalidArgument.
  if (auto r = pages_->ResetLoginPage(ctx); !r) return Fail(rpc::StatusError(rpc::Code::kInternal, r.error().text()));
  return loginpagepb::ResetLoginPageInfoResponse{};
}

Result<void> LoginPageHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("login page handler: the method table and the gateway are needed");
  }
  using H = LoginPageHandler;
  // shared_from_this needs the handler to be owned by a shared_ptr already, which
  // MakeLoginPageHandler sees to; on a plain object it would throw.
  MethodBinder<H> bind(*opts.Methods, kLoginPageServiceName, shared_from_this());
  // All four bindings are attempted while the list is built, so an error returned here does not
  // mean that the later ones were skipped.
  for (auto r : {bind("GetInfo", &H::GetInfo), bind("GetVersion", &H::GetVersion), bind("UpdateInfo", &H::UpdateInfo),
                 bind("ResetInfo", &H::ResetInfo)}) {
    if (!r) return r;
  }
  // The gateway comes after the bindings, and its failure is only logged: registration still
  // succeeds and the bound methods stay in the table.
  if (auto r = opts.GatewayMux->RegisterInProcess(kLoginPageServiceName, opts.Methods); !r) {
    log::Errorf("register handler error: %s", r.error().text());
  }
  return {};
}

std::shared_ptr<IHandler> MakeLoginPageHandler(const config::Config& conf,
                                               std::shared_ptr<domain::ILoginPageService> pages) {
  log::Info("insure login page is exist");
  // The service is used by reference here and moved into the handler afterwards; the order
  // matters, because `pages` is empty after the move.
  if (auto r = InsureLoginPageFromFixtures(*pages, conf.fixturePath); !r) {
    log::Fatalw("insure  login page failed", "error", r.error());
  }
  return std::make_shared<LoginPageHandler>(std::move(pages));
}

}  // namespace orvane::apiserver::handler
