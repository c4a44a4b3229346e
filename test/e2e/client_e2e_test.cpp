// Client applications on a fresh system, as the console manages them: the
// administrator registers an application's OIDC client over REST (its
// redirect URIs derived from its base URL and its implicit flow off, as the
// identity server stores it), reads it back with its secret, lists clients
// with masked secrets and without the built-in ones, changes it and deletes
// it together with its webhooks. Built-in clients are refused, bad input is
// answered with its text, twenty simultaneous creates of one client id leave
// one client, and direct gRPC callers get the decisions of the REST routes.
#include <grpcpp/grpcpp.h>

#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "api/protogen/v1alpha1/client/client.grpc.pb.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace cl = ::v1alpha1::client;

// One controller-manager reconcile and one authorization snapshot build.
constexpr auto kClientRefresh = 30s;
// The shared tail of the validation text for an empty required field; the cases below put the
// request and field name in front of it.
constexpr char kMin1[] = "value length must be at least 1 runes";

// The tests look at each client from two sides: through the product's API with the administrator's
// token, and directly in the identity server with the master token. An answer from the API is thus
// checked against what was really stored.
class ClientE2E : public SystemFixture {
 protected:
  // Starts the system and waits until the administrator's binding lets the
  // administrator through to the client list.
  std::string StartAndWaitForAdmin() {
    StartSystem();
    // A fatal assertion inside StartSystem leaves only that function, so it is tested here. The
    // empty token then stops the calling test at its ASSERT on admin.
    if (HasFatalFailure()) return "";
    const std::string admin = AdminToken();
    // The list is polled because a valid token alone is not enough: it is refused until the
    // binding has taken effect. On a timeout the API server's log is attached to the failure.
    EXPECT_TRUE(Eventually([&] { return Send("GET", Api("clients"), "", admin).status == 200; }, kClientRefresh))
        << api_.Log();
    return admin;
  }

  // The product realm's clients with this client id, as the identity server
  // stores them.
  Json StoredClients(const std::string& clientId) {
    // The client id goes into the query unescaped, so callers must pass ids made of plain URL
    // characters.
    Reply r = Send("GET", Identity("/auth/admin/realms/orvane/clients?clientId=" + clientId), "", MasterToken());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  Json Stored(const std::string& clientId) {
    Json all = StoredClients(clientId);
    // Null unless exactly one client matches, so a missing client and a duplicate both fail the
    // caller's comparison.
    return all.is_array() && all.size() == 1 ? all[0] : Json();
  }
  // Takes the identity server's own id, not the client id. A reply without a value gives an empty
  // string, which callers must rule out themselves.
  std::string StoredSecret(const std::string& id) {
    Reply r = Send("GET", Identity("/auth/admin/realms/orvane/clients/" + id + "/client-secret"), "", MasterToken());
    return r.json().value("value", "");
  }
  // A client made in the identity server by other means (the real server
  // ships its built-in clients with the realm); its id.
  std::string MakeInIdentityServer(const std::string& clientId) {
    Reply r = Send("POST", Identity("/auth/admin/realms/orvane/clients"), Json{{"clientId", clientId}}.dump(), MasterToken());
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string location = r.headers["location"];
    // The id is the last path segment of the Location header: ".../clients/abc" gives "abc".
    // Without the header the search finds nothing, npos + 1 wraps to 0 and the result is empty.
    return location.substr(location.find_last_of('/') + 1);
  }
  std::vector<std::string> WebhookNames(const std::string& admin, const std::string& clientId) {
    Reply r = Send("GET", Api("webhook?clientId=" + clientId + "&page=1&pageSize=-1"), "", admin);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // A reply without "items" counts as an empty list, so a client with no webhooks needs no
    // special case.
    for (const auto& w : r.json().value("items", Json::array())) out.push_back(w.value("name", ""));
    return out;
  }
  void AddWebhook(const std::string& admin, const std::string& clientId, const std::string& name) {
    Json body{{"name", name}, {"clientId", clientId}, {"action", "action_login"}, {"url", "http://127.0.0.1:9/x"},
              {"method", "method_post"}, {"headers", "{}"}, {"requestParameter", "{}"}};
    Reply r = Send("POST", Api("webhook"), body.dump(), admin);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  static std::string Message(const Reply& r) { return r.json().value("message", ""); }
};

// One application is followed through its whole life. Its id, read from the identity server after
// the create, addresses every later call, while its client id changes from wiki to docs on the
// way.
TEST_F(ClientE2E, TheAdministratorRegistersReadsChangesAndDeletesAnApplication) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(admin.empty());
  // The stand-in's realm has admin-cli; the real one also ships these.
  for (const char* builtin : {"account", "broker", "realm-management"}) MakeInIdentityServer(builtin);

  Reply created = Send("POST", Api("clients"), R"({"clientId":"wiki","baseUrl":"https://wiki.example.org/"})", admin);
  ASSERT_EQ(created.status, 200) << created.body;
  // The create answers with an empty object and no id, which is why the id is taken from the
  // stored client below.
  EXPECT_EQ(created.json(), Json::object());
  const Json wiki = Stored("wiki");
  ASSERT_TRUE(wiki.is_object()) << wiki.dump();
  EXPECT_EQ(wiki["name"], "wiki");
  EXPECT_EQ(wiki["baseUrl"], "https://wiki.example.org/");
  // The base URL already ends in a slash, so only "*" is added; a doubled slash would fail here.
  // The update further down covers a base URL without one.
  EXPECT_EQ(wiki["redirectUris"], Json::array({"https://wiki.example.org/*"}));
  EXPECT_EQ(wiki["implicitFlowEnabled"], false);
  EXPECT_EQ(wiki["publicClient"], false);
  const std::string id = wiki["id"];
  ASSERT_EQ(Send("POST", Api("clients"), R"({"clientId":"chat"})", admin).status, 200);
  // Without a base URL there is nothing to derive from, and the list of redirect URIs is empty
  // rather than a wildcard.
  EXPECT_EQ(Stored("chat")["redirectUris"], Json::array());

  // Only the applications are listed, and no secret with them.
  Reply list = Send("GET", Api("clients"), "", admin);
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> listed;
  const Json items = list.json()["items"];
  for (const auto& item : items) {
    listed.push_back(item["clientId"]);
    EXPECT_EQ(item["secret"], "**********") << item.dump();
  }
  // An exact comparison: any built-in client in the list would fail it, and so would a change of
  // order. The expected order is not that of creation, since wiki was made before chat.
  EXPECT_EQ(listed, (std::vector<std::string>{"chat", "wiki"}));
  // The filter matches part of a client id: "wik" finds wiki and leaves out chat.
  Reply filtered = Send("GET", Api("clients?clientId=wik"), "", admin);
  ASSERT_EQ(filtered.json()["items"].size(), 1u) << filtered.body;
  EXPECT_EQ(filtered.json()["items"][0]["baseUrl"], "https://wiki.example.org/");

  // The single read hands out the secret the identity server holds.
  Reply got = Send("GET", Api("clients/" + id), "", admin);
  ASSERT_EQ(got.status, 200) << got.body;
  // The whole object is compared, so an additional field in the answer fails the test as well as a
  // wrong value.
  EXPECT_EQ(got.json()["client"],
            (Json{{"id", id}, {"clientId", "wiki"}, {"name", "wiki"}, {"secret", StoredSecret(id)},
                  {"baseUrl", "https://wiki.example.org/"}}));
  // StoredSecret gives an empty string when there is no secret, so the comparison above could also
  // hold for two empty ones.
  EXPECT_FALSE(StoredSecret(id).empty());

  Reply updated = Send("PUT", Api("clients/" + id),
                       R"({"clientId":"docs","name":"Team docs","baseUrl":"http://docs.internal:8080/app"})", admin);
  ASSERT_EQ(updated.status, 200) << updated.body;
  const Json docs = Stored("docs");
  // The unchanged id shows that the client was renamed in place, not deleted and created anew.
  EXPECT_EQ(docs["id"], id);
  EXPECT_EQ(docs["name"], "Team docs");
  EXPECT_EQ(docs["redirectUris"], Json::array({"http://docs.internal:8080/app/*"}));
  EXPECT_TRUE(StoredClients("wiki").empty());

  // Deleting removes the client and the webhooks under its client id only.
  AddWebhook(admin, "docs", "on-login");
  AddWebhook(admin, "docs", "audit");
  AddWebhook(admin, "chat", "chat-login");
  // Both webhooks must be visible first, otherwise the empty list after the delete would prove
  // nothing.
  ASSERT_EQ(WebhookNames(admin, "docs").size(), 2u);
  Reply deleted = Send("DELETE", Api("clients/" + id), "", admin);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json(), Json::object());
  EXPECT_TRUE(StoredClients("docs").empty());
  EXPECT_TRUE(WebhookNames(admin, "docs").empty());
  EXPECT_EQ(WebhookNames(admin, "chat"), (std::vector<std::string>{"chat-login"}));
  // A second delete of the same id is an error, not a silent success. The identity server's 404 is
  // carried in the message while the status is 400.
  Reply again = Send("DELETE", Api("clients/" + id), "", admin);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Message(again), "404 Not Found: Could not find client");
}

TEST_F(ClientE2E, BuiltInClientsAndBadInputAreRefusedWithTheirTexts) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(admin.empty());
  const std::string brokerId = MakeInIdentityServer("broker");
  const std::string productId = Stored("orvane").value("id", "");
  ASSERT_FALSE(productId.empty());
  // The product's own client is copied in full before the refused calls, to be compared field by
  // field afterwards.
  const Json productBefore = Stored("orvane");
  AddWebhook(admin, "broker", "kept");
  // Two kinds of case need this client: the updates with bad input, which must get past the
  // built-in check, and the create that conflicts with an existing client id.
  ASSERT_EQ(Send("POST", Api("clients"), R"({"clientId":"wiki"})", admin).status, 200);
  const std::string wikiId = Stored("wiki").value("id", "");

  // Paths are relative to Api() and want is the complete message. A refused delete of a built-in
  // client answers "cannot get", the same text as a read; only the update has its own. An update
  // with several bad fields reports them all, joined by "; ".
  struct Case {
    std::string method, path, body, want;
  } cases[] = {
      {"GET", "clients/" + brokerId, "", "cannot get internal client"},
      {"PUT", "clients/" + brokerId, R"({"clientId":"mine","name":"mine"})", "cannot update internal client"},
      {"DELETE", "clients/" + brokerId, "", "cannot get internal client"},
      {"GET", "clients/" + productId, "", "cannot get internal client"},
      {"PUT", "clients/" + productId, R"({"clientId":"orvane","name":"x","baseUrl":"https://evil.example"})",
       "cannot update internal client"},
      {"DELETE", "clients/" + productId, "", "cannot get internal client"},
      {"POST", "clients", R"({"clientId":"security-admin-console"})", "cannot get internal client"},
      {"POST", "clients", R"({"baseUrl":"https://x.example"})", std::string("invalid CreateClientRequest.ClientId: ") + kMin1},
      {"PUT", "clients/" + wikiId, "{}",
       std::string("invalid UpdateClientRequest.ClientId: ") + kMin1 + "; invalid UpdateClientRequest.Name: " + kMin1},
      {"POST", "clients", R"({"clientId":"a","baseUrl":"wiki.example.org"})", "cannot format client baseUrl"},
      {"POST", "clients", R"({"clientId":"a","baseUrl":"https://"})", "cannot format client baseUrl"},
      {"PUT", "clients/" + wikiId, R"({"clientId":"w","name":"w","baseUrl":"/relative"})",
       "cannot format client baseUrl"},
      {"POST", "clients", R"({"clientId":"wiki"})", "409 Conflict: Client wiki already exists"},
  };
  for (const auto& c : cases) {
    // The cases run in order against one system and use non-fatal checks, so the trace is what
    // tells which request failed.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = Send(c.method, Api(c.path), c.body, admin);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Message(r), c.want);
  }
  Reply notJson = Send("POST", Api("clients"), "{not json", admin);
  EXPECT_EQ(notJson.status, 400) << notJson.body;

  // Equality of the whole stored client catches any field that a refused update might still have
  // written, such as the base URL sent above.
  EXPECT_EQ(Stored("orvane"), productBefore);
  EXPECT_EQ(Stored("broker")["clientId"], "broker");
  EXPECT_EQ(Stored("wiki")["name"], "wiki");
  // A bad base URL has to be refused before anything is stored, so no client "a" may remain from
  // those creates.
  EXPECT_TRUE(StoredClients("a").empty());
  // The webhook survives the refused delete: a client's webhooks must not be removed before the
  // delete is known to be allowed.
  EXPECT_EQ(WebhookNames(admin, "broker"), (std::vector<std::string>{"kept"}));
}

TEST_F(ClientE2E, TwentySimultaneousCreatesOfOneClientIdLeaveOneClient) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(admin.empty());
  // Sizes the replies, the latch and the threads alike. With fewer threads than the latch expects,
  // the callers would wait forever.
  constexpr int kRequests = 20;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<Reply> replies(kRequests);
  {
    std::latch go(kRequests);
    // Declared after the latch and therefore destroyed first: the threads are joined at the end of
    // this block, while the latch still exists and before the replies are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kRequests; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        replies[i] = Send("POST", Api("clients"), R"({"clientId":"race","baseUrl":"https://race.example"})", admin);
      });
    }
  }
  int ok = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++ok;
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.body;
    // Losing the race must look just like creating an existing client one after the other, with
    // the same status and text.
    EXPECT_EQ(Message(r), "409 Conflict: Client race already exists");
  }
  EXPECT_EQ(ok, 1);
  const Json stored = StoredClients("race");
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0]["baseUrl"], "https://race.example");
  EXPECT_EQ(stored[0]["redirectUris"], Json::array({"https://race.example/*"}));
}

// Every method, by REST and by direct gRPC, for the administrator, a user
// without platform rights and an anonymous caller: the same decision.
TEST_F(ClientE2E, DirectGrpcCallsGetTheDecisionsOfTheRestRoutes) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(admin.empty());
  // Carol has a valid token but no platform role, which separates a refusal for missing rights
  // from one for a missing login.
  CreateUser("carol");
  const std::string carol = UserToken("carol");
  ASSERT_FALSE(carol.empty());
  ASSERT_EQ(Send("POST", Api("clients"), R"({"clientId":"wiki"})", admin).status, 200);
  const std::string id = Stored("wiki").value("id", "");

  auto stub = cl::Client::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
  // Calls that change nothing when admitted: the create and the update
  // refuse their base URL, the delete names no client.
  struct Method {
    // Each entry holds one request in both forms, REST and gRPC. The two must carry the same
    // values, since their error texts are compared. The calls capture the stub and the id by
    // reference and are valid only within this test.
    const char* name;
    std::string verb, path, body;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  const std::vector<Method> methods = {
      {"CreateClient", "POST", "clients", R"({"clientId":"x","baseUrl":"nohost"})",
       [&](grpc::ClientContext* c) {
         cl::CreateClientRequest req;
         req.set_client_id("x");
         req.set_base_url("nohost");
         cl::CreateClientResponse resp;
         return stub->CreateClient(c, req, &resp);
       }},
      {"GetClient", "GET", "clients/" + id, "",
       [&](grpc::ClientContext* c) {
         cl::GetClientRequest req;
         req.set_id(id);
         cl::GetClientResponse resp;
         return stub->GetClient(c, req, &resp);
       }},
      {"ListClients", "GET", "clients", "",
       [&](grpc::ClientContext* c) {
         cl::ListClientsResponse resp;
         return stub->ListClients(c, cl::ListClientsRequest(), &resp);
       }},
      {"UpdateClient", "PUT", "clients/" + id, R"({"clientId":"x","name":"x","baseUrl":"nohost"})",
       [&](grpc::ClientContext* c) {
         cl::UpdateClientRequest req;
         req.set_id(id);
         req.set_client_id("x");
         req.set_name("x");
         req.set_base_url("nohost");
         cl::UpdateClientResponse resp;
         return stub->UpdateClient(c, req, &resp);
       }},
      {"DeleteClient", "DELETE", "clients/no-such-id", "",
       [&](grpc::ClientContext* c) {
         cl::DeleteClientRequest req;
         req.set_id("no-such-id");
         cl::DeleteClientResponse resp;
         return stub->DeleteClient(c, req, &resp);
       }},
  };
  struct Caller {
    const char* who;
    std::string token;
    bool admitted;
  } callers[] = {{"administrator", admin, true}, {"carol", carol, false}, {"anonymous", "", false}};
  for (const auto& m : methods) {
    for (const auto& who : callers) {
      SCOPED_TRACE(std::string(m.name) + " as " + who.who);
      const Reply rest = Send(m.verb, Api(m.path), m.body, who.token);
      // A ClientContext serves a single call, so each combination of method and caller gets a new
      // one.
      grpc::ClientContext c;
      // A server that does not answer ends the call with an error instead of blocking the test.
      c.set_deadline(std::chrono::system_clock::now() + 10s);
      // The anonymous caller sends no authorization metadata at all, rather than a bearer header
      // with an empty token.
      if (!who.token.empty()) c.AddMetadata("authorization", "Bearer " + who.token);
      const grpc::Status direct = m.call(&c);
      if (!who.admitted) {
        // The anonymous caller is expected to get 403 too, not 401, so both refused callers share
        // these checks.
        EXPECT_EQ(rest.status, 403) << rest.body;
        EXPECT_EQ(direct.error_code(), grpc::StatusCode::PERMISSION_DENIED) << direct.error_message();
        continue;
      }
      EXPECT_NE(rest.status, 403) << rest.body;
      // The two results are tied to each other, not to a fixed outcome: an admitted call gives 200
      // where gRPC succeeds and 400 where it fails. The create, for example, passes authorization
      // and then fails on "nohost" both ways.
      EXPECT_EQ(rest.status, direct.ok() ? 200 : 400) << rest.body << " / " << direct.error_message();
      if (!direct.ok()) {
        EXPECT_EQ(direct.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(direct.error_message(), Message(rest));
      }
    }
  }
  // The admitted update was sent twice with the name "x"; the old name shows that neither reached
  // the stored client.
  EXPECT_EQ(Stored("wiki")["name"], "wiki");
}

}  // namespace
}  // namespace orvane::e2e
