// The answer to a write of an account that was disabled while the write
// waited for the account's turn: its token was still good when the request
// came in, so the refusal comes from the member's lock, and it is the
// caller's (403), not the server's (500).
#pragma once

#include <optional>

#include "internal/domain/member_life.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {

inline constexpr char kMemberDisabledText[] = "user is disabled";

// PermissionDenied "user is disabled" when err says the account is
// disabled; nothing otherwise.
inline std::optional<Error> DisabledMemberRefusal(const Error& err) {
  if (!err.Is(domain::ErrMemberDisabled())) return std::nullopt;
  return rpc::StatusError(rpc::Code::kPermissionDenied, kMemberDisabledText);
}

}  // namespace orvane::apiserver::handler
