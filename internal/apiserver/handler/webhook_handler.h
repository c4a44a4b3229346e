// The webhook API (gRPC service v1alpha1.webhook.Webhook and its seven REST
// routes under /apis/orvane.io/v1alpha1/webhook and .../webhook-record): the
// webhooks of OIDC client applications and the delivery records of each
// attempt to call them.
//
// Every method validates its request where the schema has rules, converts
// the schema's enumerations to the domain's texts (and back when it renders
// stored rows), and makes one call of the webhook service. Every failure is
// InvalidArgument with the failure's text; a request that fails changes
// nothing, since the conversions run before the service is called.
//
// The REST routes are bound in process: the gRPC interceptors (and auditing)
// do not run for them. The REST authorization middleware guards them with the
// client-application permissions (orvane.client.get, .create, .update,
// .delete); the handler checks no permission itself. The two single reads
// are scoped by the client id the caller names, so an id of another client's
// webhook or record is not found.
#pragma once

#include <memory>
#include <string_view>

#include "api/protogen/v1alpha1/webhook/webhook.pb.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/webhook.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

namespace whpb = ::v1alpha1::webhook;

inline constexpr std::string_view kWebhookServiceName = "v1alpha1.webhook.Webhook";

class WebhookHandler : public IHandler, public std::enable_shared_from_this<WebhookHandler> {
 public:
  explicit WebhookHandler(std::shared_ptr<domain::IWebhookService> webhookService);

  // Adds the seven methods to the server's method table and binds their REST
  // routes on the gateway in process. The handler must be held by a
  // shared_ptr: the method table keeps it alive.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<whpb::CreateWebhookResponse> CreateWebhook(const Context& ctx, const whpb::CreateWebhookRequest& req);
  Result<whpb::GetWebhookResponse> GetWebhook(const Context& ctx, const whpb::GetWebhookRequest& req);
  Result<whpb::ListWebhooksByClientIdResponse> ListWebhooksByClientId(const Context& ctx,
                                                                      const whpb::ListWebhooksByClientIdRequest& req);
  Result<whpb::UpdateWebhookResponse> UpdateWebhook(const Context& ctx, const whpb::UpdateWebhookRequest& req);
  Result<whpb::DeleteWebhookResponse> DeleteWebhook(const Context& ctx, const whpb::DeleteWebhookRequest& req);
  Result<whpb::GetWebhookRecordResponse> GetWebhookRecord(const Context& ctx,
                                                          const whpb::GetWebhookRecordRequest& req);
  Result<whpb::ListWebhookRecordsByClientIdResponse> ListWebhookRecordsByClientId(
      const Context& ctx, const whpb::ListWebhookRecordsByClientIdRequest& req);

  // Set once at construction.
  const std::shared_ptr<domain::IWebhookService> WebhookService;
};

std::shared_ptr<WebhookHandler> NewWebhookHandler(std::shared_ptr<domain::IWebhookService> webhookService);

// The conversions between the schema and the domain, named for their tests.
// A refusal is a plain error whose text names the refused value.
namespace webhook_internal {

// Schema to domain: only the declared values; a refusal prints the number
// ("unknown webhookAction: 9").
Result<domain::WebhookResourceType> resourceTypeToDomain(whpb::ResourceType value);
Result<domain::WebhookAction> actionToDomain(whpb::Action value);
Result<domain::WebhookMethod> methodToDomain(whpb::Method value);
// The list filter: successful and failed kept, every other number "all".
domain::WebhookStatus statusToDomain(whpb::Status value);

// Domain to schema: only the five texts of each; a refusal prints the
// stored text ("unknown WebhookAction: RENAME").
Result<whpb::ResourceType> resourceTypeToEnum(const domain::WebhookResourceType& value);
Result<whpb::Action> actionToEnum(const domain::WebhookAction& value);
Result<whpb::Method> methodToEnum(const domain::WebhookMethod& value);

// A record's outcome by its status code: 200..399 successful, 0 or 400 and
// above failed, anything else unknown.
whpb::StatusResponse statusResponse(int64_t statusCode);

// The text once more as a JSON string: quoted, with the standard escapes and
// <, >, & (and the line and paragraph separators) as \u escapes.
std::string quotedJson(const std::string& text);

// A stored webhook or record as the API shows it; times in decimal Unix
// milliseconds ("0" for none). The conversions run in the order resource
// type, action, method, and the first refusal is the result.
Result<whpb::WebhookInfo> webhookInfo(const domain::Webhook& webhook);
Result<whpb::WebhookRecordInfo> webhookRecordInfo(const domain::WebhookRecord& record);

}  // namespace webhook_internal

}  // namespace orvane::apiserver::handler
