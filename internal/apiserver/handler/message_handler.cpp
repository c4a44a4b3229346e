/*
 * Serves the in-app message API by translating between protobuf messages and the message service.
 * RegisterToServer binds the methods into the method table and then gives the table to the
 * gateway. An inbox call runs through the same stages: a field check where the method has one, the
 * user id from Caller, the service call with that id, and StoreError to turn a refusal into a
 * status. GetSystemMessage stands apart: it needs no caller and compares the notice's window, read
 * by UnixSeconds, with the handler's clock.
 */
#include "internal/apiserver/handler/message_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"

#include <chrono>
#include <string>
#include <vector>

#include "internal/infra/errs/code_error.h"
#include "internal/infra/utils/token.h"
#include "internal/repository/keycloak_convert.h"
#include "pkg/base/gofmt.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

using rpc::Code;

namespace {

// The caller's identity-server user id, from the verified token only.
Result<std::string> Caller(const Context& ctx) {
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(rpc::StatusError(Code::kUnauthenticated, uid.error().text()));
  return uid;
}

// The store's refusals with the status they deserve; other failures (the
// database's) pass unchanged.
Error StoreError(const Error& err) {
  // Only errors that carry a CodeError are looked at, and of these only two codes are translated;
  // the text is kept in both cases. Anything else falls through to the return below.
  if (const auto* ce = err.As<errs::CodeError>()) {
    if (ce->code == "MS002") return rpc::StatusError(Code::kNotFound, err.text());
    if (ce->code == "MS001") return rpc::StatusError(Code::kInvalidArgument, err.text());
  }
  return err;
}

std::vector<int32_t> Ids(const google::protobuf::RepeatedField<int32_t>& in) { return {in.begin(), in.end()}; }

int64_t SystemClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whole seconds (rounded down) of an RFC 3339 date-time. The parser checks
// the text and gives its errors; the seconds are counted on the civil
// calendar from the checked fields, since the parser's clock value ends in
// 2262 and a notice may well be set to end "in 2999".
Result<int64_t> UnixSeconds(const std::string& text) {
  // Must come first: the digit reading below does no checks of its own and relies on the text
  // having passed the parser.
  if (auto tp = repository::ParseRFC3339(text); !tp) return std::unexpected(tp.error());
  // Reads n digits from position at, stopping at the end of the text: for "2024-05-01T00:00:00Z",
  // num(5, 2) gives 5.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n && i < text.size(); ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  // 20 characters is the length of the shortest full form, "2024-05-01T00:00:00Z". The check also
  // makes text[19] below a valid read.
  if (text.size() < 20) return Fail(gofmt::Sprintf("parsing time %q: too short", text));
  const std::chrono::year_month_day date{std::chrono::year(num(0, 4)), std::chrono::month(num(5, 2)),
                                         std::chrono::day(num(8, 2))};
  // Days since 1970 times 86400, plus the time of day, still in the text's own zone.
  // "2024-05-01T08:00:00+08:00" is day 19844, so 1714521600 + 28800 = 1714550400 at this point.
  int64_t seconds = static_cast<int64_t>(std::chrono::sys_days(date).time_since_epoch().count()) * 86400 +
                    num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
  // Position 19 follows the seconds. A fraction is stepped over without being counted, which is
  // what rounds the result down.
  size_t at = 19;
  if (text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int64_t offset = num(at + 1, 2) * 3600 + num(at + 4, 2) * 60;
    // A zone ahead of UTC reads later than UTC, so its offset is taken off: the +08:00 example
    // comes back to 1714521600. With "Z" neither sign is found and the sum stands.
    seconds += text[at] == '+' ? -offset : offset;
  }
  return seconds;
}

}  // namespace

namespace message_internal {

void transMessage(const domain::Message& in, msgpb::MessageInfo* out) {
  out->set_id(in.ID);
  out->set_type(in.Type);
  out->set_subject(in.Subject);
  out->set_message(in.Message);
  // Being read is not stored as a flag: a message counts as read once it has a reading time.
  out->set_read(in.ReadAt ? msgpb::read : msgpb::unread);
  // Converted to UTC first, so the zone printed is the same whatever zone the stored time carries.
  out->set_created_at(in.CreatedAt.UTC().Format("2006-01-02 15:04:05.999999999 -0700 MST"));
}

}  // namespace message_internal

MessageHandler::MessageHandler(std::shared_ptr<domain::IMessageService> messageService, std::function<int64_t()> clock)
    : MessageService(std::move(messageService)), clock_(clock ? std::move(clock) : SystemClock) {}

std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<domain::IMessageService> messageService) {
  return std::make_shared<MessageHandler>(std::move(messageService));
}

Result<void> MessageHandler::RegisterToServer(const ServerOptions& opts) {
  // Checked before the first bind, so a refusal here leaves the method table untouched.
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("message handler: the method table and the gateway are needed");
  }
  // Throws std::bad_weak_ptr when no shared_ptr owns the handler, as with one made on the stack.
  auto self = shared_from_this();
  using H = MessageHandler;
  MethodBinder<H> bind(*opts.Methods, kMessageServiceName, self);
  // In the order of the service descriptor: the gateway tries the routes of
  // one verb newest first, so the literal paths win over messages/{id}.
  for (auto r : {
           // The braces are evaluated in full, left to right, before the loop body runs. So all
           // seven binds are attempted, and the loop then returns the first failure among them.
           bind("ListMessages", &H::ListMessages),
           bind("GetMessage", &H::GetMessage),
           bind("GetSystemMessage", &H::GetSystemMessage),
           bind("ToggleUnreadMessage", &H::ToggleUnreadMessage),
           bind("DeleteMessages", &H::DeleteMessages),
           bind("SetReadMessages", &H::SetReadMessages),
           bind("GetMessagesCount", &H::GetMessagesCount),
       }) {
    if (!r) return r;
  }
  return opts.GatewayMux->RegisterInProcess(kMessageServiceName, opts.Methods);
}

Result<msgpb::ListMessagesResponse> MessageHandler::ListMessages(const Context& ctx,
                                                                 const msgpb::ListMessagesRequest& req) {
  // Runs before the token is read, so a request with a broken field gets InvalidArgument even from
  // a caller without a token.
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto uid = Caller(ctx);
  if (!uid) return Fail(uid.error());
  auto page = MessageService->ListMessages(ctx, req.unreadcount(), *uid, req.search(), static_cast<int32_t>(req.read()),
                                           req.page(), req.page_size());
  if (!page) return Fail(StoreError(page.error()));
  msgpb::ListMessagesResponse resp;
  for (const auto& m : page->Messages) message_internal::transMessage(m, resp.add_items());
  auto* pg = resp.mutable_pagination();
  pg->set_total(static_cast<int32_t>(page->Total));
  // Page and size are echoed from the request; only the total comes from the service.
  pg->set_page(req.page());
  pg->set_page_size(req.page_size());
  return resp;
}

Result<msgpb::GetMessageResponse> MessageHandler::GetMessage(const Context& ctx, const msgpb::GetMessageRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto uid = Caller(ctx);
  if (!uid) return Fail(uid.error());
  // The user id goes along with the message id, so another user's message is answered as not
  // found, the same as an id that does not exist.
  auto m = MessageService->GetMessage(ctx, req.id(), *uid);
  if (!m) return Fail(StoreError(m.error()));
  msgpb::GetMessageResponse resp;
  message_internal::transMessage(*m, resp.mutable_message());
  return resp;
}

Result<msgpb::GetSystemMessageResponse> MessageHandler::GetSystemMessage(const Context& ctx,
                                                                         const msgpb::GetSystemMessageRequest&) {
  msgpb::GetSystemMessageResponse resp;
  auto notice = MessageService->GetSystemMessage(ctx);
  // No notice is a normal state, not an error: the untouched response has an empty text and show
  // false.
  if (!notice) return resp;
  auto start = UnixSeconds(notice->start);
  // The window comes from the configuration and not from the caller, hence Internal. Both ends are
  // read before either is compared, so a bad end fails the call even when the start is still
  // ahead.
  if (!start) return Fail(rpc::StatusError(Code::kInternal, start.error().text()));
  auto end = UnixSeconds(notice->end);
  if (!end) return Fail(rpc::StatusError(Code::kInternal, end.error().text()));
  const int64_t now = clock_();
  resp.set_message(notice->message);
  // The end is exclusive: a notice that ends at 1714608000 is last shown at 1714607999.
  resp.set_show(now >= *start && now < *end && !notice->message.empty());
  return resp;
}

Result<msgpb::ToggleUnreadMessageResponse> MessageHandler::ToggleUnreadMessage(
    const Context& ctx, const msgpb::ToggleUnreadMessageRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto uid = Caller(ctx);
  if (!uid) return Fail(uid.error());
  auto m = MessageService->ToggleUnreadMessage(ctx, *uid, req.id(), req.next());
  if (!m) return Fail(StoreError(m.error()));
  msgpb::ToggleUnreadMessageResponse resp;
  // Two layers: the Result has succeeded, but there may be no further unread message. The field is
  // then left unset, which the REST answer shows as null.
  if (*m) message_internal::transMessage(**m, resp.mutable_message());
  return resp;
}

Result<msgpb::DeleteMessagesResponse> MessageHandler::DeleteMessages(const Context& ctx,
                                                                     const msgpb::DeleteMessagesRequest& req) {
  auto uid = Caller(ctx);
  if (!uid) return Fail(uid.error());
  // There is no field check here; an empty id list is refused further down as MS001 and reaches
  // the caller as InvalidArgument.
  if (auto r = MessageService->DeleteMessages(ctx, Ids(req.ids()), *uid); !r) return Fail(StoreError(r.error()));
  return msgpb::DeleteMessagesResponse();
}

Result<msgpb::SetReadMessagesResponse> MessageHandler::SetReadMessages(const Context& ctx,
                                                                       const msgpb::SetReadMessagesRequest& req) {
  auto uid = Caller(ctx);
  if (!uid) return Fail(uid.error());
  // With all set the id list may be empty; without it an empty list is refused as in
  // DeleteMessages.
  if (auto r = MessageService->SetReadMessages(ctx, Ids(req.ids()), req.all(), *uid); !r) {
    return Fail(StoreError(r.error()));
  }
  return msgpb::SetReadMessagesResponse();
}

Result<msgpb::GetMessagesCountResponse> MessageHandler::GetMessagesCount(const Context& ctx,
                                                                         const msgpb::GetMessagesCountRequest&) {
  auto uid = Caller(ctx);
  if (!uid) return Fail(uid.error());
  auto counts = MessageService->GetMessagesCount(ctx, *uid);
  if (!counts) return Fail(StoreError(counts.error()));
  msgpb::GetMessagesCountResponse resp;
  resp.set_total(static_cast<int32_t>(counts->Total));
  resp.set_readtotal(static_cast<int32_t>(counts->Read));
  resp.set_unreadtotal(static_cast<int32_t>(counts->Unread));
  return resp;
}

std::shared_ptr<IHandler> MakeMessageHandler(std::shared_ptr<domain::IMessageService> messages) {
  return NewMessageHandler(std::move(messages));
}

}  // namespace orvane::apiserver::handler
