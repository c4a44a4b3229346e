// The caller of a request as the in-memory authorizer looks it up: its
// account id (the token's subject), the ids of the groups its token names,
// and the member key of each (authz_member_key.h), packed and hashed once.
// A request builds it once, right after its token is verified and its group
// names resolved, and then only reads it: each check and listing of the
// request takes it instead of building the keys again.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/domain/authz_member_key.h"

namespace orvane::domain {

// Aligned to a cache line: a check reads the value from its start, and a
// usual caller's keys and their text then take the fewest lines.
class alignas(64) AuthzCallerKeys {
 public:
  AuthzCallerKeys(std::string userId, std::vector<std::string> groupIds);
  // The keys view the value's own storage: a move points them at the new
  // place (the value moved from is left without keys); no copies.
  AuthzCallerKeys(AuthzCallerKeys&& other) noexcept;
  AuthzCallerKeys(const AuthzCallerKeys&) = delete;
  AuthzCallerKeys& operator=(const AuthzCallerKeys&) = delete;
  AuthzCallerKeys& operator=(AuthzCallerKeys&&) = delete;

  const std::string& UserId() const { return userId_; }
  const std::vector<std::string>& GroupIds() const { return groupIds_; }
  // The user's key first, then each group's in the order of GroupIds.
  std::span<const authzkey::hashedKey> Keys() const { return {keys_, count_}; }
  // Starts loading what a check reads of a usual caller's value: the lines
  // of its keys and of their text. Reading Keys() alone would wait for the
  // first line (where the keys are) before asking for the others.
  void PrefetchKeys() const {
    const char* at = reinterpret_cast<const char*>(this);
    const char* end = inlineText_ + kPrefetchedText;
    for (; at < end; at += 64) __builtin_prefetch(at);
  }

 private:
  // A usual caller (an id and a few groups, all identity-server UUIDs) fits
  // in place: the keys a check reads first lie in the value itself, a few
  // cache lines from its start, and not behind further pointers.
  static constexpr size_t kInlineKeys = 8, kInlineText = 256;
  static constexpr size_t kPrefetchedText = 128;  // a user and a few groups, packed
  const authzkey::hashedKey* keys_ = nullptr;
  size_t count_ = 0;
  authzkey::hashedKey inlineKeys_[kInlineKeys];
  char inlineText_[kInlineText];
  std::unique_ptr<authzkey::hashedKey[]> heapKeys_;
  std::unique_ptr<char[]> heapText_;
  std::string userId_;
  std::vector<std::string> groupIds_;
};

using AuthzCallerKeysPtr = std::shared_ptr<const AuthzCallerKeys>;
AuthzCallerKeysPtr MakeAuthzCallerKeys(std::string userId, std::vector<std::string> groupIds);

}  // namespace orvane::domain
