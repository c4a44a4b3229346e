// The shared bearer token that callers of the audit intakes present
// ("Authorization: Bearer <token>", over HTTP or as gRPC metadata). Only a
// digest of the token is kept, and a presented token is compared digest to
// digest in constant time, so neither its bytes nor its length leak through
// timing. The token itself never reaches a log or an error text.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::auditserver {

class CallerCredential {
 public:
  // An empty token refuses every caller.
  explicit CallerCredential(std::string_view token);

  // True when `authorization` is "Bearer " followed by the token.
  bool Accepts(std::string_view authorization) const;
  // The same for the first `authorization` value of the request in ctx;
  // Unauthenticated ("missing or invalid audit intake credential") otherwise.
  Result<void> Check(const Context& ctx) const;

 private:
  bool empty_ = true;
  std::array<unsigned char, 32> digest_{};
};

}  // namespace orvane::auditserver
