// The REST requests of the API server whose body stays at the small public
// limit whatever they carry: a token (real or made up) must not buy a large
// body where no body is needed. These are the sign-in routes, which take a
// user name and a password or a code, and every request that the
// authorization step refuses whoever sends it: a path and method in neither
// of its tables (authenticate-with-password over REST, say), or no route at
// all. Only the other routes give a request with credentials the full limit.
#pragma once

#include <string_view>

namespace orvane::apiserver {

// `path`: the request's path as sent, without its query.
bool SmallBodyRoute(std::string_view method, std::string_view path);

}  // namespace orvane::apiserver
