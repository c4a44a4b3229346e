// The gRPC interceptors of the API server and the gateway's error
// translation. The unary chain, outermost first: tracing, error translation
// (GRPCErrorsI18n), the failure guard, the direct-call authorization hook,
// then (when auditing is on) the audit interceptor.
#pragma once

#include <string_view>

#include "pkg/gateway/mux.h"
#include "pkg/rpc/method_table.h"

namespace orvane::apiserver {

// A server span per call (the caller's trace context from the metadata), the
// request and response as message events, the status code as an attribute.
rpc::UnaryInterceptor TracingInterceptor();

// A translatable error of the rest of the chain becomes a status error of
// its code with its text in the language of the metadata
// "grpcgateway-accept-language" (English without it); other results pass
// unchanged, and so does an error whose translation fails.
rpc::UnaryInterceptor GRPCErrorsI18n();

// The gateway's form: the language from the request's Accept-Language.
gateway::ErrorTranslator ErrorsI18n();

// The translation both use: a status error of the translatable error's code
// with its text in `accept_language`; nothing when `err` is not translatable
// or cannot be translated.
std::optional<Error> TranslateI18nError(const Error& err, std::string_view accept_language);

// Who may call a method directly over gRPC (not through the gateway, whose
// REST routes were checked already). The permission tables arrive with the
// authorization subsystem; until then every direct call is let through, as
// the REST side lets every route through.
rpc::PermissionFunc DirectCallPermission();

}  // namespace orvane::apiserver
