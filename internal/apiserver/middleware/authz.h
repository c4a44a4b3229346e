// The REST authorization step of the router. A request on a public path
// (method and path in the public table) goes through without a token; any
// other request needs one of the platform permissions that the permission
// table gives its path and method, checked through `verifyFunc` with the
// request's Authorization header as the call's only metadata. Everything
// else, unknown paths and unlisted methods included, is refused with HTTP 403
// and {"code":7,"message":"permission denied"}. Folder and workspace routes
// are public here: their handlers check folder and workspace rights.
//
// The tables and their matching are in route_permissions.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiserver/middleware/route_permissions.h"
#include "internal/infra/types/permission.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/http/message.h"
#include "pkg/rpc/http_router.h"

namespace orvane::apiserver::middleware {

// Granted or not; an error counts as not granted.
using VerifyFunc = std::function<Result<bool>(const Context&, const types::Permission&)>;
// Whether the router has a route for the request. A request without one gets
// the router's not-found answer (404, "404 page not found") and goes no
// further: neither a permission check nor the rest of the chain runs.
using RouteFunc = std::function<bool(const http::Request&)>;

// The refusal body.
inline constexpr std::string_view kDeniedBody = R"({"code":7,"message":"permission denied"})";

// A request whose permission is not granted because its genuine bearer
// token opens nothing (not a bearer kind, outside its times, its account
// disabled or deleted) gets HTTP 401 with UnauthenticatedBody(reason).
rpc::Middleware Authz(VerifyFunc verifyFunc, RouteFunc routed = nullptr);

// {"code":16,"message":why}: the refusal of a request whose token opens nothing.
std::string UnauthenticatedBody(std::string_view why);

// The context the checks of a request run under: the time limit the
// request asks for (its Grpc-Timeout header, which the gateway gives the
// call too), so that a check cannot outlast the request it decides on.
Context RequestContext(const http::Request& request);

// Tries `permissions` in order and stops at the first grant. Each check gets
// a child of `parent` whose incoming metadata holds exactly
// "authorization" = `authorization`, in one token scope
// (utils::WithTokenScope): the token is checked once for all of them.
bool AnyPermissionGranted(const Context& parent, std::string_view authorization,
                          const std::vector<std::string>& permissions, const VerifyFunc& verifyFunc);

// The path as the gateway matches it: every percent-escape decoded, an
// escaped "/" (%2F) included, since the gateway splits the decoded path. A
// malformed escape leaves the path as it was (the gateway matches no route).
std::string DecodedPath(std::string_view raw);

}  // namespace orvane::apiserver::middleware
