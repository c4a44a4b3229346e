// Message publishing (gRPC service v1alpha1.publish.Publish, REST route POST
// /apis/orvane.io/v1alpha1/publish/messages bound in process): product
// modules put an in-app message into one user's inbox.
//
// The route is a public path of the REST authorization step and no gRPC
// interceptor runs for it, so the handler admits callers itself: the bearer
// token must verify (a product realm token or an open-API token of the
// platform) and its user must hold the platform permission
// kPublishMessagePermission through a platform role. A call without a
// usable token is Unauthenticated, one whose caller lacks the permission is
// PermissionDenied ("permission denied"), and nothing is read or stored for
// either. Then the request's rules (InvalidArgument with the joined texts),
// then the publishing service (its failures InvalidArgument with their text).
#pragma once

#include <memory>
#include <string_view>

#include "api/protogen/v1alpha1/publish/publish.pb.h"
#include "internal/apiserver/handler_permissions.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/authz_verify.h"
#include "internal/domain/message_service.h"

namespace orvane::apiserver::handler {

namespace publishpb = ::v1alpha1::publish;

inline constexpr std::string_view kPublishServiceName = "v1alpha1.publish.Publish";
// Publishing writes into any user's inbox: the platform permission that
// manages how the platform notifies its users (the mail server settings),
// held by the Admin and IAM Owner roles; the method's entry in the shared
// table (handler_permissions.h), which the API reference names.
inline constexpr std::string_view kPublishMessagePermission = apiserver::kPublishMessagePermissions[0];

class PublishHandler : public IHandler, public std::enable_shared_from_this<PublishHandler> {
 public:
  PublishHandler(std::shared_ptr<domain::IMessagePublishService> messagePublisher,
                 std::shared_ptr<domain::IAuthzVerifyService> authzVerify)
      : MessagePublisher(std::move(messagePublisher)), AuthzVerify(std::move(authzVerify)) {}

  // Adds the method to the method table and serves its route in process.
  // Must be held by a shared_ptr.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<publishpb::PublishMessageResponse> PublishMessage(const Context& ctx,
                                                           const publishpb::PublishMessageRequest& req);

  const std::shared_ptr<domain::IMessagePublishService> MessagePublisher;
  const std::shared_ptr<domain::IAuthzVerifyService> AuthzVerify;
};

}  // namespace orvane::apiserver::handler
