// The common frame of every audit builder: the service name, the method
// table, and the start of every resolution (split the method name, find
// its row, work on a copy of it). A builder adds only how it names the
// resource.
#pragma once

#include <string>
#include <string_view>

#include "internal/apiserver/audit_table/audit_manager.h"
#include "internal/apiserver/audit_table/audit_method_rows.h"

namespace orvane::audit {

class TableAuditBuilder : public AuditBuilder {
 public:
  std::string GetGrpcServiceName() const final { return ServiceName_; }
  Result<ResourceNameAndInfo> GetResourceNameAndInfo(const Context& ctx, const rpc::Message& request,
                                                     const rpc::UnaryServerInfo& info) const final;
  const AuditMethodTable& Table() const { return AuditGrpcMethodInfo_; }

 protected:
  explicit TableAuditBuilder(std::string service)
      : ServiceName_(std::move(service)), AuditGrpcMethodInfo_(MethodTableOf(ServiceName_)) {}
  // The resource name of a call of `method`, whose row copy is `row`; may
  // adjust the copy. "-" when a look-up fails.
  virtual std::string ResourceName(const Context& ctx, const rpc::Message& request, std::string_view method,
                                   AuditGrpcMethodInfo& row) const = 0;

 private:
  std::string ServiceName_;
  AuditMethodTable AuditGrpcMethodInfo_;
};

// The name of a resource whose look-up failed.
inline constexpr std::string_view kUnresolvedName = "-";

// The calling user's name from the verified bearer token; "-" after a
// warning when there is none or it does not verify.
std::string CallerNameOrDash(const Context& ctx);

}  // namespace orvane::audit
