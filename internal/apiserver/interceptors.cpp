#include "internal/apiserver/interceptors.h"

#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/trace/grpc_span.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver {
namespace {

// "ipv4:127.0.0.1:5000" -> "127.0.0.1:5000"; "ipv6:[::1]:5000" -> "[::1]:5000".
std::string_view PeerAddress(std::string_view peer) {
  for (std::string_view prefix : {"ipv4:", "ipv6:"}) {
    if (peer.starts_with(prefix)) return peer.substr(prefix.size());
  }
  return peer;
}

}  // namespace

rpc::UnaryInterceptor TracingInterceptor() {
  return [](const Context& ctx, const rpc::Message& req, const rpc::UnaryServerInfo& info,
            const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    const rpc::ServerCall* call = rpc::CallOf(ctx);
    std::string_view peer = call ? PeerAddress(call->peer()) : std::string_view();
    auto server_span = trace::StartGrpcServerSpan(ctx, info.full_method, rpc::IncomingMetadataOf(ctx), peer);
    trace::RecordMessage(*server_span.span, true, 1, req.ByteSizeLong());
    Result<rpc::MessagePtr> result = next(server_span.ctx, req);
    if (result) {
      if (*result) trace::RecordMessage(*server_span.span, false, 1, (*result)->ByteSizeLong());
      trace::EndGrpcServerSpan(*server_span.span, 0, "");
    } else {
      rpc::Status st = rpc::FromError(result.error());
      trace::EndGrpcServerSpan(*server_span.span, static_cast<int>(st.code), st.message);
    }
    return result;
  };
}

std::optional<Error> TranslateI18nError(const Error& err, std::string_view accept_language) {
  auto i18n = errs::ParseI18nError(err);
  if (!i18n) return std::nullopt;
  auto text = errs::Translate(*i18n, accept_language);
  if (!text) return std::nullopt;
  return rpc::StatusError(i18n->code, text->empty() ? i18n->Error() : *text);
}

rpc::UnaryInterceptor GRPCErrorsI18n() {
  return [](const Context& ctx, const rpc::Message& req, const rpc::UnaryServerInfo&,
            const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    Result<rpc::MessagePtr> result = next(ctx, req);
    if (result) return result;
    std::string lang = rpc::IncomingMetadataOf(ctx).First("grpcgateway-accept-language");
    if (lang.empty()) lang = "en";
    if (auto translated = TranslateI18nError(result.error(), lang)) return Fail(std::move(*translated));
    return result;
  };
}

gateway::ErrorTranslator ErrorsI18n() {
  return [](const http::Request& request, const Error& err) -> Error {
    std::string lang = request.headers.First("Accept-Language");
    if (lang.empty()) lang = "en";
    if (auto translated = TranslateI18nError(err, lang)) return std::move(*translated);
    return err;
  };
}

rpc::PermissionFunc DirectCallPermission() {
  return [](const Context&, std::string_view, const Metadata&) -> Result<void> { return Ok(); };
}

}  // namespace orvane::apiserver
