// The audit interceptor: the innermost step of the unary chain when auditing
// is on. Per call of an audited method it names the resource before the
// handler runs (so a deletion names what is about to go), runs the handler
// and records the call with the HTTP status its caller gets. Calls of
// methods without a row, of services without a builder and of method names
// that do not split run unaudited. Nothing here fails or changes the call.
#pragma once

#include <memory>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "internal/apiserver/audit_table/audit_manager.h"
#include "pkg/rpc/method_table.h"

namespace orvane::apiserver {

// The HTTP status the gateway answers for a call's outcome: 200 on success,
// the status of the error's gRPC code otherwise. A translatable error, which
// the interceptors outside this one translate on its way out, counts with
// the code it is translated to; an error without a code gives 500.
int AuditStatusOf(const Result<rpc::MessagePtr>& result);

// `manager` is complete: the interceptor reads it without a lock.
rpc::UnaryInterceptor AuditInterceptor(std::shared_ptr<const audit::AuditManager> manager,
                                       std::shared_ptr<auditsdk::v1alpha1::types::AuditInterface> client);

}  // namespace orvane::apiserver
