// The contract of the clean-up that follows a member out of the platform when
// the identity server itself deleted, disabled or enabled it (seen by the
// event intake or by the periodic comparison). The service side implements it
// over the repositories the API's own paths use; the event intake only calls.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IMemberCleanup {
 public:
  virtual ~IMemberCleanup() = default;
  // `username` may be empty (a deletion event names only the id). An empty
  // id does nothing. Fails naming every step that failed.
  virtual Result<void> UserDeleted(const Context& ctx, const std::string& userId, const std::string& username) = 0;
  virtual Result<void> UserDisabled(const Context& ctx, const std::string& userId) = 0;
  virtual Result<void> UserEnabled(const Context& ctx, const std::string& userId) = 0;
  virtual Result<void> GroupDeleted(const Context& ctx, const std::string& groupId, const std::string& groupName) = 0;
  // Bindings written before ids were recorded, of a member of `memberType`
  // whose name no member carries any more.
  virtual Result<void> UnkeyedBindingsLeft(const Context& ctx, const std::string& memberType,
                                           const std::string& memberName) = 0;
};

}  // namespace orvane::domain
