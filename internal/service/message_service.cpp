/*
 * Forwards inbox reads and changes to the message store, and checks the recipient before a new
 * message is stored. The inbox methods pass their arguments and the store's result straight
 * through, so they check neither ids nor page bounds themselves. Publishing is the path with logic
 * of its own: it refuses an empty user id, looks the user up, settles the uid and only then
 * writes.
 */
#include "internal/service/message_service.h"

#include "internal/infra/errs/code_error.h"
#include "internal/infra/utils/random.h"
#include "pkg/base/gofmt.h"

namespace orvane::service {

Result<void> MessageService::DeleteMessages(const Context& ctx, const std::vector<int32_t>& ids,
                                            const std::string& userId) {
  return MessageRepo->DeleteMessages(ctx, ids, userId);
}

Result<domain::Message> MessageService::GetMessage(const Context& ctx, int32_t id, const std::string& userId) {
  return MessageRepo->GetMessage(ctx, id, userId);
}

Result<domain::MessageCounts> MessageService::GetMessagesCount(const Context& ctx, const std::string& userId) {
  return MessageRepo->GetMessagesCount(ctx, userId);
}

// The return type has no room for an error, so a caller sees either a message or an empty optional
// and no reason for the latter.
std::optional<domain::SystemMessage> MessageService::GetSystemMessage(const Context& ctx) {
  return OrvaneConfigRepo->GetSystemMessageConfig(ctx);
}

Result<domain::MessagePage> MessageService::ListMessages(const Context& ctx, bool unreadCount,
                                                         const std::string& userId, const std::string& search,
                                                         int32_t read, int64_t page, int64_t pageSize) {
  return MessageRepo->ListMessages(ctx, unreadCount, userId, search, read, page, pageSize);
}

Result<void> MessageService::SetReadMessages(const Context& ctx, const std::vector<int32_t>& ids, bool all,
                                             const std::string& userId) {
  return MessageRepo->SetReadMessages(ctx, ids, all, userId);
}

// The result has two layers: a failure, or a success whose optional may still be empty. Callers
// must test both before using the message.
Result<std::optional<domain::Message>> MessageService::ToggleUnreadMessage(const Context& ctx,
                                                                           const std::string& userId, int32_t id,
                                                                           bool next) {
  return MessageRepo->ToggleUnreadMessage(ctx, userId, id, next);
}

Result<void> MessagePublishService::PublishMessage(const Context& ctx, const std::string& userId,
                                                   const std::string& type, const std::string& messageUid,
                                                   const std::string& subject, const std::string& message) {
  if (userId.empty()) return Fail(errs::New("MS001", "not found user id"));
  // The user is read before anything is written: a message for nobody is
  // never stored.
  if (auto user = UserRepo->GetUser(ctx, userId); !user) {
    // Every failed lookup ends here under the same code, whatever its cause; the repository's own
    // text follows the prefix.
    return Fail(errs::New("MS001", gofmt::Sprintf("invalid user: %s", user.error().text())));
  }
  // A given uid is kept so that the store can recognise a repeat. An empty one is replaced first,
  // otherwise two unrelated messages without a uid would reach the store with the same empty
  // value.
  const std::string uid = messageUid.empty() ? utils::NewUUID() : messageUid;
  return MessageRepo->CreateMessage(ctx, userId, type, uid, subject, message);
}

}  // namespace orvane::service
