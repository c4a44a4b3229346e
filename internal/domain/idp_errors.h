// Refusals of the identity-provider store that callers tell apart.
#pragma once

#include "pkg/base/result.h"

namespace orvane::domain {

// An update sent the masked client secret together with another token,
// authorization or user-info address: the stored secret would go to a host
// it was never meant for.
const Error& ErrIdpMaskElsewhere();

}  // namespace orvane::domain
