// The REST authorization tables: which routes are public, and which platform
// permissions open the others. The API server's authorization step
// (authz.h) and its check of direct gRPC callers decide by them; the API
// reference is generated from them. This library holds the tables and their
// matching only, so that a small tool can link it without the server.
//
// Table keys are URL paths; a "*" segment stands for one path segment. A key
// without "*" is found by one map lookup; only when that does not decide are
// the keys with "*" tried. The tables are compiled once, on first use, and
// only read afterwards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::apiserver::middleware {

// `path` is a decoded URL path; methods compare without regard to case.
bool IsPublicPath(std::string_view path, std::string_view method);
// The candidate permissions of a path and method (any one suffices); empty
// when none applies.
std::vector<std::string> PathPermissions(std::string_view path, std::string_view method);

// Compiles the tables now rather than on the first request.
void PrepareRouteTables();

// Sizes of the compiled tables: keys of the public table, and (permission,
// path) entries of the permission table.
struct TableSizes {
  size_t publicKeys = 0;
  size_t permissionEntries = 0;
  size_t permissionKeys = 0;
};
TableSizes CompiledTableSizesForTest();

// Every permission the route tables may ask for, each once, in table order.
std::vector<std::string> RoutePermissions();

// A route template ("/apis/orvane.io/v1alpha1/users/{id}") as the tables see
// a request of it: every variable, and every "*" or "**" pattern segment,
// becomes the one segment kTemplateVariable, which only the tables' "*"
// segments match. A variable's own pattern is not expanded: the gateway
// fills it from one request field.
inline constexpr std::string_view kTemplateVariable = "{}";
std::string TablePathOfTemplate(std::string_view tmpl);

}  // namespace orvane::apiserver::middleware
