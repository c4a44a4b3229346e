// The in-app message store over table messages of the main database.
#pragma once

#include <memory>

#include "internal/domain/message_repository.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

// Each call leases one connection bound to the caller's context. Writes are
// single statements (a long id list is cut into chunks written in one
// transaction), so a failure leaves the table as it was. Any number of
// callers may use one instance at once.
class MessageDBRepository : public domain::IMessageRepository {
 public:
  explicit MessageDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<void> CreateMessage(const Context& ctx, const std::string& userId, const std::string& type,
                             const std::string& messageUid, const std::string& subject,
                             const std::string& message) override;
  Result<void> DeleteMessages(const Context& ctx, const std::vector<int32_t>& ids, const std::string& userId) override;
  Result<void> DeleteMessagesByUserID(const Context& ctx, const std::string& userId) override;
  Result<domain::Message> GetMessage(const Context& ctx, int32_t id, const std::string& userId) override;
  Result<domain::MessageCounts> GetMessagesCount(const Context& ctx, const std::string& userId) override;
  Result<domain::MessagePage> ListMessages(const Context& ctx, bool unreadCount, const std::string& userId,
                                           const std::string& search, int32_t read, int64_t page,
                                           int64_t pageSize) override;
  Result<void> SetReadMessages(const Context& ctx, const std::vector<int32_t>& ids, bool all,
                               const std::string& userId) override;
  Result<std::optional<domain::Message>> ToggleUnreadMessage(const Context& ctx, const std::string& userId, int32_t id,
                                                             bool next) override;

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
