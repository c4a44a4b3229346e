#include "internal/repository/client_keycloak.h"

#include <gtest/gtest.h>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/product_realm.h"

namespace orvane::repository {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
const Context clientsCtx = Context::Background();
const std::string kClients = "/auth/admin/realms/orvane/clients";

// The repository and the tests share one wrapper client, idp_.client, so both see the same realm.
// store_ is declared after idp_ and is therefore destroyed before it.
class ClientStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test uses store_ while it is
    // still null.
    ASSERT_TRUE(idp_.Start());
    store_ =
        std::make_unique<ClientKeycloakRepository>(idp_.client, *keycloak::testing::ProductRealmConfig().orvaneClient);
  }
  void TearDown() override { idp_.Close(); }

  http::Response Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return keycloak::testing::StandinControl(*idp_.server, method, path, body);
  }
  // Plants an answer for one matching request only ("times" is 1), so the clean-up and the checks
  // that follow reach the normal behaviour again. The body is sent as JSON text inside the JSON
  // request, hence the dump().
  void Fault(const std::string& method, const std::string& path, int status, const Json& body) {
    Control("POST", "/_standin/faults",
            {{"method", method}, {"path", path}, {"status", status}, {"body", body.dump()}, {"times", 1}});
  }
  void ClearLog() { Control("DELETE", "/_standin/requests"); }
  // Methods of the logged admin calls that change something.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& e : Json::parse(Control("GET", "/_standin/requests").body)) {
      // The path prefix leaves out requests that do not concern clients. The methods stay in log
      // order, which lets a test ask for the last write.
      if (e["method"] != "GET" && e["path"].get<std::string>().starts_with(kClients)) out.push_back(e["method"]);
    }
    return out;
  }
  // The internal id of the client with this client id.
  std::string IdOf(const std::string& client_id) {
    // Asks the wrapper because the repository's CreateClient reports success without giving back
    // the new id.
    return idp_.client->GetClientByClientID(clientsCtx, client_id).value().ID().value_or("");
  }
  Json Stored(const std::string& id) { return idp_.client->GetClientByID(clientsCtx, id).value().json(); }

  keycloak::testing::StandinProductRealm idp_;
  std::unique_ptr<ClientKeycloakRepository> store_;
};

// Covers both writes of a create: the name and the enabled flag come from the first, the base URL
// and the implicit flow setting from the second.
TEST_F(ClientStore, CreateMakesAConfidentialClientWithItsBaseURL) {
  ASSERT_TRUE(store_->CreateClient(clientsCtx, "wiki", "https://wiki.example.org"));
  const std::string id = IdOf("wiki");
  Json c = Stored(id);
  EXPECT_EQ(c["name"], "wiki");
  EXPECT_EQ(c["enabled"], true);
  // Users go back only below the base URL, and never by the implicit flow.
  EXPECT_EQ(c["redirectUris"], Json::array({"https://wiki.example.org/*"}));
  EXPECT_EQ(c["implicitFlowEnabled"], false);
  EXPECT_EQ(c["baseUrl"], "https://wiki.example.org");
  EXPECT_EQ(c["publicClient"], false);

  auto got = store_->GetClient(clientsCtx, id).value();
  EXPECT_EQ(got.Id, id);
  EXPECT_EQ(got.ClientId, "wiki");
  EXPECT_EQ(got.BaseURL, "https://wiki.example.org");
  // A single read hands out the real secret; only listings put the mask in its place.
  EXPECT_FALSE(got.Secret.empty());
  EXPECT_NE(got.Secret, ClientKeycloakRepository::kSecretMask);

  // The taken client id is refused at the first write, so CreateClient returns before its clean-up
  // and the existing client is not deleted.
  EXPECT_EQ(store_->CreateClient(clientsCtx, "wiki", "https://other").error().text(),
            "409 Conflict: Client wiki already exists");
}

TEST_F(ClientStore, ListingSkipsBuiltInClientsAndMasksSecrets) {
  ASSERT_TRUE(store_->CreateClient(clientsCtx, "wiki", "https://wiki.example.org"));
  ASSERT_TRUE(store_->CreateClient(clientsCtx, "chat", ""));
  // The real server's built-in clients, which the stand-in does not create.
  for (const char* builtin : {"account", "broker", "realm-management"}) {
    // Added through the wrapper, since the repository refuses to create a client under these ids.
    kv::Client c;
    c.SetClientID(builtin);
    ASSERT_TRUE(idp_.client->CreateClient(clientsCtx, c));
  }

  auto all = store_->ListClients(clientsCtx, "").value();
  std::vector<std::string> ids;
  for (const auto& c : all) {
    ids.push_back(c.ClientId);
    EXPECT_EQ(c.Secret, "**********") << c.ClientId;
  }
  // Sorted because the order of a listing is not what is tested here.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"chat", "wiki"}));

  // The filter matches inside a client id: "ik" finds "wiki" but not "chat".
  auto some = store_->ListClients(clientsCtx, "ik").value();
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].ClientId, "wiki");
  EXPECT_EQ(some[0].BaseURL, "https://wiki.example.org");
  // A filter that names the product client exactly still must not reveal it.
  EXPECT_TRUE(store_->ListClients(clientsCtx, "orvane").value().empty());
}

// Each case takes the internal id from the wrapper, as the repository would not list these
// clients, and then tries all three calls with it.
TEST_F(ClientStore, BuiltInClientsCannotBeReadChangedOrDeleted) {
  kv::Client broker;
  broker.SetClientID("broker");
  ASSERT_TRUE(idp_.client->CreateClient(clientsCtx, broker));
  // A public built-in client has no secret, so reading it already fails.
  const std::string no_secret = "400 Bad Request: Public clients have no secret";
  struct Case {
    std::string client_id, get, update, del;
  } cases[] = {
      {"orvane", "cannot get internal client", "cannot update internal client", "cannot delete internal client"},
      {"broker", "cannot get internal client", "cannot update internal client", "cannot delete internal client"},
      {"admin-cli", no_secret, no_secret, no_secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_id);
    auto listed = idp_.client->GetClients(clientsCtx, c.client_id, 0, -1).value();
    ASSERT_FALSE(listed.empty());
    const std::string id = listed.front().ID().value_or("");
    const Json before = listed.front().json();
    ClearLog();
    // The expected texts tell where a call stopped. For "orvane" and "broker" the lookup succeeds
    // and the guard answers; for "admin-cli" the lookup itself fails, so all three calls return
    // its error unchanged.
    EXPECT_EQ(store_->GetClient(clientsCtx, id).error().text(), c.get);
    // "mine" is not a built-in client id, so the refusal has to come from the client id stored
    // under this internal id, not from the new one passed in.
    EXPECT_EQ(store_->UpdateClient(clientsCtx, id, "mine", "mine", "https://evil").error().text(), c.update);
    EXPECT_EQ(store_->DeleteClient(clientsCtx, id).error().text(), c.del);
    // The log shows that no write was sent at all; the comparison below shows that the stored
    // client is still the same.
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(idp_.client->GetClients(clientsCtx, c.client_id, 0, -1).value().front().json(), before);
  }
}

TEST_F(ClientStore, UpdateWritesTheWholeClientAndDeleteRemovesIt) {
  ASSERT_TRUE(store_->CreateClient(clientsCtx, "wiki", "https://wiki.example.org"));
  const std::string id = IdOf("wiki");
  kv::Client c = idp_.client->GetClientByID(clientsCtx, id).value();
  // Web origins and the description are fields UpdateClient does not set. They are planted through
  // the wrapper to show that an update carries them along instead of dropping them.
  c.SetWebOrigins({"https://wiki.example.org"});
  c.Set("description", "the team wiki");
  ASSERT_TRUE(idp_.client->UpdateClient(clientsCtx, c));

  ASSERT_TRUE(store_->UpdateClient(clientsCtx, id, "docs", "Docs", "https://docs.example.org"));
  Json after = Stored(id);
  EXPECT_EQ(after["clientId"], "docs");
  EXPECT_EQ(after["name"], "Docs");
  EXPECT_EQ(after["baseUrl"], "https://docs.example.org");
  EXPECT_EQ(after["description"], "the team wiki");
  // Still the old address: an update moves the redirect URIs along with the base URL but leaves
  // the web origins alone.
  EXPECT_EQ(after["webOrigins"], Json::array({"https://wiki.example.org"}));
  EXPECT_EQ(after["redirectUris"], Json::array({"https://docs.example.org/*"}));

  // Clearing the base URL leaves no address to send users back to.
  ASSERT_TRUE(store_->UpdateClient(clientsCtx, id, "docs", "Docs", ""));
  EXPECT_EQ(Stored(id)["baseUrl"], "");
  EXPECT_EQ(Stored(id)["redirectUris"], Json::array());

  ASSERT_TRUE(store_->DeleteClient(clientsCtx, id));
  auto gone = store_->GetClient(clientsCtx, id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(keycloak::IsNotFound(gone.error())) << gone.error().text();
  // Both calls begin with the same lookup by id, so a client that is gone gives the same error
  // text for either.
  EXPECT_EQ(store_->DeleteClient(clientsCtx, id).error().text(), gone.error().text());
}

TEST_F(ClientStore, RedirectURIsFollowTheBaseURL) {
  struct Case {
    std::string base;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"https://wiki.example.org", {"https://wiki.example.org/*"}},
      {"https://wiki.example.org/", {"https://wiki.example.org/*"}},
      {"http://10.0.0.7:8080/apps/wiki//", {"http://10.0.0.7:8080/apps/wiki/*"}},
      // The query, the fragment and credentials are no part of the pattern.
      {"https://me:pw@wiki.example.org/a?x=1#top", {"https://wiki.example.org/a/*"}},
      {"custom-app://callback.host", {"custom-app://callback.host/*"}},
      // Without a scheme and a host there is nothing to send users back to.
      {"wiki.example.org", {}},
      {"/relative/path", {}},
      {"mailto:ops@example.org", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientKeycloakRepository::RedirectURIsFor(c.base), c.want) << c.base;
  }
  // The same rule seen in the stored client: without a base URL the list is there but empty.
  ASSERT_TRUE(store_->CreateClient(clientsCtx, "chat", ""));
  EXPECT_EQ(Stored(IdOf("chat"))["redirectUris"], Json::array());
}

// Whichever step after the create fails, the new client is removed again and
// that step's failure is the answer.
TEST_F(ClientStore, ACreateThatFailsLateRemovesTheNewClient) {
  struct Case {
    const char* method;
    int status;
    const char* want;
  } cases[] = {
      {"PUT", 400, "400 Bad Request: invalid base URL"},  // the write of the base URL
      {"GET", 403, "403 Forbidden: invalid base URL"},    // the read back
  };
  // Both cases use the client id "wiki", so a client left behind by the first would make the
  // second fail with a conflict instead of its own error. With the PUT fault the requests are
  // create, read, failed write, delete; with the GET fault the write is never reached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Fault(c.method, "", c.status, {{"errorMessage", "invalid base URL"}});
    ClearLog();
    auto r = store_->CreateClient(clientsCtx, "wiki", "https://wiki.example.org");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(idp_.client->GetClients(clientsCtx, std::string("wiki"), 0, -1).value().empty());
    // The delete has to be the last write, after the create that it undoes.
    EXPECT_EQ(Writes().back(), "DELETE");
  }
  // Nothing is left in the way of the next attempt.
  ASSERT_TRUE(store_->CreateClient(clientsCtx, "wiki", "https://wiki.example.org"));
}

TEST_F(ClientStore, ACallerWhoseTimeRunsOutMidCreateLeavesNoClient) {
  // The read back is answered only after the caller's time is up, so every
  // later request of the caller fails.
  Control("POST", "/_standin/faults", {{"method", "GET"}, {"path", ""}, {"delayMs", 400}, {"times", 1}});
  // The answer takes 400 ms and the caller has 150 ms, so the time runs out during the read back,
  // after the client was created. A removal under this same context would fail as well; the test
  // passes only because the clean-up has its own.
  const Context hurried = clientsCtx.WithTimeout(std::chrono::milliseconds(150));
  auto r = store_->CreateClient(hurried, "wiki", "https://wiki.example.org");
  ASSERT_FALSE(r);
  // Checked with the unlimited context, because the hurried one has expired by now.
  EXPECT_TRUE(idp_.client->GetClients(clientsCtx, std::string("wiki"), 0, -1).value().empty());
}

TEST_F(ClientStore, ACreateUnderABuiltInClientIdWritesNothing) {
  for (const char* builtin : {"orvane", "broker", "security-admin-console"}) {
    ClearLog();
    EXPECT_EQ(store_->CreateClient(clientsCtx, builtin, "").error().text(), "cannot get internal client") << builtin;
    EXPECT_TRUE(Writes().empty()) << builtin;
  }
  EXPECT_TRUE(idp_.client->GetClients(clientsCtx, std::string("broker"), 0, -1).value().empty());
}

}  // namespace
}  // namespace orvane::repository
