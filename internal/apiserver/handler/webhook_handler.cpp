/*
 * Answers webhook calls by turning a request into a domain value, handing it to the webhook
 * service and rendering the result as a response message. RegisterToServer has to run first: it
 * binds the methods into the shared method table and then gives that table to the gateway, so gRPC
 * and REST callers reach the same code. Create and update build their webhook through one shared
 * conversion, while the reads and lists render stored rows through the webhook_internal functions.
 * The handler keeps no state besides the service pointer, so whatever lasts between calls lives
 * behind that service.
 */
#include "internal/apiserver/handler/webhook_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/handler/pagination.h"

#include <cstdint>
#include <string>

#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

using rpc::Code;
namespace wi = webhook_internal;

namespace {

// The one error form of this API.
// The fields the create and update requests share, converted in the order
// resource type, action, method; the first refusal is the result.
template <class Req>
Result<domain::Webhook> WebhookFrom(const Req& req) {
  // An enumeration field can arrive with an undeclared number, so each conversion can refuse. With
  // action 9 and method 7 in one request, the caller hears about the action alone.
  auto resourceType = wi::resourceTypeToDomain(req.resource_type());
  if (!resourceType) return Fail(Invalid(resourceType.error()));
  auto action = wi::actionToDomain(req.action());
  if (!action) return Fail(Invalid(action.error()));
  auto method = wi::methodToDomain(req.method());
  if (!method) return Fail(Invalid(method.error()));
  // Id stays unset here because the create request has none; UpdateWebhook fills it in afterwards.
  domain::Webhook w;
  w.Name = req.name();
  w.ClientId = req.client_id();
  w.ResourceType = std::move(*resourceType);
  w.Action = std::move(*action);
  w.Url = req.url();
  w.Method = std::move(*method);
  // Held as given; the store refuses a text that is not JSON.
  w.Headers = domain::StringJSON(req.headers());
  w.RequestParameter = domain::StringJSON(req.request_parameter());
  return w;
}

}  // namespace

WebhookHandler::WebhookHandler(std::shared_ptr<domain::IWebhookService> webhookService)
    : WebhookService(std::move(webhookService)) {}

// Creates the handler inside a shared_ptr, which RegisterToServer relies on when it calls
// shared_from_this.
std::shared_ptr<WebhookHandler> NewWebhookHandler(std::shared_ptr<domain::IWebhookService> webhookService) {
  return std::make_shared<WebhookHandler>(std::move(webhookService));
}

Result<void> WebhookHandler::RegisterToServer(const ServerOptions& opts) {
  // Checked before anything is bound, so a refusal here leaves the method table as it was.
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("webhook handler: the method table and the gateway are needed");
  }
  // Throws std::bad_weak_ptr if no shared_ptr owns the handler, for example when it was built on
  // the stack.
  auto self = shared_from_this();
  using H = WebhookHandler;
  MethodBinder<H> bind(*opts.Methods, kWebhookServiceName, self);
  // In the order the service declares them.
  for (auto r : {
           // The braced list is built in full, left to right, before the loop body first runs. All
           // seven bind calls are therefore made even if an early one fails.
           bind("CreateWebhook", &H::CreateWebhook),
           bind("GetWebhook", &H::GetWebhook),
           bind("ListWebhooksByClientId", &H::ListWebhooksByClientId),
           bind("UpdateWebhook", &H::UpdateWebhook),
           bind("DeleteWebhook", &H::DeleteWebhook),
           bind("GetWebhookRecord", &H::GetWebhookRecord),
           bind("ListWebhookRecordsByClientId", &H::ListWebhookRecordsByClientId),
       }) {
    // Returns the first failure in the declared order, and the gateway is then not reached.
    if (!r) return r;
  }
  // Comes last, so the gateway is given the table once all seven methods are bound.
  return opts.GatewayMux->RegisterInProcess(kWebhookServiceName, opts.Methods);
}

Result<whpb::CreateWebhookResponse> WebhookHandler::CreateWebhook(const Context& ctx,
                                                                  const whpb::CreateWebhookRequest& req) {
  // Runs before the conversions, so a request with both an empty name and an unknown action is
  // answered with the validation text. The error is passed on as it is, without Invalid around it.
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto webhook = WebhookFrom(req);
  // WebhookFrom has already put its refusal into the API's error form, so wrapping it again would
  // be wrong here.
  if (!webhook) return Fail(webhook.error());
  if (auto r = WebhookService->CreateWebhook(ctx, *webhook); !r) return Fail(Invalid(r.error()));
  // The response is empty and does not carry the new id; a client finds it by listing.
  return whpb::CreateWebhookResponse();
}

Result<whpb::GetWebhookResponse> WebhookHandler::GetWebhook(const Context& ctx, const whpb::GetWebhookRequest& req) {
  // A positive id and the client: the read matches both, never "any row".
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // A lookup key in the shape of a webhook: just the two fields set below are filled, the others
  // keep their defaults.
  domain::Webhook probe;
  probe.Id = req.id();
  probe.ClientId = req.client_id();
  auto webhook = WebhookService->GetWebhook(ctx, probe);
  // A webhook that is not found takes this path too, so REST callers see 400 and not 404.
  if (!webhook) return Fail(Invalid(webhook.error()));
  auto info = wi::webhookInfo(*webhook);
  if (!info) return Fail(Invalid(info.error()));
  whpb::GetWebhookResponse resp;
  *resp.mutable_webhook_info() = std::move(*info);
  return resp;
}

Result<whpb::ListWebhooksByClientIdResponse> WebhookHandler::ListWebhooksByClientId(
    const Context& ctx, const whpb::ListWebhooksByClientIdRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // Page and page size go to the service unchanged, including 0 and -1.
  auto page = WebhookService->ListWebhooksByClientId(ctx, req.client_id(), req.search(), req.page(), req.page_size());
  if (!page) return Fail(Invalid(page.error()));
  whpb::ListWebhooksByClientIdResponse resp;
  for (const auto& w : page->Webhooks) {
    auto info = wi::webhookInfo(w);
    if (!info) return Fail(Invalid(info.error()));  // no partial page
    *resp.add_items() = std::move(*info);
  }
  // Page and size echo the request, while the total comes from the service. A request for page 1
  // with size -1 over one webhook answers page 1, size -1, total 1.
  SetPagination(resp.mutable_pagination(), page->Total, req.page(), req.page_size());
  return resp;
}

Result<whpb::UpdateWebhookResponse> WebhookHandler::UpdateWebhook(const Context& ctx,
                                                                  const whpb::UpdateWebhookRequest& req) {
  // No rules: empty texts overwrite the stored ones.
  auto webhook = WebhookFrom(req);
  if (!webhook) return Fail(webhook.error());
  // Set after the shared conversion, which knows nothing of ids. Without it the service could not
  // tell which webhook to overwrite.
  webhook->Id = req.id();
  if (auto r = WebhookService->UpdateWebhook(ctx, *webhook); !r) return Fail(Invalid(r.error()));
  return whpb::UpdateWebhookResponse();
}

Result<whpb::DeleteWebhookResponse> WebhookHandler::DeleteWebhook(const Context& ctx,
                                                                  const whpb::DeleteWebhookRequest& req) {
  // The webhook's delivery records stay.
  if (auto r = WebhookService->DeleteWebhook(ctx, req.id()); !r) return Fail(Invalid(r.error()));
  return whpb::DeleteWebhookResponse();
}

Result<whpb::GetWebhookRecordResponse> WebhookHandler::GetWebhookRecord(const Context& ctx,
                                                                        const whpb::GetWebhookRecordRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // Same kind of key as in GetWebhook: the record's id together with the client's.
  domain::WebhookRecord probe;
  probe.Id = req.id();
  probe.ClientId = req.client_id();
  auto record = WebhookService->GetWebhookRecord(ctx, probe);
  if (!record) return Fail(Invalid(record.error()));
  auto info = wi::webhookRecordInfo(*record);
  if (!info) return Fail(Invalid(info.error()));
  whpb::GetWebhookRecordResponse resp;
  *resp.mutable_webhook_record_info() = std::move(*info);
  return resp;
}

Result<whpb::ListWebhookRecordsByClientIdResponse> WebhookHandler::ListWebhookRecordsByClientId(
    const Context& ctx, const whpb::ListWebhookRecordsByClientIdRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // The status filter is converted inline because statusToDomain cannot fail; an undeclared number
  // widens the list instead of refusing the call.
  auto page = WebhookService->ListWebhookRecordsByClientId(ctx, req.client_id(), req.search(),
                                                           wi::statusToDomain(req.status()), req.page(),
                                                           req.page_size());
  if (!page) return Fail(Invalid(page.error()));
  whpb::ListWebhookRecordsByClientIdResponse resp;
  for (const auto& record : page->Records) {
    auto info = wi::webhookRecordInfo(record);
    // One record with an unknown stored text fails the whole list, as in ListWebhooksByClientId.
    if (!info) return Fail(Invalid(info.error()));
    *resp.add_items() = std::move(*info);
  }
  SetPagination(resp.mutable_pagination(), page->Total, req.page(), req.page_size());
  return resp;
}

// Returns the handler as the general IHandler, so the caller needs neither the concrete class nor
// its header.
std::shared_ptr<IHandler> MakeWebhookHandler(std::shared_ptr<domain::IWebhookService> webhooks) {
  return NewWebhookHandler(std::move(webhooks));
}

}  // namespace orvane::apiserver::handler
