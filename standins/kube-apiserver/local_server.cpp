/*
 * Runs the API server and its HTTP front end inside the calling process. Start builds the handler
 * first, binds the port, tells the handler its address and only then serves. Stop takes them down
 * in the opposite order.
 */
#include "standins/kube-apiserver/local_server.h"

#include "standins/kube-apiserver/default_kinds.h"

namespace orvane::standins::kubeapiserver {

Result<std::unique_ptr<LocalServer>> LocalServer::Start(ApiServerOptions options, uint16_t port) {
  if (options.kinds.kinds().empty()) {
    auto kinds = KindRegistry::Parse(DefaultKindsText());
    if (!kinds) return Fail(kinds.error());
    options.kinds = std::move(*kinds);
  }
  std::unique_ptr<LocalServer> s(new LocalServer());
  auto api = ApiServer::Create(std::move(options));
  if (!api) return Fail(api.error());
  s->api_ = std::move(*api);
  // The pointer stays valid when s is moved, since the ApiServer lives on the heap.
  ApiServer* handler = s->api_.get();
  s->server_ = std::make_unique<http::Server>(
      [handler](const http::Request& req, http::ResponseWriter& w) { handler->Handle(req, w); });
  if (auto r = s->server_->Listen("127.0.0.1", port); !r) return Fail(r.error());
  // With port 0 the real port is known only after Listen.
  s->port_ = s->server_->port();
  handler->set_server_address("127.0.0.1:" + std::to_string(s->port_));
  s->server_->Start();
  return s;
}

LocalServer::~LocalServer() { Stop(); }

void LocalServer::Stop() {
  // Makes an explicit Stop followed by the destructor harmless.
  if (stopped_) return;
  stopped_ = true;
  if (server_) server_->Shutdown(std::chrono::milliseconds(1000));
  if (api_) api_->Stop();
}

}  // namespace orvane::standins::kubeapiserver
