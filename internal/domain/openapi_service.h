// The check of an open-API token against the record it was issued under.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IOpenApiService {
 public:
  virtual ~IOpenApiService() = default;
  // Succeeds while the access-token record of `id` exists, is enabled and
  // has not expired. The store's own failures (AT001 for an unknown id)
  // come back unchanged; otherwise "jwt does not exist", "jwt is disabled"
  // or "jwt is expired".
  virtual Result<void> ValidateJwtToken(const Context& ctx, const std::string& id) = 0;
};

}  // namespace orvane::domain
