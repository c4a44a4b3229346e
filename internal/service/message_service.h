// The inbox behind the in-app message API: every operation passes to the
// message store unchanged; the system message comes from the platform
// configuration cache.
#pragma once

#include <memory>

#include "internal/domain/message_service.h"
#include "internal/domain/user_repository.h"

namespace orvane::service {

// Holds two shared repositories and no other state, so whatever calls have in common lives in
// those repositories. Messages and the system message come from different ones.
class MessageService : public domain::IMessageService {
 public:
  MessageService(std::shared_ptr<domain::IMessageRepository> messageRepo,
                 std::shared_ptr<domain::IOrvaneConfigCacheRepository> orvaneConfigRepo)
      : MessageRepo(std::move(messageRepo)), OrvaneConfigRepo(std::move(orvaneConfigRepo)) {}

  Result<void> DeleteMessages(const Context& ctx, const std::vector<int32_t>& ids, const std::string& userId) override;
  Result<domain::Message> GetMessage(const Context& ctx, int32_t id, const std::string& userId) override;
  Result<domain::MessageCounts> GetMessagesCount(const Context& ctx, const std::string& userId) override;
  std::optional<domain::SystemMessage> GetSystemMessage(const Context& ctx) override;
  Result<domain::MessagePage> ListMessages(const Context& ctx, bool unreadCount, const std::string& userId,
                                           const std::string& search, int32_t read, int64_t page,
                                           int64_t pageSize) override;
  // Both ids and all reach the store as given; nothing here checks that they agree or that ids is
  // non-empty.
  Result<void> SetReadMessages(const Context& ctx, const std::vector<int32_t>& ids, bool all,
                               const std::string& userId) override;
  Result<std::optional<domain::Message>> ToggleUnreadMessage(const Context& ctx, const std::string& userId, int32_t id,
                                                             bool next) override;

  // The pointers are const, so they are set once by the constructor and cannot be reseated, while
  // the repositories behind them stay usable for writes. Shared ownership keeps them alive as long
  // as the service.
  const std::shared_ptr<domain::IMessageRepository> MessageRepo;
  const std::shared_ptr<domain::IOrvaneConfigCacheRepository> OrvaneConfigRepo;
};

// Publishing: the recipient must exist in the identity server before
// anything is stored.
class MessagePublishService : public domain::IMessagePublishService {
 public:
  // Both repositories must be non-null, since PublishMessage dereferences them without a test.
  MessagePublishService(std::shared_ptr<domain::IMessageRepository> messageRepo,
                        std::shared_ptr<domain::IUserRepository> userRepo)
      : MessageRepo(std::move(messageRepo)), UserRepo(std::move(userRepo)) {}

  // Fails with code MS001 for an empty or unresolvable userId, before the message repository is
  // called. An empty messageUid is allowed and gets a new UUID; a failure of the store itself is
  // returned unchanged.
  Result<void> PublishMessage(const Context& ctx, const std::string& userId, const std::string& type,
                              const std::string& messageUid, const std::string& subject,
                              const std::string& message) override;

  const std::shared_ptr<domain::IMessageRepository> MessageRepo;
  const std::shared_ptr<domain::IUserRepository> UserRepo;
};

}  // namespace orvane::service
