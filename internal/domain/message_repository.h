// The in-app messages of the platform's users (table messages) and the
// store's contract. Every operation but CreateMessage is confined to the
// user id it is given: the store checks no rights, its callers pass the
// caller's own id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// One message of one recipient. A higher id is a newer message.
struct Message {
  int32_t ID = 0;
  std::string Type;        // the publisher's category
  std::string UserID;      // identity-server id of the recipient
  std::string MessageUid;  // the publisher's id of the message
  std::string Subject;
  std::string Message;
  std::optional<types::Time> ReadAt;  // absent while unread
  types::Time CreatedAt;
};

// The read filter of ListMessages: the numbers of the API's ReadType. Any
// other number lists read and unread messages alike.
enum class MessageReadFilter : int32_t { kAll = 0, kRead = 1, kUnread = 2 };

struct MessageCounts {
  int64_t Total = 0;
  int64_t Read = 0;
  int64_t Unread = 0;  // Total - Read
};

struct MessagePage {
  std::vector<Message> Messages;  // newest first; empty in the unread-count form
  int64_t Total = 0;              // matching rows before paging
};

class IMessageRepository {
 public:
  virtual ~IMessageRepository() = default;

  // Inserts one unread message. A message whose (user id, message uid) is
  // stored already is refused by the table's unique key; that counts as
  // success and stores nothing.
  virtual Result<void> CreateMessage(const Context& ctx, const std::string& userId, const std::string& type,
                                     const std::string& messageUid, const std::string& subject,
                                     const std::string& message) = 0;
  // Deletes the user's messages among `ids`; other ids are passed over. An
  // empty list is the CodeError "MS001" ("not found message ids").
  virtual Result<void> DeleteMessages(const Context& ctx, const std::vector<int32_t>& ids,
                                      const std::string& userId) = 0;
  // Deletes every in-app message of the user. An empty id is refused with
  // the CodeError "MS003" (details "user_id not found"); database failures
  // come back unchanged.
  virtual Result<void> DeleteMessagesByUserID(const Context& ctx, const std::string& userId) = 0;
  // The user's message of that id: "MS001" ("not found message id") for a
  // negative id, "MS002" ("not found message") when the user has none.
  virtual Result<Message> GetMessage(const Context& ctx, int32_t id, const std::string& userId) = 0;
  virtual Result<MessageCounts> GetMessagesCount(const Context& ctx, const std::string& userId) = 0;
  // With `unreadCount`, only the number of unread messages (as Total);
  // otherwise the page (counted from 1; 0 or less is the first) of the
  // messages whose subject contains `search` (its % and _ match only
  // themselves) and that pass the read filter (MessageReadFilter numbers).
  virtual Result<MessagePage> ListMessages(const Context& ctx, bool unreadCount, const std::string& userId,
                                           const std::string& search, int32_t read, int64_t page,
                                           int64_t pageSize) = 0;
  // Marks read: with `all`, every unread message of the user (ids unused;
  // read ones keep their time); otherwise the user's messages among `ids`,
  // whose read time becomes now even when they were read. An empty list
  // without `all` is "MS001" ("not found message ids").
  virtual Result<void> SetReadMessages(const Context& ctx, const std::vector<int32_t>& ids, bool all,
                                       const std::string& userId) = 0;
  // The user's unread message next to position `id` (which need not exist):
  // the smallest greater id with `next`, else the greatest smaller one;
  // nothing when there is none. "MS001" ("not found message id") for a
  // negative id. The message stays unread.
  virtual Result<std::optional<Message>> ToggleUnreadMessage(const Context& ctx, const std::string& userId,
                                                             int32_t id, bool next) = 0;
};

}  // namespace orvane::domain
