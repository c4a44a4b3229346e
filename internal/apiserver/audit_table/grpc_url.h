// The parts of a full gRPC method name as the audit table keys them:
// "/v1alpha1.user.Users/CreateUser" is package "user", service "Users" and
// method "CreateUser".
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::audit {

struct GrpcUrl {
  std::string Package;
  std::string Service;
  std::string Method;
};

// Exactly "/<version>.<package>.<service>/<method>"; any other shape fails
// with "cannot format GrpcUrl".
Result<GrpcUrl> SplitGrpcUrl(std::string_view full_method);

// The bare service name of SplitGrpcUrl.
Result<std::string> GetGrpcServerName(std::string_view full_method);

}  // namespace orvane::audit
