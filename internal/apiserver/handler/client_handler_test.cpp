// The client-application handler served as the API server serves it, over
// the real service and identity-server store and an identity-server stand-in
// in process: the console's create, list, read, update and delete over REST
// as the stand-in stores them, every refusal with its text and nothing
// written, and direct gRPC callers getting the decision that the REST
// authorization layer gives the method's route.
#include "internal/apiserver/handler/client_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "api/protogen/v1alpha1/client/client.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/middleware/authz.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/repository/client_keycloak.h"
#include "internal/service/client_service.h"
#include "pkg/gateway/mux.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"

namespace orvane::apiserver::handler::testing {
namespace {

namespace kv = keycloak::kelvoro;
constexpr char kClients[] = "/auth/admin/realms/orvane/clients";

// Webhooks by client id; only what the client service touches is served.
class WebhooksByClient : public domain::IWebhookRepository {
 public:
  // Only the tally per client id is kept. The webhook itself is not stored and w is left as it
  // came.
  Result<void> CreateWebhook(const Context&, domain::Webhook& w) override {
    std::lock_guard l(mu);
    ++count[w.ClientId];
    return Ok();
  }
  // The methods that are not served fail rather than answer with an empty success, so a service
  // call that strays here comes back as an error.
  Result<void> DeleteWebhook(const Context&, int64_t) override { return Fail("not served"); }
  // The entry is erased, not set to zero, so a test can compare the whole map and find no key for
  // the deleted client. An unknown client id also succeeds.
  Result<void> DeleteWebhookByClientId(const Context&, const std::string& clientId) override {
    std::lock_guard l(mu);
    count.erase(clientId);
    return Ok();
  }
  Result<domain::Webhook> GetWebhook(const Context&, const domain::Webhook&) override { return Fail("not served"); }
  Result<std::vector<domain::Webhook>> ListWebhooksByActionAndType(const Context&, const domain::WebhookAction&,
                                                                   const domain::WebhookResourceType&) override {
    return Fail("not served");
  }
  Result<domain::WebhookPage> ListWebhooksByClientId(const Context&, const std::string&, const std::string&, int64_t,
                                                     int64_t) override {
    return Fail("not served");
  }
  Result<void> UpdateWebhook(const Context&, const domain::Webhook&) override { return Fail("not served"); }

  // Held by the methods that change count, since the handler may run them on a server thread while
  // the test has its own. The tests touch count directly between requests.
  std::mutex mu;
  std::map<std::string, int> count;
};

// Two REST entrances lead to one gateway: Rest uses the served handler's own, AuthorizedRestStatus
// the one behind the authorization middleware. Both rest on the same verify_ and grants_, which is
// what makes REST and gRPC decisions comparable.
class ClientHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(idp_.Start());
    auto store = std::make_shared<repository::ClientKeycloakRepository>(
        idp_.client, *keycloak::testing::ProductRealmConfig().orvaneClient);
    service_ = std::make_shared<service::ClientService>(store, webhooks_);

    WireVerifier(verify_, grants_);
    // The mock is a member of the fixture, so the shared pointer gets a deleter that does nothing.
    // With the default one, the last copy to go would delete memory that it does not own.
    auto verify = std::shared_ptr<domain::IAuthzVerifyService>(&verify_, [](auto*) {});
    auto r = server_.Start(std::make_shared<ClientHandler>(service_), verify);
    ASSERT_TRUE(r) << r.error().text();

    // The REST authorization layer in front of the same gateway.
    middleware::VerifyFunc verifyGlobal = [verify](const Context& ctx, const types::Permission& p) {
      return verify->VerifyGlobalPermission(ctx, p);
    };
    authzRouter_.Use(middleware::Authz(verifyGlobal));
    // The same gateway that server_ serves, not a second one, so both REST entrances reach one
    // handler and one store.
    authzRouter_.HandlePrefix("", "/apis/orvane.io/v1alpha1/", server_.gateway().AsHandler());
    authzRest_ = std::make_unique<http::Server>(authzRouter_.AsHandler());
    // Port 0 lets the system choose a free port, so test processes running side by side do not
    // collide. AuthorizedRestStatus asks the server which one it got.
    ASSERT_TRUE(authzRest_->Listen("127.0.0.1", 0));
    authzRest_->Start();
  }
  void TearDown() override {
    if (authzRest_) authzRest_->Shutdown(std::chrono::milliseconds(1000));
    idp_.Close();
  }

  // This goes past authzRouter_, so its status tells nothing about the middleware's decision. Use
  // AuthorizedRestStatus for that.
  Reply Rest(std::string method, std::string path, std::string body = "") {
    return server_.Call(std::move(method), std::move(path), std::move(body));
  }
  // The status the REST authorization layer and the handler give `caller`.
  int AuthorizedRestStatus(const std::string& method, const std::string& path, const std::string& body) {
    http::ClientOptions options;
    options.timeout = std::chrono::milliseconds(10000);
    http::Client client(options);
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(authzRest_->port()) + "/apis/orvane.io/v1alpha1/" + path;
    req.body = body;
    // The same token that the gRPC calls put in their metadata, so both ways present the same
    // caller.
    req.headers.Set("Authorization", "Bearer alice");
    auto resp = client.Do(bg, req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().text());
    // A request that got no response yields 0, which equals none of the statuses the tests compare
    // with (200, 400, 403), and the expectation above has already failed by then.
    return resp ? resp->status : 0;
  }

  // The stand-in's admin requests; those that change a client.
  http::Response Control(const std::string& method, const std::string& path) {
    http::Request r;
    r.method = method;
    r.path = path;
    return idp_.server->Handle(r);
  }
  std::vector<std::string> ClientWrites() {
    std::vector<std::string> out;
    for (const auto& e : json::parse(Control("GET", "/_standin/requests").body)) {
      // Reads are left out because the service may look a client up before it refuses. Requests on
      // other paths do not count either. A create shows as "POST
      // /auth/admin/realms/orvane/clients".
      if (e["method"] != "GET" && e["path"].get<std::string>().starts_with(kClients)) {
        out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
      }
    }
    return out;
  }
  // Needed before each step whose writes are to be judged, since the log otherwise still holds
  // those of the setup and of earlier steps.
  void ClearLog() { Control("DELETE", "/_standin/requests"); }
  // The stored client with this client id; null when there is none.
  json Stored(const std::string& clientId) {
    // Two steps: the listing only supplies the id, and the client is then read by that id. This
    // asks the identity server directly, so it also finds clients that the API hides, such as the
    // product's own.
    auto listed = idp_.client->GetClients(bg, clientId, 0, -1);
    if (!listed || listed->empty()) return nullptr;
    return idp_.client->GetClientByID(bg, listed->front().ID().value_or("")).value().json();
  }
  // A client as another tool would make it in the identity server; its id.
  std::string MakeDirectly(const std::string& clientId) {
    // Goes around the client service, so it can make clients with built-in ids, which the API
    // refuses to create. Only the client id is set.
    kv::Client c;
    c.SetClientID(clientId);
    return idp_.client->CreateClient(bg, c).value();
  }

  // Declared first and so destroyed last, after the service and the servers that use its client.
  keycloak::testing::StandinProductRealm idp_;
  // Shared with the service, so a test can file webhooks here and then see what deleting a client
  // did to them.
  std::shared_ptr<WebhooksByClient> webhooks_ = std::make_shared<WebhooksByClient>();
  std::shared_ptr<service::ClientService> service_;
  NiceMock<MockAuthzVerify> verify_;
  // SetUp wires this into verify_ once. Tests then assign grants_.global in the middle of a run to
  // change what the caller holds.
  Grants grants_;
  ServedHandler server_;
  rpc::Router authzRouter_;
  std::unique_ptr<http::Server> authzRest_;
};

// One client is followed through its whole life, and the steps depend on each other: the id taken
// after the create serves the read, the update and both deletes, while "chat" is the bystander
// that must not change.
TEST_F(ClientHandlerTest, TheConsoleManagesAClientOverRest) {
  // The identity server's own clients and the product's client are built in.
  for (const char* builtin : {"account", "broker", "realm-management"}) MakeDirectly(builtin);

  Reply created = Rest("POST", "clients", R"({"clientId":"wiki","baseUrl":"https://wiki.example.org/"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, "{}");
  ASSERT_EQ(Rest("POST", "clients", R"({"clientId":"chat"})").status, 200);
  json wiki = Stored("wiki");
  EXPECT_EQ(wiki["redirectUris"], json::array({"https://wiki.example.org/*"}));
  EXPECT_EQ(wiki["implicitFlowEnabled"], false);
  // Without a base URL there is nothing to derive from, and the list stays empty instead of
  // falling back to a catch-all.
  EXPECT_EQ(Stored("chat")["redirectUris"], json::array());
  const std::string id = wiki["id"];

  Reply list = Rest("GET", "clients");
  ASSERT_EQ(list.status, 200) << list.body;
  // The comparison covers the whole answer, order included: "chat" comes first though it was
  // created second. Built-in clients and the product's own are absent, secrets are masked, and a
  // name not given at creation has become the client id.
  EXPECT_EQ(list.Json(), json::parse(R"({"items":[)"
                                     R"({"id":")" + Stored("chat")["id"].get<std::string>() +
                                     R"(","clientId":"chat","name":"chat","secret":"**********","baseUrl":""},)"
                                     R"({"id":")" + id +
                                     R"(","clientId":"wiki","name":"wiki","secret":"**********",)"
                                     R"("baseUrl":"https://wiki.example.org/"}]})"));
  // The filter matches part of a client id: "ik" finds "wiki" and not "chat".
  Reply filtered = Rest("GET", "clients?clientId=ik");
  ASSERT_EQ(filtered.Json()["items"].size(), 1u) << filtered.body;
  EXPECT_EQ(filtered.Json()["items"][0]["clientId"], "wiki");
  // Asking for the product's client by name does not reveal it: the answer is an empty list, not
  // an error.
  EXPECT_EQ(Rest("GET", "clients?clientId=orvane").Json(), json::parse(R"({"items":[]})"));

  Reply got = Rest("GET", "clients/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  // Reading a single client gives the real secret, unlike the list.
  EXPECT_EQ(got.Json()["client"]["secret"], wiki["secret"]);
  // Without this check, two empty secrets would satisfy the comparison above.
  EXPECT_FALSE(wiki["secret"].get<std::string>().empty());

  // The path's id is the client changed, whatever the body says.
  const std::string chatId = Stored("chat")["id"];
  Reply updated =
      Rest("PUT", "clients/" + id, R"({"id":")" + chatId + R"(","clientId":"docs","name":"Docs","baseUrl":"http://d:8080"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  json docs = Stored("docs");
  // The client was renamed from "wiki" to "docs" but kept its id, so it was changed in place and
  // not made anew.
  EXPECT_EQ(docs["id"], id);
  EXPECT_EQ(docs["name"], "Docs");
  EXPECT_EQ(docs["baseUrl"], "http://d:8080");
  EXPECT_EQ(docs["redirectUris"], json::array({"http://d:8080/*"}));
  // The body carried chat's id, so this would fail if the body's id had won over the path's.
  EXPECT_EQ(Stored("chat")["name"], "chat");

  // Webhooks stay under the client id they were filed under.
  for (const char* owner : {"wiki", "docs", "docs"}) {
    domain::Webhook w;
    w.ClientId = owner;
    ASSERT_TRUE(webhooks_->CreateWebhook(bg, w));
  }
  Reply deleted = Rest("DELETE", "clients/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{}");
  EXPECT_TRUE(Stored("docs").is_null());
  // The three webhooks were filed as wiki 1 and docs 2. The client is called "docs" when it is
  // deleted, so those two go, and the one under its former id "wiki" remains.
  EXPECT_EQ(webhooks_->count, (std::map<std::string, int>{{"wiki", 1}}));
  Reply again = Rest("DELETE", "clients/" + id);
  // The identity server's 404 reaches the caller as status 400, with the original status kept only
  // in the text.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.message(), "404 Not Found: Could not find client");
}

// A client made by other means (here with the catch-all redirect URI that
// older clients carry) is managed like any other, and the first change
// through this API narrows its redirect URIs to its base URL.
TEST_F(ClientHandlerTest, AClientMadeElsewhereIsManagedLikeAnyOther) {
  // No name is set, which is why the read below gives an empty one. A client created through the
  // API would have its client id there.
  kv::Client legacy;
  legacy.SetClientID("legacy");
  legacy.SetRedirectURIs({"*"});
  legacy.SetBaseURL("https://legacy.example.org");
  const std::string id = idp_.client->CreateClient(bg, legacy).value();

  Reply list = Rest("GET", "clients?clientId=legacy");
  ASSERT_EQ(list.Json()["items"].size(), 1u) << list.body;
  EXPECT_EQ(list.Json()["items"][0]["secret"], "**********");
  Reply got = Rest("GET", "clients/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json()["client"]["name"], "");  // unset attributes read as empty text
  EXPECT_EQ(got.Json()["client"]["baseUrl"], "https://legacy.example.org");

  // The name has to be sent even if only the rest matters, because the update's rules refuse an
  // empty one.
  Reply updated = Rest("PUT", "clients/" + id, R"({"clientId":"legacy","name":"Legacy","baseUrl":"https://legacy.example.org"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  // The "*" is replaced, not kept beside the new entry: the array must hold the derived URI alone.
  EXPECT_EQ(Stored("legacy")["redirectUris"], json::array({"https://legacy.example.org/*"}));
  EXPECT_EQ(Stored("legacy")["implicitFlowEnabled"], false);
  ASSERT_EQ(Rest("DELETE", "clients/" + id).status, 200);
  EXPECT_TRUE(Stored("legacy").is_null());
}

TEST_F(ClientHandlerTest, RefusalsAnswer400WithTheirTextAndWriteNothing) {
  // The rule's text as it ends each length violation. When a request breaks several rules, all are
  // reported, joined by "; ", as the update with an empty client id and an empty name shows.
  const std::string min1 = "value length must be at least 1 runes";
  const std::string brokerId = MakeDirectly("broker");
  const std::string productId = Stored("orvane")["id"];
  ASSERT_EQ(Rest("POST", "clients", R"({"clientId":"wiki"})").status, 200);
  const std::string wikiId = Stored("wiki")["id"];
  // Filed in advance so that a delete which is refused, but has already removed the webhooks,
  // would be noticed at the end.
  webhooks_->count["broker"] = 1;
  // One request with the exact text it must be refused with. The cases run in order against the
  // same stored clients, so none of them may leave a change behind.
  struct Case {
    std::string method, path, body, want;
    bool asksToCreate = false;  // the identity server itself refuses the create
  } cases[] = {
      {"POST", "clients", "{}", "invalid CreateClientRequest.ClientId: " + min1},
      {"PUT", "clients/" + wikiId, R"({"clientId":"","name":""})",
       "invalid UpdateClientRequest.ClientId: " + min1 + "; invalid UpdateClientRequest.Name: " + min1},
      // Base URLs without a scheme or without a host.
      {"POST", "clients", R"({"clientId":"a","baseUrl":"wiki.example.org"})", "cannot format client baseUrl"},
      {"POST", "clients", R"({"clientId":"a","baseUrl":"/wiki"})", "cannot format client baseUrl"},
      {"POST", "clients", R"({"clientId":"a","baseUrl":"mailto:ops@example.org"})", "cannot format client baseUrl"},
      // Only http and https, plainly spelt: a browser is sent there.
      {"POST", "clients", R"({"clientId":"a","baseUrl":"javascript://wiki.example.org/%0Aalert%281%29"})",
       "cannot format client baseUrl"},
      {"POST", "clients", R"({"clientId":"a","baseUrl":"//wiki.example.org/"})", "cannot format client baseUrl"},
      {"POST", "clients", R"({"clientId":"a","baseUrl":"https://ops@wiki.example.org/"})",
       "cannot format client baseUrl"},
      {"POST", "clients", R"({"clientId":"a","baseUrl":"https://wiki.example.org/\r\n"})",
       "cannot format client baseUrl"},
      {"PUT", "clients/" + wikiId, R"({"clientId":"w","name":"w","baseUrl":"http://"})", "cannot format client baseUrl"},
      {"PUT", "clients/" + wikiId, R"({"clientId":"w","name":"w","baseUrl":"http://a b"})",
       "cannot format client baseUrl"},
      // Built-in clients, the product's own among them.
      {"GET", "clients/" + brokerId, "", "cannot get internal client"},
      {"PUT", "clients/" + brokerId, R"({"clientId":"mine","name":"mine"})", "cannot update internal client"},
      {"DELETE", "clients/" + brokerId, "", "cannot get internal client"},
      {"GET", "clients/" + productId, "", "cannot get internal client"},
      {"PUT", "clients/" + productId, R"({"clientId":"orvane","name":"x","baseUrl":"https://evil"})",
       "cannot update internal client"},
      {"DELETE", "clients/" + productId, "", "cannot get internal client"},
      {"POST", "clients", R"({"clientId":"orvane"})", "cannot get internal client"},
      {"POST", "clients", R"({"clientId":"admin-cli"})", "cannot get internal client"},
      // What the identity server refuses, in its own words.
      {"POST", "clients", R"({"clientId":"wiki"})", "409 Conflict: Client wiki already exists", true},
      {"GET", "clients/no-such-id", "", "404 Not Found: Could not find client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    ClearLog();
    Reply r = Rest(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message(), c.want);
    // 3 is gRPC's INVALID_ARGUMENT. The identity server's 404 and 409 arrive under it too.
    EXPECT_EQ(r.Json()["code"], 3);
    // For the duplicate client the log must hold exactly one POST, since only the identity server
    // can tell that the id is taken. Every other case must be refused before any write is sent.
    EXPECT_EQ(ClientWrites(), c.asksToCreate ? std::vector<std::string>{std::string("POST ") + kClients}
                                             : std::vector<std::string>{});
  }
  EXPECT_EQ(webhooks_->count["broker"], 1);
  // The refused updates tried to rename this client to an empty id and to "w".
  EXPECT_EQ(Stored("wiki")["clientId"], "wiki");

  // Requests without a route's path id reach the handler over gRPC only.
  auto stub = clpb::Client::NewStub(server_.Channel());
  // Direct calls are authorized too. Without these two permissions they would end in
  // PERMISSION_DENIED before the handler could check the id.
  grants_.global = {"orvane.client.get", "orvane.client.delete"};
  // A gRPC client context serves a single call, so each call gets its own.
  grpc::ClientContext getCtx, delCtx;
  getCtx.AddMetadata("authorization", "Bearer alice");
  delCtx.AddMetadata("authorization", "Bearer alice");
  clpb::GetClientResponse getResp;
  clpb::DeleteClientResponse delResp;
  // A request built with defaults has an empty id, which is what the length rule refuses.
  grpc::Status g = stub->GetClient(&getCtx, clpb::GetClientRequest(), &getResp);
  EXPECT_EQ(g.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(g.error_message(), "invalid GetClientRequest.Id: " + min1);
  grpc::Status d = stub->DeleteClient(&delCtx, clpb::DeleteClientRequest(), &delResp);
  EXPECT_EQ(d.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(d.error_message(), "invalid DeleteClientRequest.Id: " + min1);
}

// For every method and every single client permission, the REST layer's
// decision on the method's route and the direct gRPC call's decision agree,
// and only the route's own permission admits.
TEST_F(ClientHandlerTest, DirectGrpcCallsGetTheDecisionsOfTheRestRoutes) {
  // A real client is needed so that the admitted read of it succeeds and the comparison covers 200
  // as well as 400.
  ASSERT_EQ(Rest("POST", "clients", R"({"clientId":"wiki"})").status, 200);
  const std::string id = Stored("wiki")["id"];
  auto stub = clpb::Client::NewStub(server_.Channel());
  // Each call is harmless to repeat: the create and the update refuse their
  // base URL, the delete names no client.
  struct Method {
    const char* name;
    // The verb, path and body have to describe the same request that call sends over gRPC.
    // Otherwise the two outcomes could differ for reasons other than authorization.
    std::string verb, path, body, permission;
    // The context comes from outside, so the same call can be made with a token or without one.
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  // The calls capture stub and id by reference, so both must outlive this vector. GetClient and
  // ListClients share one permission, so holding "orvane.client.get" admits to both.
  const std::vector<Method> methods = {
      {"CreateClient", "POST", "clients", R"({"clientId":"x","baseUrl":"nohost"})", "orvane.client.create",
       [&](grpc::ClientContext* c) {
         clpb::CreateClientRequest req;
         req.set_client_id("x");
         req.set_base_url("nohost");
         clpb::CreateClientResponse resp;
         return stub->CreateClient(c, req, &resp);
       }},
      {"GetClient", "GET", "clients/" + id, "", "orvane.client.get",
       [&](grpc::ClientContext* c) {
         clpb::GetClientRequest req;
         req.set_id(id);
         clpb::GetClientResponse resp;
         return stub->GetClient(c, req, &resp);
       }},
      {"ListClients", "GET", "clients", "", "orvane.client.get",
       [&](grpc::ClientContext* c) {
         clpb::ListClientsResponse resp;
         return stub->ListClients(c, clpb::ListClientsRequest(), &resp);
       }},
      {"UpdateClient", "PUT", "clients/" + id, R"({"clientId":"x","name":"x","baseUrl":"nohost"})",
       "orvane.client.update",
       [&](grpc::ClientContext* c) {
         clpb::UpdateClientRequest req;
         req.set_id(id);
         req.set_client_id("x");
         req.set_name("x");
         req.set_base_url("nohost");
         clpb::UpdateClientResponse resp;
         return stub->UpdateClient(c, req, &resp);
       }},
      {"DeleteClient", "DELETE", "clients/no-such-id", "", "orvane.client.delete",
       [&](grpc::ClientContext* c) {
         clpb::DeleteClientRequest req;
         req.set_id("no-such-id");
         clpb::DeleteClientResponse resp;
         return stub->DeleteClient(c, req, &resp);
       }},
  };
  // Nothing, each client permission alone, and permissions on other resources. The last set
  // repeats the verbs get, update and delete, so a check that looked at the verb alone would admit
  // wrongly and be caught.
  const std::vector<std::set<std::string>> holdings = {
      {},
      {"orvane.client.get"},
      {"orvane.client.create"},
      {"orvane.client.update"},
      {"orvane.client.delete"},
      {"orvane.user.get", "orvane.user.update", "orvane.group.delete"},
  };
  for (const auto& m : methods) {
    for (const auto& held : holdings) {
      SCOPED_TRACE(std::string(m.name) + " holding " + ::testing::PrintToString(held));
      grants_.global = held;
      // For example, UpdateClient is admitted only by the set holding "orvane.client.update", and
      // refused under the other five.
      const bool admitted = held.contains(m.permission);
      const int rest = AuthorizedRestStatus(m.verb, m.path, m.body);
      grpc::ClientContext c;
      c.AddMetadata("authorization", "Bearer alice");
      const grpc::Status direct = m.call(&c);
      // Comparing two truth values checks both directions: 403 must appear when the permission is
      // missing and must not appear when it is held.
      EXPECT_EQ(rest == 403, !admitted) << rest;
      EXPECT_EQ(direct.error_code() == grpc::StatusCode::PERMISSION_DENIED, !admitted) << direct.error_message();
      if (admitted) {
        // Once admitted, both ways must also agree on the handler's outcome: 200 for the two
        // reads, and 400 for the create, the update and the delete, which are built to be refused.
        EXPECT_EQ(rest, direct.ok() ? 200 : 400);
      }
    }
    // Nobody without a token.
    grants_.global = {"orvane.client.get", "orvane.client.create", "orvane.client.update", "orvane.client.delete"};
    // No token is attached although all four client permissions are granted, so the refusal can
    // only come from the missing caller.
    grpc::ClientContext anonymous;
    EXPECT_EQ(m.call(&anonymous).error_code(), grpc::StatusCode::PERMISSION_DENIED) << m.name;
  }
  // None of the repeated calls may have renamed or removed the client, including the admitted
  // ones.
  EXPECT_EQ(Stored("wiki")["clientId"], "wiki");
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
