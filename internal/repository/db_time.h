// The current time at the precision the database columns keep (whole
// milliseconds), so that a record saved and read back compares equal.
#pragma once

#include "internal/infra/types/time.h"

namespace orvane::repository {

inline types::Time NowMS() { return types::Time::NewTimeMS(types::Time::Now().UnixMS()); }

}  // namespace orvane::repository
