// The gRPC interceptors of the API server and the gateway's error
// translation. The unary chain (apiserver.cpp), outermost first: readiness
// (a call before the first authorization snapshots is refused), the answers
// of dependency failures (dependency_failures.h), the client's address
// (client_address.h: forwarded addresses only from the listed proxies),
// tracing, error translation (GRPCErrorsI18n), the failure guard, the
// refusal of control characters in text (rpc::NulTextInterceptor), the
// token scope (one check of the caller's token for the whole call), the
// direct-call authorization hook, the limits of personal access tokens,
// then (when auditing is on) the audit interceptor.
#pragma once

#include <string_view>

#include <string>
#include <utility>
#include <vector>

#include "internal/apiserver/direct_call_permissions.h"
#include "internal/apiserver/middleware/authz.h"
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
// REST routes were checked already): the same rule as the method's REST
// routes (its google.api.http bindings) get from the authorization tables.
// A method is open when one of its routes is public; otherwise the caller's
// "authorization" metadata must carry a token whose platform roles grant one
// of the candidate permissions of one of its routes (`verifyFunc`, the verify
// service's VerifyGlobalPermission). A method without a REST route, or whose
// routes no table lists, is refused unless GrpcOnlyPermissions names it.
// Refusals are PermissionDenied "permission denied".
rpc::PermissionFunc DirectCallPermission(middleware::VerifyFunc verifyFunc);

// Opens the call's token scope (utils::WithTokenScope): the caller's bearer
// token is checked once, by whichever step reads it first (the direct-call
// permission check, an interceptor, the handler), and every later reader of
// the call takes that answer. It stands before every step that reads the
// caller. A call that fails after its caller's token was found genuine but
// refused (not a bearer kind, outside its times, its account disabled or
// deleted) is answered Unauthenticated with the reason instead; a call of
// the current user's account (v1alpha1.currentuser.Account) with such a
// token is answered so before it runs.
rpc::UnaryInterceptor TokenScopeInterceptor();

// Refuses, with PermissionDenied, a call of a method that changes a password
// or issues an access token when the caller presents a personal access token
// (an open-API token). It runs for every call, the gateway's in-process calls
// included, so REST and gRPC callers get the same refusal.
rpc::UnaryInterceptor PersonalAccessTokenLimits();
// Whether a method is one of those.
bool RefusesPersonalAccessTokens(std::string_view full_method);

// The table paths of a method's REST routes, (HTTP verb, path) in binding
// order: each template variable (and "*" / "**" pattern) written as one
// segment that no table key names literally. Empty for a method without
// routes or unknown to the descriptor pool.
std::vector<std::pair<std::string, std::string>> RestRoutesOf(std::string_view full_method);

}  // namespace orvane::apiserver
