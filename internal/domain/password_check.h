// Whether a caller knows an account's current password, asked through the
// login contract (a password grant whose session is ended again at once).
#pragma once

#include <string>

#include "internal/domain/login_service.h"
#include "pkg/base/context.h"

namespace orvane::domain {

// Whether `password` is the current password of `username`: only a password
// grant that succeeds with both tokens non-empty says so. An empty password
// is never right, and neither is any failure (a refusal, an unreachable
// identity server, no login service). The session the grant opened is ended
// again before the answer: a check is no sign-in, so it must neither count
// against the session limits nor outlive the call.
bool PasswordIsRight(ILoginService* login, const Context& ctx, const std::string& username,
                     const std::string& password);

}  // namespace orvane::domain
