// Which gRPC methods of the API server are audited and how each call is
// described: per audited service a builder with its method table (the
// request field that names the resource, the record's verb and resource
// type), and the manager that maps a bare service name to its builder's
// resolver. The audit interceptor asks the resolver for the resource name
// before the call runs.
//
//   AuditManager manager;
//   manager.Regist(lookups);   // once, at start (the API server's: apiserver::LookupsOf)
//   if (const auto* resolve = manager.Resolver("Users")) {
//     auto named = (*resolve)(ctx, request, info);   // or ErrAuditGrpcInfoNotFound
//   }
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiserver/audit_table/audit_lookups.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/method_table.h"

namespace orvane::audit {

// One row of a method table, keyed by the bare method name. `Field` is the
// capitalised name of the request field that names the resource, "Token"
// for the calling user, or empty when the builder supplies a fixed name.
struct AuditGrpcMethodInfo {
  std::string Field;
  std::string Verb;
  std::string ResourceType;
  bool operator==(const AuditGrpcMethodInfo&) const = default;
};

using AuditMethodTable = std::map<std::string, AuditGrpcMethodInfo, std::less<>>;

// What a resolver gives for an audited call: the resource name ("-" when a
// look-up failed) and the call's own copy of its row.
struct ResourceNameAndInfo {
  std::string ResourceName;
  AuditGrpcMethodInfo Info;
};

// "auditGrpcInfo is not found": the method has no row, the call is not
// audited. Compare with err.Is(ErrAuditGrpcInfoNotFound()).
const Error& ErrAuditGrpcInfoNotFound();

// The resolver of one service: ErrAuditGrpcInfoNotFound for a method without
// a row, an error for a method name that does not split; never an error for
// a failed look-up.
using ResourceNameAndInfoFunc =
    std::function<Result<ResourceNameAndInfo>(const Context&, const rpc::Message&, const rpc::UnaryServerInfo&)>;

// The builder of one audited service. Builders and their tables do not
// change after construction, so one builder serves concurrent calls.
class AuditBuilder {
 public:
  virtual ~AuditBuilder() = default;
  // The bare gRPC service name it answers for ("Users").
  virtual std::string GetGrpcServiceName() const = 0;
  virtual Result<ResourceNameAndInfo> GetResourceNameAndInfo(const Context& ctx, const rpc::Message& request,
                                                             const rpc::UnaryServerInfo& info) const = 0;
};

// The eleven builders of the audited services over the given look-ups.
std::vector<std::shared_ptr<const AuditBuilder>> NewAuditBuilders(const AuditLookups& lookups);

class AuditManager {
 public:
  // Registers the eleven builders. Called once while the API server is
  // assembled, before it serves.
  void Regist(const AuditLookups& lookups);
  // Stores each builder's resolver under its service name; a later builder
  // of a name replaces the earlier one.
  void regist(const std::vector<std::shared_ptr<const AuditBuilder>>& builders);

  // The resolver of a bare service name; null when the service is not
  // audited. Read without the lock: registration ends before the manager is
  // handed to the serving threads, which start after it, and nothing writes
  // afterwards.
  const ResourceNameAndInfoFunc* Resolver(std::string_view service) const;
  size_t size() const { return ResourceNameAndInfoFunc_.size(); }

 private:
  std::shared_mutex mutex_;
  std::map<std::string, ResourceNameAndInfoFunc, std::less<>> ResourceNameAndInfoFunc_;
};

}  // namespace orvane::audit
