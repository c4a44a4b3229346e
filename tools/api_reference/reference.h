// The API reference: every REST route of the schemas (their google.api.http
// bindings) with its method, path, request and response messages, the gRPC
// method it calls and the permission it needs, then every message and
// enumeration those reach, with the fields' types and the schemas' comments.
// Rendered as Markdown, in a fixed order, so that the checked-in copy can be
// compared with a fresh one byte for byte.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace orvane::api_reference {

struct Options {
  // Services served by the audit server rather than the API server: their
  // callers present the audit intake token, not a platform permission.
  std::set<std::string, std::less<>> auditServerServices;
};

// Who may call one REST route of the API server, as its authorization tables
// say: "public", the permissions of which any one suffices, or refused. For a
// route REST refuses, what a direct gRPC caller needs when that differs.
// `verb` is the HTTP method, `path` the route template, `fullMethod`
// "/pkg.Service/Method".
std::string RouteAccess(std::string_view verb, std::string_view path, std::string_view fullMethod);
// Who may call a method that has no REST route, over gRPC.
std::string GrpcOnlyAccess(std::string_view fullMethod);

// The reference of the services and messages of `files` (their imports are
// only followed for the messages the routes reach).
std::string Render(const std::vector<const google::protobuf::FileDescriptor*>& files, const Options& options);

}  // namespace orvane::api_reference
