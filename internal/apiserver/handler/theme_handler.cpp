/*
 * Serves the general, login page and footer themes over gRPC and REST, all from one theme service.
 * Each RPC method passes the service's result to ThemeConfig, ThemeCss or ThemeDone, which build
 * the response or turn a failure into a status error. The general and login style sheets also get
 * REST routes of their own, which write the shared record straight to the socket and fall back to
 * the gateway when the read fails. MakeThemeHandler hands the fixture files to the service before
 * it creates the handler, and RegisterToServer then binds the methods, the gateway and the routes
 * in that order.
 */
#include "internal/apiserver/handler/theme_handler.h"

#include <chrono>

#include "internal/apiserver/handler/login_page_fixture.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/log.h"
#include "pkg/http/server.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

// Used for the method table and for the gateway's in-process binding, which have to agree on the
// name.
constexpr char kThemeServiceName[] = "v1alpha1.theme.Theme";
constexpr char kThemeCssPath[] = "/apis/orvane.io/v1alpha1/themes/theme.css";
constexpr char kLoginThemeCssPath[] = "/apis/orvane.io/v1alpha1/themes/login_page.css";
// A store read of a style-sheet request takes no longer than this.
constexpr auto kStyleSheetReadLimit = std::chrono::seconds(10);

// GET of a style sheet, served from the store's cached record itself: the
// record is shared and never changed, so its text is written to the socket
// as it is, without a copy per response (every anonymous page load asks for
// it). A store error is left to the gateway, which answers it in the API's
// error frame.
http::Handler StyleSheetRoute(std::shared_ptr<domain::IThemeService> themes,
                              Result<domain::ThemePtr> (domain::IThemeService::*read)(const Context&),
                              http::Handler gateway) {
  // The handler outlives this call, so it owns its share of the service and a copy of the gateway
  // handler. The member pointer selects GetTheme or GetLoginTheme, which lets one function serve
  // both routes.
  return [themes = std::move(themes), read, gateway = std::move(gateway)](const http::Request& request,
                                                                         http::ResponseWriter& writer) {
    // The context starts from Background, so the time limit is what ends a read that hangs.
    auto theme = ((*themes).*read)(Context::Background().WithTimeout(kStyleSheetReadLimit));
    // Nothing has been written at this point, so the gateway can still send a complete answer with
    // its own status and headers.
    if (!theme) return gateway(request, writer);
    const domain::ThemePtr held = *theme;  // keeps the text alive while it is written
    http::Headers headers;
    headers.Set("Content-Type", "text/css");
    // Length and body come from the same held record. If the theme were read again for the body, a
    // save in between could announce 100 bytes and send 120.
    headers.Set("Content-Length", std::to_string(held->Css.size()));
    // Served to anonymous callers from an administrator's text: never to be
    // read as anything but a style sheet.
    headers.Set("X-Content-Type-Options", "nosniff");
    // The body is written only after the headers went out; if writing them fails there is nothing
    // left to do for this request.
    if (writer.WriteHeader(200, headers)) writer.Write(held->Css);
  };
}

// All three helpers below report failures through this function, so a failed read gets the same
// code as a refused change, with the text of the original error.
Error ThemeStoreError(const Error& e) { return rpc::StatusError(rpc::Code::kInvalidArgument, e.text()); }

// A zero time becomes "0" instead of whatever its conversion would give. Other times are
// milliseconds in decimal: one second after the epoch is "1000".
std::string ThemeTimeText(const types::Time& t) { return t.IsZero() ? "0" : std::to_string(t.UnixMS()); }

// Works for any response type with these five setters, which is how the three themes share it. A
// successful result must hold a non-null record, as it is dereferenced without a further check.
// The text is copied because the message owns its strings, while the record stays shared.
template <class Resp>
Result<Resp> ThemeConfig(const Result<domain::ThemePtr>& r) {
  if (!r) return Fail(ThemeStoreError(r.error()));
  Resp out;
  out.set_id((*r)->ID);
  out.set_name((*r)->Name);
  out.set_css((*r)->Css);
  out.set_created_at(ThemeTimeText((*r)->CreatedAt));
  out.set_updated_at(ThemeTimeText((*r)->UpdatedAt));
  return out;
}

// HttpBody carries the raw text with its content type, so the gateway can answer plain CSS instead
// of a JSON object. Unlike StyleSheetRoute, this copies the text.
Result<google::api::HttpBody> ThemeCss(const Result<domain::ThemePtr>& r) {
  if (!r) return Fail(ThemeStoreError(r.error()));
  google::api::HttpBody body;
  body.set_content_type("text/css");
  body.set_data((*r)->Css);
  return body;
}

template <class Resp>
Result<Resp> ThemeDone(const Result<void>& r) {
  if (!r) return Fail(ThemeStoreError(r.error()));
  return Resp{};
}

}  // namespace

// All three files are read before the service is called, so a missing or unreadable one returns
// its error with no theme touched.
Result<void> InsureThemesFromFixtures(domain::IThemeService& themes, const std::string& fixturePath) {
  const std::string dir = FixtureJoin(fixturePath, "theme");
  auto theme = ReadFixtureFile(FixtureJoin(dir, "theme.css"));
  if (!theme) return std::unexpected(theme.error());
  auto footer = ReadFixtureFile(FixtureJoin(dir, "footer.html"));
  if (!footer) return std::unexpected(footer.error());
  auto login = ReadFixtureFile(FixtureJoin(dir, "login_page.css"));
  if (!login) return std::unexpected(login.error());
  // The order is theme, login page, footer, which is not the order of reading above. The three
  // values have the same type, so a mix-up would compile.
  return themes.InsureThemes(*theme, *login, *footer);
}

// Answers gRPC callers, and style sheet requests that reach the gateway: those handed over after a
// failed read, or those made when no router was given.
Result<google::api::HttpBody> ThemeHandler::GetThemeCSS(const Context& ctx, const themepb::GetThemeCSSRequest&) {
  return ThemeCss(themes_->GetTheme(ctx));
}
Result<themepb::GetThemeConfigResponse> ThemeHandler::GetThemeConfig(const Context& ctx,
                                                                     const themepb::GetThemeConfigRequest&) {
  return ThemeConfig<themepb::GetThemeConfigResponse>(themes_->GetTheme(ctx));
}
// The response carries no theme, so a caller that wants the new update time has to read the
// configuration again.
Result<themepb::SetThemeConfigResponse> ThemeHandler::SetThemeConfig(const Context& ctx,
                                                                     const themepb::SetThemeConfigRequest& req) {
  return ThemeDone<themepb::SetThemeConfigResponse>(themes_->SetTheme(ctx, req.css()));
}
Result<themepb::ResetThemeConfigResponse> ThemeHandler::ResetThemeConfig(const Context& ctx,
                                                                         const themepb::ResetThemeConfigRequest&) {
  return ThemeDone<themepb::ResetThemeConfigResponse>(themes_->ResetTheme(ctx));
}
Result<google::api::HttpBody> ThemeHandler::GetLoginThemeCSS(const Context& ctx,
                                                             const themepb::GetLoginThemeCSSRequest&) {
  return ThemeCss(themes_->GetLoginTheme(ctx));
}
Result<themepb::GetLoginThemeConfigResponse> ThemeHandler::GetLoginThemeConfig(
    const Context& ctx, const themepb::GetLoginThemeConfigRequest&) {
  return ThemeConfig<themepb::GetLoginThemeConfigResponse>(themes_->GetLoginTheme(ctx));
}
Result<themepb::SetLoginThemeConfigResponse> ThemeHandler::SetLoginThemeConfig(
    const Context& ctx, const themepb::SetLoginThemeConfigRequest& req) {
  return ThemeDone<themepb::SetLoginThemeConfigResponse>(themes_->SetLoginTheme(ctx, req.css()));
}
Result<themepb::ResetLoginThemeConfigResponse> ThemeHandler::ResetLoginThemeConfig(
    const Context& ctx, const themepb::ResetLoginThemeConfigRequest&) {
  return ThemeDone<themepb::ResetLoginThemeConfigResponse>(themes_->ResetLoginTheme(ctx));
}
// The footer travels in the css field although its fixture is an HTML file; this lets it use the
// same helpers as the two style sheets.
Result<themepb::GetFooterThemeConfigResponse> ThemeHandler::GetFooterThemeConfig(
    const Context& ctx, const themepb::GetFooterThemeConfigRequest&) {
  return ThemeConfig<themepb::GetFooterThemeConfigResponse>(themes_->GetFooterTheme(ctx));
}
Result<themepb::SetFooterThemeConfigResponse> ThemeHandler::SetFooterThemeConfig(
    const Context& ctx, const themepb::SetFooterThemeConfigRequest& req) {
  return ThemeDone<themepb::SetFooterThemeConfigResponse>(themes_->SetFooterTheme(ctx, req.css()));
}
Result<themepb::ResetFooterThemeConfigResponse> ThemeHandler::ResetFooterThemeConfig(
    const Context& ctx, const themepb::ResetFooterThemeConfigRequest&) {
  return ThemeDone<themepb::ResetFooterThemeConfigResponse>(themes_->ResetFooterTheme(ctx));
}

// The method table and the gateway are required and checked first, so this failure leaves nothing
// half registered. The router is optional.
Result<void> ThemeHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("theme handler: the method table and the gateway are needed");
  }
  using H = ThemeHandler;
  // shared_from_this throws unless a shared_ptr already owns the handler, so a handler on the
  // stack cannot be registered.
  MethodBinder<H> bind(*opts.Methods, kThemeServiceName, shared_from_this());
  // The whole list is built before the loop starts, so every bind runs even if an early one fails;
  // the first failure in list order is then returned.
  for (auto r : {
           bind("GetThemeCSS", &H::GetThemeCSS),
           bind("GetThemeConfig", &H::GetThemeConfig),
           bind("SetThemeConfig", &H::SetThemeConfig),
           bind("ResetThemeConfig", &H::ResetThemeConfig),
           bind("GetLoginThemeCSS", &H::GetLoginThemeCSS),
           bind("GetLoginThemeConfig", &H::GetLoginThemeConfig),
           bind("SetLoginThemeConfig", &H::SetLoginThemeConfig),
           bind("ResetLoginThemeConfig", &H::ResetLoginThemeConfig),
           bind("GetFooterThemeConfig", &H::GetFooterThemeConfig),
           bind("SetFooterThemeConfig", &H::SetFooterThemeConfig),
           bind("ResetFooterThemeConfig", &H::ResetFooterThemeConfig),
       }) {
    if (!r) return r;
  }
  // A failure here is logged and registration goes on, unlike a failed bind: the methods are
  // already in the table by now.
  if (auto r = opts.GatewayMux->RegisterInProcess(kThemeServiceName, opts.Methods); !r) {
    log::Errorf("register handler error: %s", r.error().text());
  }
  // The two style sheets over REST: exact routes, ahead of the gateway.
  if (opts.Router != nullptr) {
    // One gateway handler is made and copied into both routes as their fallback.
    const http::Handler gateway = opts.GatewayMux->AsHandler();
    opts.Router->Handle("GET", kThemeCssPath, StyleSheetRoute(themes_, &domain::IThemeService::GetTheme, gateway));
    opts.Router->Handle("GET", kLoginThemeCssPath,
                        StyleSheetRoute(themes_, &domain::IThemeService::GetLoginTheme, gateway));
  }
  return {};
}

std::shared_ptr<IHandler> MakeThemeHandler(const config::Config& conf, std::shared_ptr<domain::IThemeService> themes) {
  log::Info("insure themes is exist");
  // Has to run before the move below, which leaves themes empty.
  if (auto r = InsureThemesFromFixtures(*themes, conf.fixturePath); !r) {
    log::Fatalw("insure theme failed", "error", r.error());
  }
  // Creating it with make_shared is what allows RegisterToServer to call shared_from_this later.
  return std::make_shared<ThemeHandler>(std::move(themes));
}

}  // namespace orvane::apiserver::handler
