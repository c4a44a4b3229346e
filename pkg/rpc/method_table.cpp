#include "pkg/rpc/method_table.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>

#include "pkg/rpc/call.h"

namespace orvane::rpc {

std::string FullMethodName(const google::protobuf::MethodDescriptor* method) {
  return "/" + method->service()->full_name() + "/" + method->name();
}

std::string MethodTable::TypeName(const Message& m) { return m.GetDescriptor()->full_name(); }

Result<void> MethodTable::Add(std::string_view full_name, UnaryHandler handler) {
  // "/pkg.Service/Method" -> "pkg.Service.Method"
  if (full_name.size() < 4 || full_name.front() != '/' || full_name.find('/', 1) == std::string_view::npos) {
    return Fail(gofmt::Sprintf("invalid method name %q", full_name));
  }
  std::string dotted(full_name.substr(1));
  dotted[dotted.find('/')] = '.';
  const auto* md = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(dotted);
  if (md == nullptr) return Fail(gofmt::Sprintf("method %s is not in the descriptor pool", full_name));
  if (md->client_streaming() || md->server_streaming()) return Fail(gofmt::Sprintf("method %s streams", full_name));
  if (methods_.count(full_name)) return Fail(gofmt::Sprintf("method %s registered twice", full_name));
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  Method m;
  m.full_name = std::string(full_name);
  m.descriptor = md;
  m.request_prototype = factory->GetPrototype(md->input_type());
  m.response_prototype = factory->GetPrototype(md->output_type());
  m.handler = std::move(handler);
  methods_.emplace(m.full_name, std::move(m));
  return Ok();
}

Result<void> MethodTable::MarkNonBlocking(std::string_view full_name) {
  auto it = methods_.find(full_name);
  if (it == methods_.end()) return Fail(gofmt::Sprintf("method %s is not registered", full_name));
  it->second.non_blocking = true;
  return Ok();
}

const Method* MethodTable::Find(std::string_view full_name) const {
  auto it = methods_.find(full_name);
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<const Method*> MethodTable::All() const {
  std::vector<const Method*> out;
  out.reserve(methods_.size());
  for (const auto& [name, m] : methods_) out.push_back(&m);
  return out;
}

std::vector<const Method*> MethodTable::ServiceMethods(std::string_view service) const {
  std::vector<const Method*> out;
  for (const auto& [name, m] : methods_) {
    if (m.descriptor->service()->full_name() == service) out.push_back(&m);
  }
  std::sort(out.begin(), out.end(), [](const Method* a, const Method* b) { return a->descriptor->index() < b->descriptor->index(); });
  return out;
}

bool MethodTable::HasService(std::string_view service) const {
  for (const auto& [name, m] : methods_) {
    if (m.descriptor->service()->full_name() == service) return true;
  }
  return false;
}

namespace {

Result<MessagePtr> InvokeFrom(size_t i, const std::vector<UnaryInterceptor>& chain, const Context& ctx, const Message& req,
                              const UnaryServerInfo& info, const UnaryHandler& handler) {
  if (i == chain.size()) return handler(ctx, req);
  UnaryHandler next = [&, i](const Context& c, const Message& r) { return InvokeFrom(i + 1, chain, c, r, info, handler); };
  return chain[i](ctx, req, info, next);
}

}  // namespace

Result<MessagePtr> InvokeChain(const std::vector<UnaryInterceptor>& chain, const Context& ctx, const Message& req,
                               const UnaryServerInfo& info, const UnaryHandler& handler) {
  return InvokeFrom(0, chain, ctx, req, info, handler);
}

UnaryInterceptor RecoveryInterceptor() {
  return [](const Context& ctx, const Message& req, const UnaryServerInfo&, const UnaryHandler& next) -> Result<MessagePtr> {
    try {
      return next(ctx, req);
    } catch (const std::exception& e) {
      return Fail(StatusError(Code::kInternal, e.what()));
    } catch (...) {
      return Fail(StatusError(Code::kInternal, "unknown failure"));
    }
  };
}

UnaryInterceptor AuthorizationInterceptor(PermissionFunc permit) {
  return [permit = std::move(permit)](const Context& ctx, const Message& req, const UnaryServerInfo& info,
                                      const UnaryHandler& next) -> Result<MessagePtr> {
    if (!info.from_gateway) {
      auto allowed = permit(ctx, info.full_method, IncomingMetadataOf(ctx));
      if (!allowed) {
        if (StatusOf(allowed.error()) != nullptr) return Fail(std::move(allowed.error()));
        return Fail(StatusError(Code::kPermissionDenied, allowed.error().text()));
      }
    }
    return next(ctx, req);
  };
}

}  // namespace orvane::rpc
