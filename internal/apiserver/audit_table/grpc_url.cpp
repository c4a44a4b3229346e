/*
 * Cuts a full gRPC method name at its slashes, then the middle part at its dots, and accepts one
 * shape only. The service-name getter goes through the same split, so it refuses the same input.
 */
#include "internal/apiserver/audit_table/grpc_url.h"

#include <vector>

namespace orvane::audit {
namespace {

std::vector<std::string_view> SplitGrpcUrlParts(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

Result<GrpcUrl> SplitGrpcUrl(std::string_view full_method) {
  const auto halves = SplitGrpcUrlParts(full_method, '/');
  // The leading slash makes an empty first part: "/v1.user.Users/Get" splits into "",
  // "v1.user.Users" and "Get", hence three.
  if (halves.size() != 3 || !halves[0].empty()) return Fail("cannot format GrpcUrl");
  const auto names = SplitGrpcUrlParts(halves[1], '.');
  if (names.size() != 3) return Fail("cannot format GrpcUrl");
  return GrpcUrl{std::string(names[1]), std::string(names[2]), std::string(halves[2])};
}

Result<std::string> GetGrpcServerName(std::string_view full_method) {
  auto url = SplitGrpcUrl(full_method);
  if (!url) return Fail(url.error());
  return std::move(url->Service);
}

}  // namespace orvane::audit
