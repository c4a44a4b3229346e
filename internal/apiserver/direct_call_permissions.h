// The two exceptions of the check of direct gRPC callers to "a method is
// called as its REST routes are authorized": methods served over gRPC only,
// and methods open to direct callers although REST refuses their route.
// Plain data, beside the REST tables (middleware/route_permissions.h), so
// that the API reference generator reads them without linking the server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::apiserver {

// The platform permissions of the methods served over gRPC only (no REST
// route, or one REST always refuses): a direct caller must hold one of them.
// Empty for every other method. `full_method` is "/pkg.Service/Method".
std::vector<std::string> GrpcOnlyPermissions(std::string_view full_method);
// Methods open to every direct caller although their REST route is refused
// (the password sign-in).
bool PublicToDirectCallers(std::string_view full_method);

}  // namespace orvane::apiserver
