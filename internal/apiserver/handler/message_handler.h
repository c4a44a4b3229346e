// The in-app message API (gRPC service v1alpha1.message.Message and its seven
// REST routes, bound in process): the caller's own inbox and the platform's
// system message. The routes are public paths of the REST authorization
// step; what confines a caller to their own messages is that every inbox
// method takes the user id from the caller's verified bearer token (claim
// "sub") and passes it to the store, never a user named by the request.
//
// Status codes: a broken field rule is InvalidArgument with the joined
// violation texts; a missing, malformed or unverified token is
// Unauthenticated with the token reader's text; the store's "not found
// message" (MS002) is NotFound and its "not found message id(s)" (MS001)
// InvalidArgument, each with the CodeError's text; database failures pass
// unchanged (Unknown); an unreadable system-message window is Internal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "api/protogen/v1alpha1/message/message.pb.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/message_service.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

namespace msgpb = ::v1alpha1::message;

inline constexpr std::string_view kMessageServiceName = "v1alpha1.message.Message";

class MessageHandler : public IHandler, public std::enable_shared_from_this<MessageHandler> {
 public:
  // `clock` gives the current Unix seconds (the system clock when empty).
  explicit MessageHandler(std::shared_ptr<domain::IMessageService> messageService,
                          std::function<int64_t()> clock = {});

  // Adds the seven methods to the method table in schema order, then serves
  // their routes on the gateway in process. Must be held by a shared_ptr.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<msgpb::ListMessagesResponse> ListMessages(const Context& ctx, const msgpb::ListMessagesRequest& req);
  Result<msgpb::GetMessageResponse> GetMessage(const Context& ctx, const msgpb::GetMessageRequest& req);
  // Answers the notice's text always; `show` only within [start, end) at
  // one-second resolution and with a non-empty text.
  Result<msgpb::GetSystemMessageResponse> GetSystemMessage(const Context& ctx,
                                                           const msgpb::GetSystemMessageRequest& req);
  Result<msgpb::ToggleUnreadMessageResponse> ToggleUnreadMessage(const Context& ctx,
                                                                 const msgpb::ToggleUnreadMessageRequest& req);
  Result<msgpb::DeleteMessagesResponse> DeleteMessages(const Context& ctx, const msgpb::DeleteMessagesRequest& req);
  Result<msgpb::SetReadMessagesResponse> SetReadMessages(const Context& ctx, const msgpb::SetReadMessagesRequest& req);
  Result<msgpb::GetMessagesCountResponse> GetMessagesCount(const Context& ctx,
                                                           const msgpb::GetMessagesCountRequest& req);

  const std::shared_ptr<domain::IMessageService> MessageService;

 private:
  std::function<int64_t()> clock_;
};

std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<domain::IMessageService> messageService);

namespace message_internal {

// The message as the console sees it: read or unread, and the creation time
// as "2006-01-02 15:04:05.999999999 -0700 MST" in UTC (no fraction at a
// whole second).
void transMessage(const domain::Message& in, msgpb::MessageInfo* out);

}  // namespace message_internal

}  // namespace orvane::apiserver::handler
