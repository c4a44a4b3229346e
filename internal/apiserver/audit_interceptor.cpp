/*
 * Wraps a unary call so that its outcome reaches the audit client. The returned lambda notes the
 * arrival time, cuts the service name out of the full method, fetches that service's resolver and
 * runs it, and only then calls next; the status is taken from what next returns. Each early exit
 * calls next once and hands back its result, so a call without a record still runs.
 */
#include "internal/apiserver/audit_interceptor.h"

#include <exception>

#include "internal/apiserver/handler/errs_mapping.h"
#include "internal/apiserver/audit_table/grpc_url.h"
#include "internal/infra/log/log.h"
#include "internal/infra/audit/audit_create.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver {
namespace {

// A resolver never fails the call: what it throws is logged, and the call
// runs unaudited.
Result<audit::ResourceNameAndInfo> ResolveForAudit(const audit::ResourceNameAndInfoFunc& resolve, const Context& ctx,
                                                   const rpc::Message& req, const rpc::UnaryServerInfo& info) {
  try {
    return resolve(ctx, req, info);
  } catch (const std::exception& e) {
    return Fail(std::string("audit resolver failed: ") + e.what());
  } catch (...) {
    return Fail("audit resolver failed");
  }
}

}  // namespace

int AuditStatusOf(const Result<rpc::MessagePtr>& result) {
  return result ? 200 : handler::HTTPStatusOfError(result.error());
}

rpc::UnaryInterceptor AuditInterceptor(std::shared_ptr<const audit::AuditManager> manager,
                                       std::shared_ptr<auditsdk::v1alpha1::types::AuditInterface> client) {
  return [manager = std::move(manager), client = std::move(client)](
             const Context& ctx, const rpc::Message& req, const rpc::UnaryServerInfo& info,
             const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    // Taken before the resolver and the handler, so the recorded arrival time precedes the
    // look-ups as well.
    const auto received = auditsdk::v1alpha1::types::Timestamp::Now();
    auto service = audit::GetGrpcServerName(info.full_method);
    if (!service) {
      log::Warnw("audit: method name not audited", "method", info.full_method, "error", service.error());
      return next(ctx, req);
    }
    const audit::ResourceNameAndInfoFunc* resolve = manager ? manager->Resolver(*service) : nullptr;
    if (resolve == nullptr || !client) return next(ctx, req);
    auto named = ResolveForAudit(*resolve, ctx, req, info);
    if (!named) {
      // A method without a row is an ordinary case and stays out of the log.
      if (!named.error().Is(audit::ErrAuditGrpcInfoNotFound())) {
        log::Warnw("audit: resource name not resolved", "method", info.full_method, "error", named.error());
      }
      return next(ctx, req);
    }

    // Outside the try block: what the handler throws passes to the outer interceptors, and no
    // record is written.
    Result<rpc::MessagePtr> result = next(ctx, req);

    // The handler has finished here, so a failed write is logged and its result still returned.
    try {
      auto created = audit::CreateAudit(ctx, *client, info.full_method, named->Info.Verb, AuditStatusOf(result),
                                          received, named->ResourceName, named->Info.ResourceType);
      if (!created) log::Errorw("audit: create audit failed", "method", info.full_method, "error", created.error());
    } catch (const std::exception& e) {
      log::Errorw("audit: create audit failed", "method", info.full_method, "error", e.what());
    }
    return result;
  };
}

}  // namespace orvane::apiserver
