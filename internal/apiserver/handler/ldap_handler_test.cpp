// The LDAP federation API served as the API server serves it (REST through
// the loopback gRPC connection, and direct gRPC), over the real service and
// store, the identity-server stand-in in process and a directory on loopback
// that answers binds.
#include "internal/apiserver/handler/ldap_handler.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/client_context.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <tuple>
#include <map>
#include <mutex>
#include <thread>

#include "api/protogen/v1alpha2/ldap/ldap.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/middleware/authz.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/repository/ldap_bind_peer_test_support.h"
#include "internal/repository/ldap_keycloak.h"
#include "internal/service/ldap_service.h"

namespace orvane::apiserver::handler::testing {
namespace {

namespace kv = keycloak::kelvoro;
// Ends in a slash, so the paths given to Rest start without one. The last test puts the same
// prefix before its paths when it looks up a route's permissions.
constexpr char kV2[] = "/apis/orvane.io/v1alpha2/";
constexpr char kBindDn[] = "cn=admin,dc=example,dc=org";
constexpr char kSecret[] = "Dir-Secret-2";
// Ten asterisks, compared exactly: a mask of another length in a request would be an ordinary
// password, and the bind test would try it as one.
constexpr char kMask[] = "**********";
// A well-formed UUID that no component has. It passes the schema's UUID rule, so a request with it
// gets as far as the lookup.
constexpr char kNoSuchId[] = "6f1d7a3e-0000-4000-8000-00000000abcd";

// One lock per name, for this process only (the API server uses the
// database's).
service::LdapLockFunc ProcessLocks() {
  // The returned function may be copied, and the copies must lock the same mutexes. The shared_ptr
  // gives them one map, and it also makes the lambda copyable, which a captured mutex would not.
  auto locks = std::make_shared<std::pair<std::mutex, std::map<std::string, std::mutex>>>();
  return [locks](const Context&, const std::string& name, const domain::LockedFunc& fn) -> Result<void> {
    std::mutex* m;
    {
      // This lock covers the map lookup alone and ends with the block, so a caller waiting for one
      // name does not hold up callers of other names. The pointer stays valid afterwards: std::map
      // does not move its nodes on insertion, and no entry is erased.
      std::lock_guard g(locks->first);
      m = &locks->second[name];
    }
    // Held until fn has returned. std::mutex is not recursive, so fn must not ask for the same
    // name again on this thread.
    std::lock_guard held(*m);
    return fn();
  };
}

// One server, realm and directory serve the whole suite, and SetUp resets just the grants. A test
// must therefore delete the federations it creates: other tests compare the complete federation
// list or expect it to be empty.
class LdapHandlerTest : public ::testing::Test {
 protected:
  // Built from the inside out: the realm's client goes into the repository, the repository into
  // the service, the service into the handler, and the handler is registered last, when the
  // verifier is already wired to the grants.
  static void SetUpTestSuite() {
    realm_ = new keycloak::testing::StandinProductRealm();
    ASSERT_TRUE(realm_->Start());
    peer_ = new testsupport::LdapBindPeer(kBindDn, kSecret);
    config::LdapConfig conf;
    conf.enable = "true", conf.editMode = "READ_ONLY";
    // Two defaults for one attribute, chosen by vendor. The lifecycle test creates an "ad"
    // federation without naming a username attribute and expects sAMAccountName back.
    conf.usernameLDAPAttributeLdap = "uid", conf.usernameLDAPAttributeAD = "sAMAccountName";
    auto repo = std::make_shared<repository::LdapKeycloak>(realm_->client, conf);
    handler_ = NewLdapV2Handler(service::NewLdapService(repo, ProcessLocks()));
    verify_ = new NiceMock<MockAuthzVerify>();
    grants_ = new Grants();
    // The mock answers from grants_ at the time of a call, so a test can change the grants while
    // the server runs.
    WireVerifier(*verify_, *grants_);
    server_ = new ServedHandler();
    // The deleter does nothing because TearDownTestSuite deletes verify_ itself; an owning
    // shared_ptr would free it twice.
    auto r = server_->Start(handler_, std::shared_ptr<domain::IAuthzVerifyService>(verify_, [](auto*) {}));
    ASSERT_TRUE(r) << r.error().text();
  }
  static void TearDownTestSuite() {
    // The server goes first: it holds a non-owning pointer to verify_, whose answers come from
    // grants_, and its requests use the directory and the realm. Deleting one of those earlier
    // would leave a running server with a dangling pointer.
    delete server_;
    delete verify_;
    delete grants_;
    delete peer_;
    realm_->Close();
    delete realm_;
    handler_.reset();
  }
  // After Reset a direct gRPC call is refused, as the last test checks, yet the REST calls of the
  // other tests expect to be served from this same state. Permission decisions are thus tested
  // through direct calls, not through Rest.
  void SetUp() override { grants_->Reset(); }

  // The path is used as given, without escaping. A test that needs a space or a brace in an id
  // writes %20 or %7B itself.
  static Reply Rest(const std::string& method, const std::string& path, const std::string& body = "") {
    return server_->Call(method, kV2 + path, body, "alice", "en");
  }
  // A valid request whose bind DN and credential are those the directory accepts, so the bind test
  // of a create passes. Tests change single fields of it to reach one failure at a time. startTls
  // is a text, as the schema takes "true" or "false", while enabled is a real boolean.
  static json Federation(const std::string& name) {
    return {{"name", name},
            {"vendor", "other"},
            {"startTls", "false"},
            {"connectionUrl", peer_->url()},
            {"usersDn", "ou=people,dc=example,dc=org"},
            {"bindDn", kBindDn},
            {"bindCredential", kSecret},
            {"userObjectClasses", "inetOrgPerson"},
            {"enabled", true}};
  }
  // Uses EXPECT because ASSERT needs a void function. If the answer has no id the result is "",
  // and the caller goes on with an empty id after the reported failure.
  static std::string CreateFederation(const std::string& name) {
    auto r = Rest("POST", "ldap", Federation(name).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  // The next `method` request of `path` at the identity server gets `status`
  // with the error body `message`.
  // The next `method` request of `path` at the identity server gets `status`
  // with the error body `message`.
  static void FailNext(const std::string& method, const std::string& path, int status, const std::string& message) {
    // The body is a text that itself holds JSON, hence the inner dump. The path is the identity
    // server's full path, not one under kV2.
    json fault{{"method", method}, {"path", path}, {"status", status}, {"body", json{{"errorMessage", message}}.dump()}};
    ASSERT_EQ(keycloak::testing::StandinControl(*realm_->server, "POST", "/_standin/faults", fault).status, 204);
  }
  // A fault that no request used up would hit a later, unrelated request, so it is removed after
  // the call it was meant for.
  static void ClearFaults() { keycloak::testing::StandinControl(*realm_->server, "DELETE", "/_standin/faults"); }
  // Reads from the identity server, past the API, so a test sees what is really stored where
  // GetLdap would show the mask. It works for mappers too, as they are components with a parent.
  // The id must exist, because the result is unwrapped unchecked.
  static kv::Component Stored(const std::string& id) {
    return realm_->client->GetUserStorageComponent(bg, id).value();
  }
  // A component's settings are lists of texts. Exactly one value is returned as it is; a missing
  // setting, an empty list and several values all give "", so "" does not prove that nothing is
  // stored.
  static std::string StoredSetting(const std::string& id, const char* key) {
    auto c = Stored(id);
    const auto& v = c.json()["config"][key];
    return v.is_array() && v.size() == 1 ? v[0].get<std::string>() : "";
  }

  // Plain pointers, so that TearDownTestSuite decides the order of destruction. handler_ is a
  // shared_ptr because registering the handler needs one.
  static inline keycloak::testing::StandinProductRealm* realm_ = nullptr;
  static inline testsupport::LdapBindPeer* peer_ = nullptr;
  static inline std::shared_ptr<LdapV2Handler> handler_;
  static inline NiceMock<MockAuthzVerify>* verify_ = nullptr;
  static inline Grants* grants_ = nullptr;
  static inline ServedHandler* server_ = nullptr;
};

TEST_F(LdapHandlerTest, RequestsAreCheckedBeforeAnythingIsRead) {
  const std::string uuid = kNoSuchId;
  const std::string badId = "value must be a valid UUID | caused by: invalid uuid format";
  // Messages are compared whole, which also fixes the order of the violations and the "; " between
  // them. A name of one space passes, being one rune long, while "True" and "read_only" fail
  // because the lists are case-sensitive. A valid UUID with braces or a trailing space is refused.
  // In the first PUT the body's id is valid, yet Id is reported: the path's value replaced it.
  struct Case {
    const char* method;
    std::string path, body;
    std::string message;
  } cases[] = {
      {"POST", "ldap", "",
       "invalid CreateLdapRequest.Name: value length must be at least 1 runes; invalid CreateLdapRequest.StartTls: "
       "value must be in list [false true]; invalid CreateLdapRequest.UsersDn: value length must be at least 1 "
       "runes; invalid CreateLdapRequest.BindDn: value length must be at least 1 runes; invalid "
       "CreateLdapRequest.UserObjectClasses: value length must be at least 1 runes"},
      {"POST", "ldap", R"({"name":" ","startTls":"True","usersDn":"u","bindDn":"b","userObjectClasses":"o",
        "editMode":"read_only"})",
       "invalid CreateLdapRequest.StartTls: value must be in list [false true]; invalid CreateLdapRequest.EditMode: "
       "value must be in list [READ_ONLY WRITABLE]"},
      {"PUT", "ldaps/not-a-uuid", R"({"id":")" + uuid + R"(","startTls":"false","usersDn":"u","bindDn":"b",
        "userObjectClasses":"o"})",
       "invalid UpdateLdapRequest.Id: " + badId + "; invalid UpdateLdapRequest.Name: value length must be at least 1 "
       "runes"},
      {"GET", "ldaps/not-a-uuid/sync", "", "invalid SyncUsersRequest.Id: " + badId},
      {"DELETE", "ldaps/" + uuid + "%20", "", "invalid DeleteLdapRequest.Id: " + badId},
      {"POST", "testLdapConnection", R"({"connectionUrl":"ldap://x","action":"testAuthentication"})",
       "invalid TestLdapConnectionRequest.Action: value must equal testConnection"},
      {"POST", "testLdapAuthentication", R"({"bindDn":"b","startTls":"yes","useTruststoreSpi":"sometimes"})",
       "invalid TestLdapAuthenticationRequest.StartTls: value must be in list [false true]; invalid "
       "TestLdapAuthenticationRequest.UseTruststoreSpi: value must be in list [ldapsOnly always never]"},
      {"GET", "ldaps/%7B" + uuid + "%7D/group", "", "invalid GetLdapGroupRequest.Id: " + badId},
      {"POST", "ldaps/" + uuid + "/group", R"({"groupDn":"","groupObjectClasses":"g","groupNameLdapAttribute":"CN"})",
       "invalid CreateLdapGroupRequest.GroupDn: value length must be at least 1 runes; invalid "
       "CreateLdapGroupRequest.GroupNameLdapAttribute: value must equal cn"},
      {"PUT", "ldaps/x/group/" + uuid, R"({"groupDn":"d","groupObjectClasses":"g","groupNameLdapAttribute":"uid"})",
       "invalid UpdateLdapGroupRequest.LdapId: " + badId + "; invalid UpdateLdapGroupRequest.GroupNameLdapAttribute: "
       "value must equal cn"},
      {"DELETE", "ldaps/x/group/" + uuid, "", "invalid DeleteLdapGroupRequest.LdapId: " + badId},
      {"GET", "ldaps/" + uuid + "/group/y/sync", "", "invalid SyncLdapGroupsRequest.Id: " + badId},
  };
  for (const auto& c : cases) {
    auto r = Rest(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.message(), c.message) << c.method << " " << c.path;
  }
  // A vendor name outside the table cannot be decoded; a number outside it
  // is stored as the empty vendor text (and so takes the non-AD defaults).
  auto r = Rest("POST", "ldap", R"({"vendor":"novell"})");
  EXPECT_EQ(r.status, 400) << r.body;
  // Shows that none of the refused creates wrote a component. It relies on earlier tests having
  // removed theirs.
  EXPECT_TRUE(realm_->client->GetUserStorageComponents(bg).value().empty());
  // GetLdap checks nothing: the identity server's answer decides.
  r = Rest("GET", "ldaps/not-a-uuid");
  EXPECT_EQ(r.status, 400) << r.body;
  // The status is 400 here as well, so the prefix is what tells a failed lookup from a schema
  // violation.
  EXPECT_TRUE(r.message().starts_with("failed to get ldap config: ")) << r.body;
}

TEST_F(LdapHandlerTest, FederationLifecycleWithTheMaskedCredential) {
  json body = Federation("corp");
  body["vendor"] = "ad";
  // False differs from the value in Federation, so the checks below show that it is stored and
  // read back rather than replaced by a default.
  body["enabled"] = false;
  body["email"] = "mail";
  auto r = Rest("POST", "ldap", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.Json()["id"];

  r = Rest("GET", "ldaps/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  json got = r.Json();
  EXPECT_EQ(got["bindCredential"], kMask);
  EXPECT_EQ(got["vendor"], "ad");
  EXPECT_EQ(got["enabled"], false);
  EXPECT_EQ(got["usernameLdapAttribute"], "sAMAccountName");
  // Searches the whole body, so the credential would be found in whatever field it turned up.
  EXPECT_EQ(r.body.find(kSecret), std::string::npos);

  r = Rest("GET", "ldaps");
  ASSERT_EQ(r.status, 200) << r.body;
  // Equality of the whole list: one federation with exactly these four fields, so a setting added
  // to the list answer would fail here.
  EXPECT_EQ(r.Json()["items"], json::array({{{"id", id}, {"name", "corp"}, {"vendor", "ad"}, {"enabled", false}}}));

  // The answer sent back as it came: the path names the federation, the
  // mask keeps the credential, and the vendor stays.
  got["id"] = kNoSuchId;
  got["name"] = "corp-renamed";
  got["vendor"] = "other";
  r = Rest("PUT", "ldaps/" + id, got.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Stored(id).Name(), "corp-renamed");
  // Has to be read from the identity server: had the update stored the asterisks themselves,
  // GetLdap would still have answered the mask.
  EXPECT_EQ(StoredSetting(id, "bindCredential"), kSecret);
  EXPECT_EQ(StoredSetting(id, "vendor"), "ad");

  // The mask towards another server is refused before anything is sent.
  json elsewhere = got;
  elsewhere["connectionUrl"] = "ldap://127.0.0.1:9";
  r = Rest("PUT", "ldaps/" + id, elsewhere.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  // A failed connection would be a 400 too. The wording proves that the request was refused for
  // its use of the mask, not because nothing answered at the other URL.
  EXPECT_NE(r.message().find("stored bind credential"), std::string::npos) << r.body;
  // A wrong password fails the bind test: the translated text, not the
  // identity server's.
  json wrong = got;
  wrong["bindCredential"] = "wrong";
  r = Rest("PUT", "ldaps/" + id, wrong.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.message(), "Failed to connect to the LDAP server with this configuration");
  // An update that fails its bind test must leave the working credential in place.
  EXPECT_EQ(StoredSetting(id, "bindCredential"), kSecret);

  r = Rest("GET", "ldaps/" + id + "/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  // Presence is checked, not values: protobuf's JSON output leaves out zero and empty fields
  // unless told to print them, and a client should find all six.
  for (const char* k : {"ignored", "added", "updated", "removed", "failed", "status"}) EXPECT_TRUE(r.Json().contains(k));

  r = Rest("DELETE", "ldaps/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(realm_->client->GetUserStorageComponents(bg).value().empty());
}

// Components that another tool made: the stored texts are read as they are.
// Create and update answer a refused connection or bind test as a failed
// connection, and every other failure as a rejected setting, whatever words
// the identity server's error uses.
// A failure whose text, in any letter case, speaks of a test answers the
// connection message; any other failure the invalid-settings one.
TEST_F(LdapHandlerTest, CreateAndUpdateTellAFailedTestByItsText) {
  constexpr char kConnFailed[] = "Failed to connect to the LDAP server with this configuration";
  constexpr char kInvalid[] = "The LDAP configuration is invalid";
  // Faults are matched on the identity server's own admin paths, so they strike a call the service
  // makes, not the REST request of the test.
  const std::string realm = "/auth/admin/realms/orvane/";
  std::string id = CreateFederation("answers");
  json update = Federation("answers-2");
  // URL and bind DN are the stored ones, so the mask is accepted and the update gets as far as the
  // calls where the faults wait.
  update["bindCredential"] = kMask;
  // The text decides, not the call that failed. The third case fails in the user sync, but
  // "latest" contains "test", so it gets the connection message; the fourth is the same sentence
  // without that word and gets the invalid-settings one. The second case has "Test" with a capital
  // to cover letter case.
  struct Case {
    const char* what;
    std::string method, path;
    int status;
    std::string message;
    bool create;
    const char* answer;
  } cases[] = {
      {"create, test refused", "POST", realm + "testLDAPConnection", 400, "LDAP test error", true, kConnFailed},
      {"update, test refused", "POST", realm + "testLDAPConnection", 400, "LDAP Test Error", false, kConnFailed},
      {"update, sync failing with a word holding \"test\"", "POST", realm + "user-storage/" + id + "/sync", 400,
       "the latest entries could not be read", false, kConnFailed},
      {"update, sync failing otherwise", "POST", realm + "user-storage/" + id + "/sync", 400,
       "the entries could not be read", false, kInvalid},
      {"update, write refused", "PUT", realm + "components/" + id, 400, "read-only settings", false, kInvalid},
  };
  for (const auto& c : cases) {
    // Queued directly before the request and cleared directly after it, so a case whose request
    // never reaches the faulty call cannot spoil the next one.
    FailNext(c.method, c.path, c.status, c.message);
    auto r = c.create ? Rest("POST", "ldap", Federation("refused").dump())
                      : Rest("PUT", "ldaps/" + id, update.dump());
    ClearFaults();
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(r.message(), c.answer) << c.what;
  }
  // Nothing was left behind by the refused create.
  EXPECT_EQ(Rest("GET", "ldaps").Json()["items"].size(), 1u);
  ASSERT_EQ(Rest("DELETE", "ldaps/" + id).status, 200);
}

TEST_F(LdapHandlerTest, StoredTextsOutsideTheTables) {
  // Written through the client because the API cannot decode "novell" as a vendor. The two values
  // of enabled make a setting that has no single text.
  kv::Component c(json{{"name", "foreign"},
                       {"providerId", "ldap"},
                       {"providerType", "org.keycloak.storage.UserStorageProvider"},
                       {"config", {{"vendor", {"novell"}}, {"enabled", {"yes", "no"}}}}});
  std::string id = realm_->client->CreateComponent(bg, c).value();
  auto r = Rest("GET", "ldaps/" + id);
  EXPECT_EQ(r.status, 500) << r.body;
  // The parser was given "", not "yes": a setting with two values reads as empty, and an empty
  // text is no boolean.
  EXPECT_EQ(r.message(), R"(strconv.ParseBool: parsing "": invalid syntax)");
  r = Rest("GET", "ldaps");
  // The list is more lenient than GetLdap for the same component: it passes the vendor text
  // through as stored and answers false where GetLdap fails with 500.
  EXPECT_EQ(r.Json()["items"], json::array({{{"id", id}, {"name", "foreign"}, {"vendor", "novell"}, {"enabled", false}}}));
  // A single value now, and "T" is one of the short forms that count as true. GetLdap then
  // succeeds and maps the unknown vendor to "other".
  c.json()["config"]["enabled"] = {"T"};
  ASSERT_TRUE(realm_->client->UpdateComponent(bg, id, c));
  r = Rest("GET", "ldaps/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["vendor"], "other");
  EXPECT_EQ(r.Json()["enabled"], true);
  EXPECT_EQ(r.Json()["bindCredential"], "");  // none stored: no mask either
  ASSERT_EQ(Rest("DELETE", "ldaps/" + id).status, 200);
}

TEST_F(LdapHandlerTest, ConnectionAndBindTests) {
  std::string id = CreateFederation("tests");
  // The base request that passes both tests. The loop copies it before a case changes it, so cases
  // do not affect one another.
  json conn = {{"connectionUrl", peer_->url()}, {"bindDn", kBindDn}, {"bindCredential", kSecret}};
  struct Case {
    const char* route;
    std::function<void(json&)> change;
    int status;
    const char* message;
  } cases[] = {
      {"testLdapConnection", [](json&) {}, 200, ""},
      {"testLdapConnection", [](json& j) { j["connectionUrl"] = "ldap://127.0.0.1:1"; }, 400,
       "Failed to connect to the LDAP server"},
      // The request's StartTLS is used; the directory here cannot do it.
      {"testLdapConnection", [](json& j) { j["startTls"] = "true"; }, 400, "Failed to connect to the LDAP server"},
      {"testLdapAuthentication", [](json&) {}, 200, ""},
      {"testLdapAuthentication", [](json& j) { j["bindCredential"] = "wrong"; }, 400,
       "LDAP authentication failed, check the bind user and password"},
      {"testLdapAuthentication", [](json& j) { j["startTls"] = "true"; }, 400,
       "LDAP authentication failed, check the bind user and password"},
      // The mask with the federation's id binds with the stored credential,
      // but never towards another server.
      {"testLdapAuthentication",
       [&](json& j) {
         j["bindCredential"] = kMask;
         j["componentId"] = id;
       },
       200, ""},
      {"testLdapAuthentication",
       [&](json& j) {
         j["bindCredential"] = kMask;
         j["componentId"] = id;
         // Both answers to the mask differ by this field alone: with the stored URL the bind
         // succeeds, with another one the request is refused.
         j["connectionUrl"] = "ldap://127.0.0.1:9";
       },
       400, nullptr},
  };
  for (const auto& c : cases) {
    json body = conn;
    c.change(body);
    auto r = Rest("POST", c.route, body.dump());
    EXPECT_EQ(r.status, c.status) << c.route << " " << body.dump() << ": " << r.body;
    // A null message means that just the status is checked; the text is also skipped for the cases
    // that succeed.
    if (c.message != nullptr && c.status != 200) {
      EXPECT_EQ(r.message(), c.message) << body.dump();
    }
    // Checked for failures too, since an error text could repeat the settings it was given, and
    // for the mask, where the stored credential is used without being sent.
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  }
  ASSERT_EQ(Rest("DELETE", "ldaps/" + id).status, 200);
}

TEST_F(LdapHandlerTest, GroupMapperActsOnlyUnderItsFederation) {
  std::string fed = CreateFederation("groups"), other = CreateFederation("others");
  // The body's id is deliberately that of the other federation. The create must take its
  // federation from the path, and the later update its mapper.
  json group = {{"id", other}, {"groupDn", "ou=groups,dc=example,dc=org"}, {"groupObjectClasses", "groupOfNames"},
                {"groupNameLdapAttribute", "cn"}};
  auto r = Rest("POST", "ldaps/" + fed + "/group", group.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string gid = r.Json()["id"];
  EXPECT_EQ(Stored(gid).ParentID(), fed);  // the path names the federation
  // A federation has at most one group mapper, so the same create a second time is refused rather
  // than adding another.
  r = Rest("POST", "ldaps/" + fed + "/group", group.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "ldap group already exist");

  r = Rest("GET", "ldaps/" + fed + "/group");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (json{{"id", gid}, {"groupDn", "ou=groups,dc=example,dc=org"},
                            {"groupObjectClasses", "groupOfNames"}, {"groupNameLdapAttribute", "cn"}}));
  r = Rest("GET", "ldaps/" + other + "/group");
  // No group mapper is not an error: the answer has four empty texts. Further down, an empty id is
  // how the test sees that the mapper was deleted.
  EXPECT_EQ(r.Json(), (json{{"id", ""}, {"groupDn", ""}, {"groupObjectClasses", ""}, {"groupNameLdapAttribute", ""}}));

  std::string hardcoded;
  // Kept in a variable because looping directly over value() of a temporary result would, before
  // C++23, read a list already destroyed.
  const auto fedMappers = realm_->client->GetUserStorageMapper(bg, fed).value();
  for (const auto& m : fedMappers) {
    // A mapper that a new federation already has. It exists and belongs to fed but is no group
    // mapper, which makes it a better wrong id than one that names nothing.
    if (m.Name() == "ldap-name") hardcoded = m.ID().value_or("");
  }
  // Fatal, because an empty id would turn the paths below into other routes and the 404 checks
  // would prove nothing.
  ASSERT_FALSE(hardcoded.empty());
  json changed = group;
  changed["groupDn"] = "ou=teams,dc=example,dc=org";
  // Another federation, another component, no component: NotFound, and
  // nothing written or deleted.
  for (auto [ldapId, id] : std::vector<std::pair<std::string, std::string>>{
           {other, gid}, {fed, hardcoded}, {fed, fed}, {fed, kNoSuchId}}) {
    // Four wrong pairs with three methods make twelve requests: the right mapper under the wrong
    // federation, another kind of mapper, the federation itself, and an id that names nothing.
    std::string at = "ldaps/" + ldapId + "/group/" + id;
    for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PUT", at, changed.dump()}, {"DELETE", at, ""}, {"GET", at + "/sync", ""}}) {
      r = Rest(method, path, body);
      EXPECT_EQ(r.status, 404) << method << " " << path << ": " << r.body;
      EXPECT_EQ(r.message(), "ldap group not found");
    }
  }
  // Covers both kinds of damage: a PUT that got through would show "ou=teams", a DELETE an empty
  // text.
  EXPECT_EQ(Rest("GET", "ldaps/" + fed + "/group").Json()["groupDn"], "ou=groups,dc=example,dc=org");
  EXPECT_TRUE(realm_->client->GetUserStorageComponent(bg, hardcoded));

  // The same body now succeeds, so the refusals above came from the ids in the path and not from
  // its contents.
  r = Rest("PUT", "ldaps/" + fed + "/group/" + gid, changed.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rest("GET", "ldaps/" + fed + "/group").Json()["groupDn"], "ou=teams,dc=example,dc=org");
  EXPECT_EQ(Rest("GET", "ldaps/" + fed + "/group/" + gid + "/sync").status, 200);
  ASSERT_EQ(Rest("DELETE", "ldaps/" + fed + "/group/" + gid).status, 200);
  EXPECT_EQ(Rest("GET", "ldaps/" + fed + "/group").Json()["id"], "");

  // Creates released together: one group mapper.
  std::vector<std::thread> threads;
  // Atomic because the twenty threads count without a lock. The conditional in the thread picks
  // one of the two counters itself, not a copy, and increments it.
  std::atomic<int> made{0}, refused{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto a = Rest("POST", "ldaps/" + other + "/group", group.dump());
      (a.status == 200 ? made : refused)++;
    });
  }
  // The threads use local variables by reference, so they must have ended before the counters are
  // read or the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(refused.load(), 19);
  int mappers = 0;
  const auto otherMappers = realm_->client->GetUserStorageMapper(bg, other).value();
  // The comparison adds 1 or 0. Counting at the identity server catches a create that answered
  // with a refusal but still wrote its mapper.
  for (const auto& m : otherMappers) mappers += m.Name() == "orvane-ldap-group";
  EXPECT_EQ(mappers, 1);

  // A federation id naming another component is no federation.
  r = Rest("DELETE", "ldaps/" + hardcoded);
  // The component exists, so this 404 comes from its kind. The check after the group create
  // confirms that the DELETE did not remove it.
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.message(), "ldap not found");
  r = Rest("POST", "ldaps/" + hardcoded + "/group", group.dump());
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_TRUE(realm_->client->GetUserStorageComponent(bg, hardcoded));
  ASSERT_EQ(Rest("DELETE", "ldaps/" + fed).status, 200);
  ASSERT_EQ(Rest("DELETE", "ldaps/" + other).status, 200);
}

// Outside gRPC callers of every method meet the permissions of its REST
// route: refused without them, served with any one of them.
TEST_F(LdapHandlerTest, DirectCallsGetTheRoutesDecisions) {
  auto channel = server_->Channel();
  using Stub = ldappb::Ldap::Stub;
  // Turns a stub method and its messages into a call without arguments, so methods of different
  // types fit in one table. Everything is captured by value, so an entry can be called repeatedly;
  // mutable is needed because the response is written into the captured copy.
  auto call = [channel](auto method, auto req, auto resp) {
    return [channel, method, req, resp]() mutable {
      // Made anew for each call, as gRPC does not allow a ClientContext to be reused and an entry
      // is called five times.
      grpc::ClientContext c;
      // A server that does not answer gives a deadline error after ten seconds instead of hanging
      // the test.
      c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      c.AddMetadata("authorization", "Bearer alice");
      auto stub = ldappb::Ldap::NewStub(channel);
      return ((*stub).*method)(&c, req, &resp);
    };
  };
  const std::string id = kNoSuchId;
  // The requests are empty, so an admitted call may well fail its schema check. That does not
  // matter, as the test looks just for PERMISSION_DENIED, which has to come before that check.
  // permissions is a list of alternatives: one of them is enough.
  struct Case {
    const char* method;
    const char* verb;
    std::string path;
    std::vector<std::string> permissions;
    std::function<grpc::Status()> direct;
  } cases[] = {
      {"ListLdaps", "GET", "ldaps", {"orvane.idp.get"}, call(&Stub::ListLdaps, ldappb::ListLdapsRequest(), ldappb::ListLdapsResponse())},
      {"GetLdap", "GET", "ldaps/" + id, {"orvane.idp.get"}, call(&Stub::GetLdap, ldappb::GetLdapRequest(), ldappb::GetLdapResponse())},
      {"CreateLdap", "POST", "ldap", {"orvane.idp.create"}, call(&Stub::CreateLdap, ldappb::CreateLdapRequest(), ldappb::CreateLdapResponse())},
      {"TestLdapConnection", "POST", "testLdapConnection", {"orvane.idp.update"},
       call(&Stub::TestLdapConnection, ldappb::TestLdapConnectionRequest(), ldappb::TestLdapConnectionResponse())},
      {"TestLdapAuthentication", "POST", "testLdapAuthentication", {"orvane.idp.update"},
       call(&Stub::TestLdapAuthentication, ldappb::TestLdapAuthenticationRequest(), ldappb::TestLdapAuthenticationResponse())},
      {"UpdateLdap", "PUT", "ldaps/" + id, {"orvane.idp.update"}, call(&Stub::UpdateLdap, ldappb::UpdateLdapRequest(), ldappb::UpdateLdapResponse())},
      {"SyncUsers", "GET", "ldaps/" + id + "/sync", {"orvane.idp.update", "orvane.idp.create"},
       call(&Stub::SyncUsers, ldappb::SyncUsersRequest(), ldappb::SyncUsersResponse())},
      {"DeleteLdap", "DELETE", "ldaps/" + id, {"orvane.idp.delete"}, call(&Stub::DeleteLdap, ldappb::DeleteLdapRequest(), ldappb::DeleteLdapResponse())},
      {"GetLdapGroup", "GET", "ldaps/" + id + "/group", {"orvane.idp.get"},
       call(&Stub::GetLdapGroup, ldappb::GetLdapGroupRequest(), ldappb::GetLdapGroupResponse())},
      {"CreateLdapGroup", "POST", "ldaps/" + id + "/group", {"orvane.idp.create"},
       call(&Stub::CreateLdapGroup, ldappb::CreateLdapGroupRequest(), ldappb::CreateLdapGroupResponse())},
      {"UpdateLdapGroup", "PUT", "ldaps/" + id + "/group/" + id, {"orvane.idp.update"},
       call(&Stub::UpdateLdapGroup, ldappb::UpdateLdapGroupRequest(), ldappb::UpdateLdapGroupResponse())},
      {"DeleteLdapGroup", "DELETE", "ldaps/" + id + "/group/" + id, {"orvane.idp.delete"},
       call(&Stub::DeleteLdapGroup, ldappb::DeleteLdapGroupRequest(), ldappb::DeleteLdapGroupResponse())},
      {"SyncLdapGroups", "GET", "ldaps/" + id + "/group/" + id + "/sync", {"orvane.idp.update", "orvane.idp.create"},
       call(&Stub::SyncLdapGroups, ldappb::SyncLdapGroupsRequest(), ldappb::SyncLdapGroupsResponse())},
  };
  const std::vector<std::string> all = {"orvane.idp.get", "orvane.idp.create", "orvane.idp.update", "orvane.idp.delete"};
  // Fails when an entry is dropped from the table, so a method cannot go untested unnoticed.
  ASSERT_EQ(std::size(cases), 13u);
  for (const auto& c : cases) {
    std::string path = kV2 + c.path;
    auto rest = middleware::PathPermissions(path, c.verb);
    // Compared as sets, since neither order nor repetition changes which permissions admit a
    // caller. This ties the table to the REST route before the direct calls are held against it.
    EXPECT_EQ(std::set<std::string>(rest.begin(), rest.end()),
              std::set<std::string>(c.permissions.begin(), c.permissions.end()))
        << c.method;
    for (const auto& p : all) {
      bool admits = std::find(c.permissions.begin(), c.permissions.end(), p) != c.permissions.end();
      grants_->Reset();
      // One permission at a time shows that each alternative is enough by itself. SyncUsers, for
      // example, must be served with update or with create and refused with get or delete,
      // although its route is a GET.
      grants_->global = {p};
      grpc::Status st = c.direct();
      // Compares two booleans, so both mistakes fail: a refusal despite a sufficient permission,
      // and an admission without one.
      EXPECT_EQ(st.error_code() == grpc::StatusCode::PERMISSION_DENIED, !admits) << c.method << " with " << p
                                                                                 << ": " << st.error_message();
    }
    grants_->Reset();
    EXPECT_EQ(c.direct().error_code(), grpc::StatusCode::PERMISSION_DENIED) << c.method;
  }
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
