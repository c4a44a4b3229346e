// The producer side of the platform audit log: one audit event per audited
// operation, handed to the audit client, which completes it from the
// request's metadata (acting user, client address, user agent) or drops it.
// The audit interceptor, the login handler and the external-audit route
// record through it.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::audit {

// Builds the event (kind "Event", level "RequestResponse", stage
// "ResponseComplete", the request URI and verb, the object reference {name,
// resource}, the response status code, the received time and the current
// time in UTC, cluster "-") and hands it to `client` with the request's
// context. Never fails: what becomes of the event is the client's concern.
Result<void> CreateAudit(const Context& ctx, auditsdk::v1alpha1::types::AuditInterface& client,
                         std::string_view requestUrl, std::string_view verb, int64_t code,
                         const auditsdk::v1alpha1::types::Timestamp& requestReceivedTimestamp,
                         std::string_view resourceName, std::string_view resourceType);

}  // namespace orvane::audit
