/*
 * Builds a caller's hashed member keys once, beside the ids they come from. Construction sizes the
 * storage, then writes the user's key and each group's back to back, every key viewing that text.
 * A move must therefore carry the text over and re-aim the views.
 */
#include "internal/domain/authz_caller_keys.h"

#include <cstdint>
#include <cstring>

#include "internal/domain/authz_cache.h"

namespace orvane::domain {

AuthzCallerKeys::AuthzCallerKeys(std::string userId, std::vector<std::string> groupIds)
    : userId_(std::move(userId)), groupIds_(std::move(groupIds)) {
  count_ = 1 + groupIds_.size();
  // Sums upper bounds, not final lengths: with 36-character ids, a user and three groups need 58 +
  // 3 * 59 = 235 bytes and stay in place; a fourth group makes 294 and takes the heap.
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
  // Steps by the real length: a packed user key has 21 bytes but its last store reaches 24, so the
  // next key overwrites the spare three.
  text += keys->text.size();
  for (const auto& g : groupIds_) {
    *++keys = authzkey::writeMemberKey(text, g, memberTypeGroup);
    text += keys->text.size();
  }
}

AuthzCallerKeys::AuthzCallerKeys(AuthzCallerKeys&& other) noexcept
    : count_(other.count_),
      heapKeys_(std::move(other.heapKeys_)),
      heapText_(std::move(other.heapText_)),
      userId_(std::move(other.userId_)),
      groupIds_(std::move(other.groupIds_)) {
  std::memcpy(inlineText_, other.inlineText_, kInlineText);
  if (heapKeys_) {
    keys_ = heapKeys_.get();
  } else {
    std::memcpy(static_cast<void*>(inlineKeys_), other.inlineKeys_, sizeof inlineKeys_);
    keys_ = inlineKeys_;
  }
  // Texts in place move with the value; texts on the heap stay where they are.
  auto* keys = const_cast<authzkey::hashedKey*>(keys_);
  const auto from = reinterpret_cast<uintptr_t>(other.inlineText_);
  for (size_t k = 0; k < count_; ++k) {
    const auto text = reinterpret_cast<uintptr_t>(keys[k].text.data());
    // Heap text lies outside this range, so its views stay as they are even when the keys were
    // copied.
    if (text >= from && text < from + kInlineText)
      keys[k].text = std::string_view(inlineText_ + (text - from), keys[k].text.size());
  }
  other.keys_ = nullptr;
  other.count_ = 0;
}

AuthzCallerKeysPtr MakeAuthzCallerKeys(std::string userId, std::vector<std::string> groupIds) {
  return std::make_shared<const AuthzCallerKeys>(std::move(userId), std::move(groupIds));
}

}  // namespace orvane::domain
