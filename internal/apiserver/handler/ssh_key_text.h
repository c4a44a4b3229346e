// Shared by the SSH-key methods of both user APIs.
#pragma once

#include <optional>
#include <string>

#include "internal/infra/types/time.h"

namespace orvane::apiserver::handler {

// The expiry of a key as date-time text in UTC, the zone stored times are
// read in ("2026-01-02 15:04:05.5 +0000 UTC"); empty when it never expires.
inline std::string SSHKeyExpiryText(const std::optional<types::Time>& expiredAt) {
  if (!expiredAt) return "";
  return expiredAt->UTC().Format("2006-01-02 15:04:05.999999999 -0700 MST");
}

}  // namespace orvane::apiserver::handler
