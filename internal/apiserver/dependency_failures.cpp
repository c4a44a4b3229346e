/*
 * Runs each unary handler with a notes object on its context and, once the handler has failed,
 * lets those notes decide whether its error is passed on or replaced.
 */
#include "internal/apiserver/dependency_failures.h"

#include <memory>
#include <string>

#include "internal/infra/log/log.h"
#include "pkg/base/dependency_notes.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver {

rpc::UnaryInterceptor DependencyFailures() {
  return [](const Context& ctx, const rpc::Message& req, const rpc::UnaryServerInfo& info,
            const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    auto notes = std::make_shared<DependencyNotes>();
    Result<rpc::MessagePtr> result = next(WithDependencyNotes(ctx, notes), req);
    // Returned before the notes are read, so a call that recovered from an outage still succeeds.
    if (result) return result;
    // Asked before the raw text check, so an unreachable dependency wins when both were noted.
    if (auto away = notes->Unavailable()) {
      log::Warnw("a dependency is not reachable", "method", std::string(info.full_method), "answer", *away, "error",
                 result.error().text());
      return Fail(rpc::StatusError(rpc::Code::kUnavailable, *away));
    }
    const rpc::Status status = rpc::FromError(result.error());
    // Noted text alone changes nothing; the answer's message has to carry it.
    if (notes->HoldsRawText(status.message)) {
      log::Errorw("a dependency failed", "method", std::string(info.full_method), "error", result.error().text());
      return Fail(rpc::StatusError(rpc::Code::kInternal, std::string(kStoreFailureText)));
    }
    return result;
  };
}

}  // namespace orvane::apiserver
