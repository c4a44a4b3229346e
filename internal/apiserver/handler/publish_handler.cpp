/*
 * Turns a publish call into one call of the publishing service, with three gates in a fixed order:
 * the caller, the request's rules, then the service itself. A failed gate returns at once with its
 * own status code, so the later ones don't run. Registration puts the method into the shared
 * method table first and then lets the gateway serve that same table, so REST and gRPC calls meet
 * in PublishMessage and its checks cover both.
 */
#include "internal/apiserver/handler/publish_handler.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"

#include <string>

#include "internal/infra/log/log.h"
#include "internal/infra/utils/token.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

using rpc::Code;

namespace {

// Whether the caller may publish. The token is read (and verified) first so
// that an anonymous caller learns only that it must sign in.
Result<void> AdmitCaller(const Context& ctx, domain::IAuthzVerifyService& authz) {
  if (auto token = utils::GetUserNameAndGroupByJwt(ctx); !token) {
    return Fail(rpc::StatusError(Code::kUnauthenticated, token.error().text()));
  }
  auto granted = authz.VerifyGlobalPermission(ctx, std::string(kPublishMessagePermission));
  // A look-up that fails is refused just like a missing permission; the cause goes to the log and
  // not to the caller.
  if (!granted) {
    log::Warnw("publish message: permission check failed", "error", granted.error());
    return Fail(rpc::StatusError(Code::kPermissionDenied, "permission denied"));
  }
  // `granted` tells that the check ran, `*granted` what it answered; testing the first alone would
  // admit a caller who was turned down.
  if (!*granted) return Fail(rpc::StatusError(Code::kPermissionDenied, "permission denied"));
  return Ok();
}

}  // namespace

Result<void> PublishHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("publish handler: the method table and the gateway are needed");
  }
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the handler.
  MethodBinder<PublishHandler> bind(*opts.Methods, kPublishServiceName, shared_from_this());
  if (auto added = bind("PublishMessage", &PublishHandler::PublishMessage); !added) return added;
  return opts.GatewayMux->RegisterInProcess(kPublishServiceName, opts.Methods);
}

Result<publishpb::PublishMessageResponse> PublishHandler::PublishMessage(const Context& ctx,
                                                                         const publishpb::PublishMessageRequest& req) {
  if (auto admitted = AdmitCaller(ctx, *AuthzVerify); !admitted) return Fail(admitted.error());
  if (auto v = validate::ValidateAll(&req); !v) {
    return Fail(rpc::StatusError(Code::kInvalidArgument, v.error().text()));
  }
  // All five values are strings, so a swapped pair would still compile: the type comes before the
  // message uid.
  if (auto r = MessagePublisher->PublishMessage(ctx, req.user_id(), req.type(), req.message_uid(), req.subject(),
                                                req.message());
      !r) {
    return Fail(rpc::StatusError(Code::kInvalidArgument, r.error().text()));
  }
  return publishpb::PublishMessageResponse();
}

std::shared_ptr<IHandler> MakePublishHandler(std::shared_ptr<domain::IMessagePublishService> publisher,
                                             std::shared_ptr<domain::IAuthzVerifyService> verify) {
  return std::make_shared<PublishHandler>(std::move(publisher), std::move(verify));
}

}  // namespace orvane::apiserver::handler
