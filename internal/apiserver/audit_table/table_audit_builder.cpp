#include "internal/apiserver/audit_table/table_audit_builder.h"

#include "internal/apiserver/audit_table/grpc_url.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/token.h"

namespace orvane::audit {

const Error& ErrAuditGrpcInfoNotFound() {
  static const Error err("auditGrpcInfo is not found");
  return err;
}

Result<ResourceNameAndInfo> TableAuditBuilder::GetResourceNameAndInfo(const Context& ctx, const rpc::Message& request,
                                                                      const rpc::UnaryServerInfo& info) const {
  auto url = SplitGrpcUrl(info.full_method);
  if (!url) return Fail(url.error());
  auto it = AuditGrpcMethodInfo_.find(url->Method);
  if (it == AuditGrpcMethodInfo_.end()) return Fail(ErrAuditGrpcInfoNotFound());
  ResourceNameAndInfo out;
  out.Info = it->second;
  out.ResourceName = ResourceName(ctx, request, url->Method, out.Info);
  return out;
}

std::string CallerNameOrDash(const Context& ctx) {
  // The token readers verify the token: a forged one counts as none, so a
  // record never names a user the caller could not prove to be.
  auto who = utils::GetUserNameAndGroupByJwt(ctx);
  if (!who) {
    log::Warnw("audit: the caller's name cannot be read", "error", who.error());
    return std::string(kUnresolvedName);
  }
  return who->username;
}

}  // namespace orvane::audit
