/*
 * Turns the arguments of one finished operation into an audit event and passes it to the given
 * client. The result is Ok whatever the client does with the event, so a caller learns nothing
 * about its delivery.
 */
#include "internal/infra/audit/audit_create.h"

namespace orvane::audit {

Result<void> CreateAudit(const Context& ctx, auditsdk::v1alpha1::types::AuditInterface& client,
                         std::string_view requestUrl, std::string_view verb, int64_t code,
                         const auditsdk::v1alpha1::types::Timestamp& requestReceivedTimestamp,
                         std::string_view resourceName, std::string_view resourceType) {
  namespace at = auditsdk::v1alpha1::types;
  at::Audit event;
  event.Kind = "Event";
  event.ApiVersion = "audit.orvane.io/v1";
  event.Level = "RequestResponse";
  event.AuditID = at::NewAuditID();
  event.Stage = "ResponseComplete";
  event.RequestURI = std::string(requestUrl);
  event.Verb = std::string(verb);
  event.ObjectRef.Name = std::string(resourceName);
  event.ObjectRef.Resource = std::string(resourceType);
  event.ResponseStatus.Code = code;
  event.RequestReceivedTimestamp = requestReceivedTimestamp;
  // The received time is the caller's, this one is read here, so their difference spans the
  // request.
  event.StageTimestamp = at::Timestamp::Now().UTC();
  event.ClusterName = "-";
  client.WriteAudit(ctx, std::move(event));
  return Ok();
}

}  // namespace orvane::audit
