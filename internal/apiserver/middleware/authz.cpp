#include "internal/apiserver/middleware/authz.h"

#include <utility>

#include "internal/infra/log/log.h"
#include "internal/infra/utils/token_scope.h"
#include "pkg/base/hex.h"
#include "pkg/base/metadata.h"
#include "pkg/gateway/header_rules.h"

namespace orvane::apiserver::middleware {

std::string UnauthenticatedBody(std::string_view why) {
  // The reasons are our own fixed texts; a quote or backslash is escaped
  // all the same.
  std::string body = R"({"code":16,"message":")";
  for (char c : why) {
    if (c == '"' || c == '\\') body += '\\';
    body += c;
  }
  body += "\"}";
  return body;
}

std::string DecodedPath(std::string_view raw) {
  // Most paths hold no escape: they are taken whole, not byte by byte.
  size_t i = raw.find('%');
  if (i == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  out.append(raw.substr(0, i));
  for (; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::string(raw);
    int hi = HexDigitValue(raw[i + 1]), lo = HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::string(raw);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Context RequestContext(const http::Request& request) {
  Context ctx = Context::Background();
  // A malformed time limit is the gateway's to refuse; the check then runs
  // without one.
  if (auto timeout = gateway::GrpcTimeout(request); timeout && *timeout) ctx = ctx.WithTimeout(**timeout);
  return ctx;
}

bool AnyPermissionGranted(const Context& parent, std::string_view authorization,
                          const std::vector<std::string>& permissions, const VerifyFunc& verifyFunc) {
  if (permissions.empty()) return false;
  IncomingMetadata md;
  md.md.Append("authorization", std::string(authorization));
  // One token check for all the permissions tried (a scope the caller opened
  // already, for this token, serves too).
  const Context ctx = utils::WithTokenScope(parent).WithValue(std::move(md));
  for (const auto& p : permissions) {
    auto granted = verifyFunc(ctx, types::Permission(p));
    if (granted && *granted) return true;
  }
  return false;
}

rpc::Middleware Authz(VerifyFunc verifyFunc, RouteFunc routed) {
  PrepareRouteTables();  // the tables are ready before the first request
  return [verifyFunc = std::move(verifyFunc), routed = std::move(routed)](
             const http::Request& request, http::ResponseWriter& writer, const http::Handler& next) {
    // No route: the router's not-found answer, and nothing else runs.
    if (routed && !routed(request)) {
      writer.Reply(404, "text/plain; charset=utf-8", "404 page not found");
      return;
    }
    const std::string p = DecodedPath(rpc::PathOf(request));
    if (IsPublicPath(p, request.method)) return next(request, writer);
    const std::vector<std::string> perms = PathPermissions(p, request.method);
    log::Debugw("Authz", "path", p, "perms", perms);
    const std::vector<std::string>& auth = request.headers.Get("Authorization");
    const std::string authorization = auth.empty() ? std::string() : auth.front();
    const Context scoped = utils::WithTokenScope(RequestContext(request));
    if (AnyPermissionGranted(scoped, authorization, perms, verifyFunc)) return next(request, writer);
    // A genuine token that opens nothing is told why, not that it lacks a
    // permission.
    if (!perms.empty() && !authorization.empty()) {
      if (auto why = utils::BearerRefusalOf(scoped, authorization)) {
        http::Response refused;
        refused.status = 401;
        refused.headers.Set("content-type", "application/json");
        refused.headers.Set("www-authenticate", *why);
        refused.body = UnauthenticatedBody(*why);
        writer.Reply(std::move(refused));
        return;
      }
    }
    writer.Reply(403, "application/json", std::string(kDeniedBody));
  };
}

}  // namespace orvane::apiserver::middleware
