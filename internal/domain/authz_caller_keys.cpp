#include "internal/domain/authz_caller_keys.h"

#include "internal/domain/authz_cache.h"

namespace orvane::domain {

AuthzCallerKeys::AuthzCallerKeys(std::string userId, std::vector<std::string> groupIds)
    : userId_(std::move(userId)), groupIds_(std::move(groupIds)) {
  count_ = 1 + groupIds_.size();
  size_t bytes = authzkey::memberKeyBound(userId_, memberTypeUser);
  for (const auto& g : groupIds_) bytes += authzkey::memberKeyBound(g, memberTypeGroup);
  char* text = inlineText_;
  if (bytes > kInlineText) {
    heapText_ = std::make_unique<char[]>(bytes);
    text = heapText_.get();
  }
  authzkey::hashedKey* keys = inlineKeys_;
  if (count_ > kInlineKeys) {
    heapKeys_ = std::make_unique<authzkey::hashedKey[]>(count_);
    keys = heapKeys_.get();
  }
  keys_ = keys;
  *keys = authzkey::writeMemberKey(text, userId_, memberTypeUser);
  text += keys->text.size();
  for (const auto& g : groupIds_) {
    *++keys = authzkey::writeMemberKey(text, g, memberTypeGroup);
    text += keys->text.size();
  }
}

AuthzCallerKeysPtr MakeAuthzCallerKeys(std::string userId, std::vector<std::string> groupIds) {
  return std::make_shared<const AuthzCallerKeys>(std::move(userId), std::move(groupIds));
}

}  // namespace orvane::domain
