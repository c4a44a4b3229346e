// The store of in-app messages, as far as user clean-up needs it.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IMessageRepository {
 public:
  virtual ~IMessageRepository() = default;

  // Deletes every in-app message of the user. An empty id is refused with
  // the CodeError "MS003" (details "user_id not found"); database failures
  // come back unchanged.
  virtual Result<void> DeleteMessagesByUserID(const Context& ctx, const std::string& userId) = 0;
};

}  // namespace orvane::domain
