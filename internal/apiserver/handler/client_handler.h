// The client-application API (gRPC service v1alpha1.client.Client and its
// five REST routes under /apis/orvane.io/v1alpha1/clients): OIDC clients of
// other web applications in the product realm.
//
// Every method validates its request where the schema has rules (all rules,
// reported together), and create and update check the base URL before
// anything is written. Every failure is InvalidArgument with the failure's
// text. Only GetClient answers with a client's secret.
//
// The REST routes are bound in process, so no interceptor runs for them: the
// REST authorization middleware admits them by the client-application
// permissions (orvane.client.get, .create, .update, .delete), and direct
// gRPC callers meet the same permission through the server's direct-call
// check, which reads it from each method's REST route.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/protogen/v1alpha1/client/client.pb.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/client_service.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

namespace clpb = ::v1alpha1::client;

inline constexpr std::string_view kClientServiceName = "v1alpha1.client.Client";

class ClientHandler : public IHandler, public std::enable_shared_from_this<ClientHandler> {
 public:
  explicit ClientHandler(std::shared_ptr<domain::IClientService> clientService)
      : ClientService(std::move(clientService)) {}

  // Adds the five methods to the server's method table and binds their REST
  // routes on the gateway in process. The handler must be held by a
  // shared_ptr: the method table keeps it alive.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<clpb::CreateClientResponse> CreateClient(const Context& ctx, const clpb::CreateClientRequest& req);
  Result<clpb::GetClientResponse> GetClient(const Context& ctx, const clpb::GetClientRequest& req);
  Result<clpb::ListClientsResponse> ListClients(const Context& ctx, const clpb::ListClientsRequest& req);
  Result<clpb::UpdateClientResponse> UpdateClient(const Context& ctx, const clpb::UpdateClientRequest& req);
  Result<clpb::DeleteClientResponse> DeleteClient(const Context& ctx, const clpb::DeleteClientRequest& req);

  const std::shared_ptr<domain::IClientService> ClientService;
};

// Whether a base URL may be stored: the empty text, or a URL with a scheme
// and a host (a port may follow the host); any scheme.
bool ClientBaseURLAccepted(const std::string& baseURL);

}  // namespace orvane::apiserver::handler
