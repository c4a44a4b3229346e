/*
 * Sorts a request by method and path alone. The path is decoded once, tested against the sign-in
 * list and, when that does not match, looked up in the authorization step's tables.
 */
#include "internal/apiserver/small_body_routes.h"

#include <string>

#include "internal/apiserver/middleware/authz.h"

namespace orvane::apiserver {
namespace {

constexpr std::string_view kApiPrefixes[] = {"/apis/orvane.io/v1alpha1/", "/apis/orvane.io/v1alpha2/",
                                                  "/apis/orvane.io/v1alpha3/"};

bool SignIn(std::string_view method, std::string_view path) {
  if (method != "POST") return false;
  for (std::string_view prefix : kApiPrefixes) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view rest = path.substr(prefix.size());
    // The match is exact: "login/x" is no sign-in route and falls through to the table check.
    return rest == "login" || rest == "refresh-token" || rest == "session-limit" || rest == "oidc/token" ||
           rest == "sms/verification";
  }
  return false;
}

}  // namespace

bool SmallBodyRoute(std::string_view method, std::string_view path) {
  // Judged on the path as the authorization step sees it.
  const std::string decoded = middleware::DecodedPath(path);
  if (SignIn(method, decoded)) return true;
  // DELETE on ".../login" fails SignIn's POST test, is found in neither table here, and so stays
  // small.
  return !middleware::IsPublicPath(decoded, method) && middleware::PathPermissions(decoded, method).empty();
}

}  // namespace orvane::apiserver
