/*
 * Builds the steps that wrap a unary call: tracing, translation of errors, token limits and the
 * permission check for direct gRPC calls. Each interceptor either refuses the call itself or hands
 * it to `next`, and two of them pass on a changed context that the inner steps must receive. Error
 * translation is shared between the gRPC side and the REST gateway. The permission check finds a
 * method's REST routes in its proto annotations and looks them up in the REST permission tables,
 * so both ways in are judged by the same entries.
 */
#include "internal/apiserver/interceptors.h"

#include <map>
#include <set>

#include <google/protobuf/descriptor.h>

#include "google/api/annotations.pb.h"

#include "internal/apiserver/handler/errs_mapping.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/trace/grpc_span.h"
#include "internal/infra/utils/token.h"
#include "internal/infra/utils/token_scope.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver {
namespace {

// "ipv4:127.0.0.1:5000" -> "127.0.0.1:5000"; "ipv6:[::1]:5000" -> "[::1]:5000".
std::string_view PeerAddress(std::string_view peer) {
  // The result is a view into `peer`, so it must not outlive that text. A peer of another scheme,
  // such as "unix:/tmp/s", comes back whole.
  for (std::string_view prefix : {"ipv4:", "ipv6:"}) {
    if (peer.starts_with(prefix)) return peer.substr(prefix.size());
  }
  return peer;
}


}  // namespace

rpc::UnaryInterceptor TracingInterceptor() {
  return [](const Context& ctx, const rpc::Message& req, const rpc::UnaryServerInfo& info,
            const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    // May be null when the context carries no server call; the span then starts with an empty
    // peer.
    const rpc::ServerCall* call = rpc::CallOf(ctx);
    std::string_view peer = call ? PeerAddress(call->peer()) : std::string_view();
    auto server_span = trace::StartGrpcServerSpan(ctx, info.full_method, rpc::IncomingMetadataOf(ctx), peer);
    // The sizes are worked out only for a span that keeps them.
    const bool recording = server_span.span->recording();
    if (recording) trace::RecordMessage(*server_span.span, true, 1, req.ByteSizeLong());
    // The span's context, not the incoming one, goes to the handler, so spans started inside
    // become children of this one.
    Result<rpc::MessagePtr> result = next(server_span.ctx, req);
    if (result) {
      // A successful result can still hold a null message, so the pointer is tested before its
      // size is asked for.
      if (*result && recording) trace::RecordMessage(*server_span.span, false, 1, (*result)->ByteSizeLong());
      trace::EndGrpcServerSpan(*server_span.span, 0, "");
    } else {
      // The error is turned into a status for the span alone; the caller gets the original result.
      rpc::Status st = rpc::FromError(result.error());
      trace::EndGrpcServerSpan(*server_span.span, static_cast<int>(st.code), st.message);
    }
    return result;
  };
}

// Returns nothing when the error is not a translatable one or the translation fails, which tells
// callers to keep the original error.
std::optional<Error> TranslateI18nError(const Error& err, std::string_view accept_language) {
  auto i18n = errs::ParseI18nError(err, handler::ErrsMappingTable());
  if (!i18n) return std::nullopt;
  auto text = errs::Translate(*i18n, accept_language);
  if (!text) return std::nullopt;
  // An empty translation falls back to the error's own text, so the caller does not receive a
  // blank message. The status code comes from the parsed error.
  return rpc::StatusError(i18n->code, text->empty() ? i18n->Error() : *text);
}

rpc::UnaryInterceptor GRPCErrorsI18n() {
  return [](const Context& ctx, const rpc::Message& req, const rpc::UnaryServerInfo&,
            const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    Result<rpc::MessagePtr> result = next(ctx, req);
    if (result) return result;
    // The gRPC gateway convention forwards the HTTP Accept-Language header under this prefixed
    // name. A direct gRPC caller gets English unless it sends the same key.
    std::string lang = rpc::IncomingMetadataOf(ctx).First("grpcgateway-accept-language");
    if (lang.empty()) lang = "en";
    if (auto translated = TranslateI18nError(result.error(), lang)) return Fail(std::move(*translated));
    return result;
  };
}

// The gateway's counterpart of GRPCErrorsI18n: it reads the language from the HTTP request itself
// and hands back the given error when there is no translation.
gateway::ErrorTranslator ErrorsI18n() {
  return [](const http::Request& request, const Error& err) -> Error {
    std::string lang = request.headers.First("Accept-Language");
    if (lang.empty()) lang = "en";
    if (auto translated = TranslateI18nError(err, lang)) return std::move(*translated);
    return err;
  };
}

// Gives the verb and table path of each REST binding of a method. A malformed name, an unknown
// method and one without an HTTP annotation all give an empty list, which DirectCallPermission
// takes to mean that REST does not serve the method.
std::vector<std::pair<std::string, std::string>> RestRoutesOf(std::string_view full_method) {
  std::vector<std::pair<std::string, std::string>> out;
  // "/pkg.Service/Method" -> "pkg.Service.Method"
  if (!full_method.starts_with('/')) return out;
  std::string name(full_method.substr(1));
  const size_t slash = name.find('/');
  if (slash == std::string::npos) return out;
  // The descriptor pool wants dots throughout: "/v1alpha1.role.Role/GetRole" is looked up as
  // "v1alpha1.role.Role.GetRole".
  name[slash] = '.';
  const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  if (method == nullptr || !method->options().HasExtension(google::api::http)) return out;
  const google::api::HttpRule& top = method->options().GetExtension(google::api::http);
  // The main rule and its additional bindings are treated alike. The pointers lead into the
  // descriptor's options, which live as long as the generated pool.
  std::vector<const google::api::HttpRule*> rules = {&top};
  for (const auto& extra : top.additional_bindings()) rules.push_back(&extra);
  for (const auto* rule : rules) {
    std::string verb, path;
    switch (rule->pattern_case()) {
      case google::api::HttpRule::kGet: verb = "GET", path = rule->get(); break;
      case google::api::HttpRule::kPut: verb = "PUT", path = rule->put(); break;
      case google::api::HttpRule::kPost: verb = "POST", path = rule->post(); break;
      case google::api::HttpRule::kDelete: verb = "DELETE", path = rule->delete_(); break;
      case google::api::HttpRule::kPatch: verb = "PATCH", path = rule->patch(); break;
      case google::api::HttpRule::kCustom: verb = rule->custom().kind(), path = rule->custom().path(); break;
      // Inside the switch, `continue` moves on to the next rule, so a binding without a pattern
      // adds no route.
      default: continue;
    }
    // The template is rewritten into the form the permission tables use as a key; the raw
    // annotation path might not be found there.
    out.emplace_back(std::move(verb), middleware::TablePathOfTemplate(path));
  }
  return out;
}

bool RefusesPersonalAccessTokens(std::string_view full_method) {
  // A credential or recovery address set with a leaked token would outlast
  // the token's revocation: a password, a new token, an SSH key, the e-mail
  // address or phone number a password reset goes to, a second factor.
  static const std::set<std::string, std::less<>> methods = {
      "/v1alpha1.currentuser.Account/UpdatePassword",
      "/v1alpha1.currentuser.Account/SetCurrentUserPassword",
      "/v1alpha1.user.Users/SetUserPassword",
      "/v1alpha1.currentuser.Account/CreateAccessToken",
      "/v1alpha1.user.Users/CreateUserAccessToken",
      "/v1alpha1.currentuser.Account/UpdateEmail",
      "/v1alpha1.user.Users/UpdateUser",  // overwrites the account's e-mail address
      "/v1alpha1.currentuser.Account/UpdatePhone",
      "/v1alpha1.currentuser.Account/CreateSSHKey",
      "/v1alpha1.currentuser.Account/UpdateSSHKey",
      "/v1alpha1.currentuser.Account/DeleteSSHKey",
      "/v1alpha1.user.Users/ResetUserMFA",
  };
  // Matches full names exactly, so a new method that sets a credential has to be added to the list
  // by hand. The transparent comparator lets the string_view be looked up without a copy.
  return methods.contains(full_method);
}

// The methods of the current user's account.
constexpr std::string_view kAccountMethods = "/v1alpha1.currentuser.Account/";

// Looks at the caller's token up to twice: before the call for account methods, and after a failed
// call for any method. The inner steps must run with `scoped`, because the second look asks that
// same context what became of the token.
rpc::UnaryInterceptor TokenScopeInterceptor() {
  return [](const Context& ctx, const rpc::Message& req, const rpc::UnaryServerInfo& info,
            const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    const Context scoped = utils::WithTokenScope(ctx);
    // Every method of the current user's account is about its caller: a
    // refused token is told so before the request is looked at.
    if (info.full_method.starts_with(kAccountMethods)) {
      if (auto why = utils::BearerRefusalOf(scoped)) return Fail(rpc::StatusError(rpc::Code::kUnauthenticated, *why));
    }
    auto answer = next(scoped, req);
    // A call that succeeded is passed on without asking about the token, so a refused token does
    // not spoil a method that did not need it.
    if (answer) return answer;
    // A call that needed its caller and was refused because the caller's
    // genuine token opens nothing says why, whatever the step that read it
    // made of the refusal.
    if (auto why = utils::CheckedBearerRefusal(scoped)) {
      // Replaces the inner error, so the caller learns about the token and not about a secondary
      // failure.
      return Fail(rpc::StatusError(rpc::Code::kUnauthenticated, *why));
    }
    return answer;
  };
}

rpc::UnaryInterceptor PersonalAccessTokenLimits() {
  return [](const Context& ctx, const rpc::Message& req, const rpc::UnaryServerInfo& info,
            const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    // The method list is asked first, so the token is examined only for the methods on it.
    if (RefusesPersonalAccessTokens(info.full_method) && utils::PresentsOpenApiToken(ctx)) {
      return Fail(rpc::StatusError(rpc::Code::kPermissionDenied,
                                   "a personal access token cannot change a password, e-mail address, phone "
                                   "number, SSH key or second factor, nor issue access tokens: sign in with your "
                                   "password for that"));
    }
    return next(ctx, req);
  };
}

// Decides in a fixed order: methods open to direct callers, then permissions named for direct
// calls, then the REST tables. The earlier steps return for good, so a method with a direct
// permission is not opened by its REST routes.
rpc::PermissionFunc DirectCallPermission(middleware::VerifyFunc verifyFunc) {
  return [verifyFunc = std::move(verifyFunc)](const Context& ctx, std::string_view full_method,
                                              const Metadata& md) -> Result<void> {
    if (PublicToDirectCallers(full_method)) return Ok();
    const auto routes = RestRoutesOf(full_method);
    // Served to direct callers only (no REST route, or one that REST always
    // refuses): the permission named for the direct call decides.
    if (const auto direct = GrpcOnlyPermissions(full_method); routes.empty() || !direct.empty()) {
      if (middleware::AnyPermissionGranted(ctx, md.First("authorization"), direct, verifyFunc)) return Ok();
      return Fail(rpc::StatusError(rpc::Code::kPermissionDenied, "permission denied"));
    }
    // One public binding is enough to open the method, and all bindings are tried for this before
    // any permission is verified.
    for (const auto& [verb, path] : routes) {
      if (middleware::IsPublicPath(path, verb)) return Ok();
    }
    const std::string authorization = md.First("authorization");
    // With several bindings, the permissions of any one suffice: a method bound to a GET and a
    // POST route is open to a caller who meets either route's entry.
    for (const auto& [verb, path] : routes) {
      if (middleware::AnyPermissionGranted(ctx, authorization, middleware::PathPermissions(path, verb), verifyFunc)) {
        return Ok();
      }
    }
    return Fail(rpc::StatusError(rpc::Code::kPermissionDenied, "permission denied"));
  };
}

}  // namespace orvane::apiserver
