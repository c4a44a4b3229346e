// Registration of a handler's methods on the shared method table: each
// generated method is bound to a member function of the handler, which the
// table keeps alive through a shared pointer.
//
//   MethodBinder<GroupHandler> bind(table, kGroupServiceName, self);
//   if (auto r = bind("CreateGroup", &GroupHandler::CreateGroup); !r) return r;
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/method_table.h"

namespace orvane::apiserver::handler {

template <class Handler>
class MethodBinder {
 public:
  MethodBinder(rpc::MethodTable& table, std::string_view service, std::shared_ptr<Handler> handler)
      : table_(table), service_(service), handler_(std::move(handler)) {}

  // Adds "/<service>/<name>", calling `method` on the handler.
  template <class Req, class Resp>
  Result<void> operator()(std::string_view name, Result<Resp> (Handler::*method)(const Context&, const Req&)) const {
    std::string full = "/" + service_ + "/" + std::string(name);
    return table_.AddTyped<Req, Resp>(full, [handler = handler_, method](const Context& ctx, const Req& req) {
      return ((*handler).*method)(ctx, req);
    });
  }

 private:
  rpc::MethodTable& table_;
  std::string service_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace orvane::apiserver::handler
