// Registration of a handler's methods on the shared method table: each
// generated method is bound to a member function of the handler, which the
// table keeps alive through a shared pointer.
//
//   MethodBinder<GroupHandler> bind(table, kGroupServiceName, self);
//   if (auto r = bind("CreateGroup", &GroupHandler::CreateGroup); !r) return r;
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/method_table.h"

namespace orvane::apiserver::handler {

// A check every request of a service passes before its method runs; its
// failure is the call's answer.
using RequestCheck = std::function<Result<void>(const google::protobuf::Message&)>;

template <class Handler>
class MethodBinder {
 public:
  MethodBinder(rpc::MethodTable& table, std::string_view service, std::shared_ptr<Handler> handler,
               RequestCheck check = nullptr)
      : table_(table), service_(service), handler_(std::move(handler)), check_(std::move(check)) {}

  // Adds "/<service>/<name>", calling `method` on the handler.
  template <class Req, class Resp>
  Result<void> operator()(std::string_view name, Result<Resp> (Handler::*method)(const Context&, const Req&)) const {
    std::string full = "/" + service_ + "/" + std::string(name);
    return table_.AddTyped<Req, Resp>(
        full, [handler = handler_, method, check = check_](const Context& ctx, const Req& req) -> Result<Resp> {
          if (check) {
            if (auto r = check(req); !r) return Fail(r.error());
          }
          return ((*handler).*method)(ctx, req);
        });
  }

 private:
  rpc::MethodTable& table_;
  std::string service_;
  std::shared_ptr<Handler> handler_;
  RequestCheck check_;
};

}  // namespace orvane::apiserver::handler
