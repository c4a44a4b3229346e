/*
 * Answers the create, get, list, update and delete calls for clients: request fields go to
 * ClientService, and its result becomes a protobuf response. RegisterToServer puts the methods
 * into the server's table and then gives that table to the gateway, so REST and gRPC calls reach
 * the same handler. Service failures pass through InvalidClientRequest, which keeps only the
 * error's text, so a status code set by the service does not reach the caller.
 */
#include "internal/apiserver/handler/client_handler.h"

#include "internal/infra/utils/browser_address.h"

#include <boost/url/parse.hpp>

#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

// The one error form of this API.
Error InvalidClientRequest(const Error& err) { return rpc::StatusError(rpc::Code::kInvalidArgument, err.text()); }

Result<void> ValidateClientRequest(const google::protobuf::Message& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(InvalidClientRequest(v.error()));
  return Ok();
}

// Empty text passes, so create and update both accept a client without a base URL.
Result<void> CheckClientBaseURL(const std::string& baseURL) {
  if (ClientBaseURLAccepted(baseURL)) return Ok();
  return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "cannot format client baseUrl"));
}

// Id is the key that get, update and delete take; ClientId is a separate value, the one
// ListClients hands to the service.
void FillClientInfo(const domain::Client& c, clpb::ClientInfo* info) {
  info->set_id(c.Id);
  info->set_client_id(c.ClientId);
  info->set_name(c.Name);
  info->set_secret(c.Secret);
  info->set_base_url(c.BaseURL);
}

}  // namespace

bool ClientBaseURLAccepted(const std::string& baseURL) {
  // A browser is sent there (and the client's redirect addresses are built
  // from it): an absolute http or https address, plainly spelt.
  return utils::IsEmptyOrBrowserAddress(baseURL);
}

Result<void> ClientHandler::RegisterToServer(const ServerOptions& opts) {
  // Tested before the first bind, so a refusal here leaves the method table as it was.
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("client handler: the method table and the gateway are needed");
  }
  MethodBinder<ClientHandler> bind(*opts.Methods, kClientServiceName, shared_from_this());
  using H = ClientHandler;
  // In the order the service declares them.
  for (auto r : {
           // The braced list is built in full before the loop starts: all five binds run even when
           // an early one fails, and the first failure in this order is returned. Methods already
           // bound are not taken out again.
           bind("CreateClient", &H::CreateClient),
           bind("GetClient", &H::GetClient),
           bind("ListClients", &H::ListClients),
           bind("UpdateClient", &H::UpdateClient),
           bind("DeleteClient", &H::DeleteClient),
       }) {
    if (!r) return r;
  }
  // Comes last because the gateway is given the table the binds have filled; after a failed bind
  // no REST route is registered.
  return opts.GatewayMux->RegisterInProcess(kClientServiceName, opts.Methods);
}

Result<clpb::CreateClientResponse> ClientHandler::CreateClient(const Context& ctx,
                                                               const clpb::CreateClientRequest& req) {
  if (auto v = ValidateClientRequest(req); !v) return Fail(v.error());
  if (auto u = CheckClientBaseURL(req.base_url()); !u) return Fail(u.error());
  if (auto r = ClientService->CreateClient(ctx, req.client_id(), req.base_url()); !r) {
    return Fail(InvalidClientRequest(r.error()));
  }
  return clpb::CreateClientResponse();
}

Result<clpb::GetClientResponse> ClientHandler::GetClient(const Context& ctx, const clpb::GetClientRequest& req) {
  if (auto v = ValidateClientRequest(req); !v) return Fail(v.error());
  auto client = ClientService->GetClient(ctx, req.id());
  if (!client) return Fail(InvalidClientRequest(client.error()));
  clpb::GetClientResponse resp;
  FillClientInfo(*client, resp.mutable_client());
  return resp;
}

Result<clpb::ListClientsResponse> ClientHandler::ListClients(const Context& ctx,
                                                             const clpb::ListClientsRequest& req) {
  // The client_id goes to the service as it came, with no validation step before it. When the
  // service finds nothing, the answer is a response without items, not an error.
  auto clients = ClientService->ListClients(ctx, req.client_id());
  if (!clients) return Fail(InvalidClientRequest(clients.error()));
  clpb::ListClientsResponse resp;
  for (const auto& c : *clients) FillClientInfo(c, resp.add_items());
  return resp;
}

Result<clpb::UpdateClientResponse> ClientHandler::UpdateClient(const Context& ctx,
                                                               const clpb::UpdateClientRequest& req) {
  if (auto v = ValidateClientRequest(req); !v) return Fail(v.error());
  if (auto u = CheckClientBaseURL(req.base_url()); !u) return Fail(u.error());
  // All the fields are passed on every update; one the request leaves unset arrives as its
  // protobuf default, such as empty text for the name, not as a mark to keep the stored value.
  if (auto r = ClientService->UpdateClient(ctx, req.id(), req.client_id(), req.name(), req.base_url()); !r) {
    return Fail(InvalidClientRequest(r.error()));
  }
  return clpb::UpdateClientResponse();
}

Result<clpb::DeleteClientResponse> ClientHandler::DeleteClient(const Context& ctx,
                                                               const clpb::DeleteClientRequest& req) {
  if (auto v = ValidateClientRequest(req); !v) return Fail(v.error());
  if (auto r = ClientService->DeleteClient(ctx, req.id()); !r) return Fail(InvalidClientRequest(r.error()));
  return clpb::DeleteClientResponse();
}

// RegisterToServer calls shared_from_this, which throws std::bad_weak_ptr for an object no
// shared_ptr owns; make_shared meets that need.
std::shared_ptr<IHandler> MakeClientHandler(std::shared_ptr<domain::IClientService> clients) {
  return std::make_shared<ClientHandler>(std::move(clients));
}

}  // namespace orvane::apiserver::handler
