// The services behind the in-app message API (the caller's own inbox and the
// platform's system message) and behind message publishing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/domain/message_repository.h"
#include "internal/domain/orvane_config.h"

namespace orvane::domain {

// The inbox operations pass to the store unchanged (see IMessageRepository).
class IMessageService {
 public:
  virtual ~IMessageService() = default;

  virtual Result<void> DeleteMessages(const Context& ctx, const std::vector<int32_t>& ids,
                                      const std::string& userId) = 0;
  virtual Result<Message> GetMessage(const Context& ctx, int32_t id, const std::string& userId) = 0;
  virtual Result<MessageCounts> GetMessagesCount(const Context& ctx, const std::string& userId) = 0;
  // The "system-message" object of the configuration cache; nothing when it
  // is absent or unparsable.
  virtual std::optional<SystemMessage> GetSystemMessage(const Context& ctx) = 0;
  virtual Result<MessagePage> ListMessages(const Context& ctx, bool unreadCount, const std::string& userId,
                                           const std::string& search, int32_t read, int64_t page,
                                           int64_t pageSize) = 0;
  virtual Result<void> SetReadMessages(const Context& ctx, const std::vector<int32_t>& ids, bool all,
                                       const std::string& userId) = 0;
  virtual Result<std::optional<Message>> ToggleUnreadMessage(const Context& ctx, const std::string& userId,
                                                             int32_t id, bool next) = 0;
};

class IMessagePublishService {
 public:
  virtual ~IMessagePublishService() = default;

  // Stores one unread message for an existing user. An empty user id is the
  // CodeError "MS001" ("not found user id"); a user the identity server does
  // not give is "MS001" ("invalid user: <its error>") and nothing is stored.
  // An empty uid is replaced by a fresh random UUID.
  virtual Result<void> PublishMessage(const Context& ctx, const std::string& userId, const std::string& type,
                                      const std::string& messageUid, const std::string& subject,
                                      const std::string& message) = 0;
};

}  // namespace orvane::domain
