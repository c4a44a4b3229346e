// The stand-in's LDAP user storage against the fixture's slapd: the
// connection test, full and changed-user syncs, the group mapper's sync and
// the password grant of imported users. Each test works on its own copy of
// the seed directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "pkg/http/client.h"
#include "standins/identity-server/identity_server.h"
#include "standins/identity-server/loopback_request_test_support.h"
#include "test/support/closed_port.h"
#include "test/support/ldap_directory.h"

namespace orvane::standins::identity::ldap_user_storage_test {
namespace {

using testsupport::LdapDirectory;

// Serves both to create mappers and to filter the component list, so the two uses have to agree on
// the text.
constexpr char kMapperType[] = "org.keycloak.storage.ldap.mappers.LDAPStorageMapper";

// Compared with the stamps slapd writes, so the test and the directory must run on the same clock.
int64_t WallSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The directory stamps changes with whole seconds: waits until the clock has
// left the current one, so what happens next is strictly later.
void AwaitNextSecond() {
  // Polls instead of sleeping a full second: called at 100.95, it returns shortly after 101.0.
  int64_t now = WallSecond();
  while (WallSecond() == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Component settings and user attributes are lists of strings, even where there is one value. This
// wraps a single value in that form, for requests and for expected results alike.
Json One(const std::string& v) { return Json::array({v}); }

// GoogleTest builds a new fixture object for each test, so the directory copy, the server and the
// token are not shared between tests. Within a test, the helpers act on the current `server_` and
// its realm "prod".
class LdapUserStorage : public ::testing::Test {
 protected:
  // The directory copy comes first, because the storage settings built later take their DNs from
  // it. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto dir = LdapDirectory::Create();
    ASSERT_TRUE(dir) << dir.error().text();
    dir_.emplace(std::move(*dir));
    FreshServer();
  }

  // A new stand-in with the realm "prod" (the directory copy stays).
  void FreshServer() {
    Options o;
    o.rsa_bits = 1024;
    // Replacing the pointer destroys the previous server together with its users and components.
    // Ids and tokens obtained from it are useless afterwards, which is why a new admin token is
    // fetched below.
    server_ = std::make_unique<IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
    auto admin = Send("POST", "/auth/realms/master/protocol/openid-connect/token",
                      "client_id=admin-cli&grant_type=password&username=admin&password=admin",
                      "application/x-www-form-urlencoded", "");
    ASSERT_EQ(admin.status, 200) << admin.body;
    token_ = Json::parse(admin.body)["access_token"];
    ASSERT_EQ(Post("/auth/admin/realms/", {{"realm", "prod"}}).status, 201);
  }

  // Calls `Handle` directly and returns its answer. For a sync or a grant that is the deferred
  // call's answer, so the directory work is finished when this returns. The value "admin" for
  // `auth` stands for the current bearer token; other text is passed on unchanged.
  http::Response Send(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& content_type = "application/json", const std::string& auth = "admin") {
    return server_->Handle(
        LoopbackRequest(method, target, body, content_type, auth == "admin" ? "Bearer " + token_ : auth));
  }
  http::Response Post(const std::string& target, const Json& body) { return Send("POST", target, body.dump()); }

  // The settings the system writes for a federation over the copy's people.
  Json StorageConfig() const {
    // A working baseline: tests that need another setting overwrite single keys of the returned
    // object before they create the storage.
    return Json{{"enabled", One("true")},
                {"vendor", One("other")},
                {"connectionUrl", One(testsupport::LdapUrl())},
                {"startTls", One("false")},
                {"usersDn", One(dir_->people_dn())},
                {"bindDn", One(testsupport::kLdapAdminDn)},
                {"bindCredential", One(testsupport::kLdapAdminPassword)},
                {"authType", One("simple")},
                {"searchScope", One("1")},
                {"userObjectClasses", One("inetOrgPerson, organizationalPerson")},
                {"usernameLDAPAttribute", One("uid")},
                {"rdnLDAPAttribute", One("uid")},
                {"uuidLDAPAttribute", One("entryUUID")},
                {"customUserSearchFilter", One("")},
                {"editMode", One("READ_ONLY")},
                {"importEnabled", One("true")},
                {"connectionTimeout", One("5000")}};
  }

  // Creates the storage with `config` (and the hard-coded source mapper the
  // system adds); returns its id.
  std::string CreateStorage(const Json& config) {
    auto created = Post("/auth/admin/realms/prod/components", {{"name", "corp"},
                                                               {"providerId", "ldap"},
                                                               {"providerType", "org.keycloak.storage.UserStorageProvider"},
                                                               {"config", config}});
    // An EXPECT, not an ASSERT: GoogleTest's fatal assertions return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(created.status, 201) << created.body;
    std::string loc = created.headers.First("location");
    // The new id is the last path segment of the Location header: ".../components/abc" gives
    // "abc".
    std::string id = loc.substr(loc.rfind('/') + 1);
    // The mapper is tied to its storage by `parentId`, so it can only be created once the
    // storage's id is known. It gives imported users the attribute `source-name` with the value
    // "corp".
    EXPECT_EQ(Post("/auth/admin/realms/prod/components",
                   {{"name", "ldap-name"},
                    {"providerId", "hardcoded-attribute-mapper"},
                    {"providerType", kMapperType},
                    {"parentId", id},
                    {"config", {{"user.model.attribute", One("source-name")}, {"attribute.value", One("corp")}}}})
                  .status,
              201);
    return id;
  }

  // The groups DN is a parameter so that a test can point the mapper at a branch that does not
  // exist. Members are listed by full DN in `member`, and `mapped.group.attributes` names the
  // directory attribute that the group test looks for on the imported groups.
  std::string CreateGroupMapper(const std::string& storage_id, const std::string& groups_dn) {
    Json config{{"groups.dn", One(groups_dn)},
                {"group.name.ldap.attribute", One("cn")},
                {"group.object.classes", One("groupOfNames")},
                {"mapped.group.attributes", One("createTimestamp")},
                {"preserve.group.inheritance", One("true")},
                {"ignore.missing.groups", One("false")},
                {"membership.ldap.attribute", One("member")},
                {"membership.attribute.type", One("DN")},
                {"membership.user.ldap.attribute", One("uid")},
                {"groups.ldap.filter", Json::array()},
                {"mode", One("READ_ONLY")},
                {"user.roles.retrieve.strategy", One("LOAD_GROUPS_BY_MEMBER_ATTRIBUTE")},
                {"memberof.ldap.attribute", One("memberOf")},
                {"drop.non.existing.groups.during.sync", One("false")},
                {"groups.path", One("/")}};
    auto created = Post("/auth/admin/realms/prod/components", {{"name", "orvane-ldap-group"},
                                                               {"providerId", "group-ldap-mapper"},
                                                               {"providerType", kMapperType},
                                                               {"parentId", storage_id},
                                                               {"config", config}});
    EXPECT_EQ(created.status, 201) << created.body;
    std::string loc = created.headers.First("location");
    return loc.substr(loc.rfind('/') + 1);
  }

  http::Response Sync(const std::string& id, const std::string& action = "triggerFullSync") {
    // The action goes into the query unescaped, so it has to be a plain word.
    return Send("POST", "/auth/admin/realms/prod/user-storage/" + id + "/sync?action=" + action);
  }
  Json SyncOk(const std::string& id, const std::string& action = "triggerFullSync") {
    auto r = Sync(id, action);
    EXPECT_EQ(r.status, 200) << r.body;
    // Parses without exceptions: a body that is not JSON gives a discarded value, and the status
    // check above reports the failure together with the body.
    return Json::parse(r.body, nullptr, false);
  }
  http::Response GroupSync(const std::string& id, const std::string& mapper) {
    // Always asks for the one direction that is served; the test of another direction builds its
    // own request.
    return Send("POST", "/auth/admin/realms/prod/user-storage/" + id + "/mappers/" + mapper + "/sync?direction=fedToKeycloak");
  }

  // username -> user record
  std::map<std::string, Json> Users() {
    // The limit is far above the number of users in these tests, so paging does not cut the list
    // short.
    auto r = Send("GET", "/auth/admin/realms/prod/users?max=1000");
    EXPECT_EQ(r.status, 200);
    std::map<std::string, Json> out;
    for (const auto& u : Json::parse(r.body)) out[u.value("username", "")] = u;
    return out;
  }
  // Returns names in a set, so expectations depend neither on the groups' generated ids nor on the
  // order of the answer.
  std::set<std::string> GroupsOf(const std::string& user_id) {
    std::set<std::string> out;
    auto r = Send("GET", "/auth/admin/realms/prod/users/" + user_id + "/groups");
    for (const auto& g : Json::parse(r.body)) out.insert(g.value("name", ""));
    return out;
  }
  http::Response PasswordGrant(const std::string& user, const std::string& password) {
    // Both values are escaped because they go into a form body, where a raw "&" or "+" in a
    // password would change what the server reads. The response is returned unchecked, since tests
    // expect refusals as well as tokens.
    return Send("POST", "/auth/realms/prod/protocol/openid-connect/token",
                "client_id=admin-cli&grant_type=password&username=" + http::QueryEscape(user) +
                    "&password=" + http::QueryEscape(password),
                "application/x-www-form-urlencoded", "");
  }
  std::string Log() { return Send("GET", "/_standin/requests").body; }

  // Optional because the copy is made in `SetUp`, which can report a failure. Members are
  // destroyed in reverse order, so the server goes before the directory it reads.
  std::optional<LdapDirectory> dir_;
  std::unique_ptr<IdentityServer> server_;
  std::string token_;
};

// These calls need no storage component: the settings travel in the request body, as plain strings
// and not as the one-element lists a component holds.
TEST_F(LdapUserStorage, ConnectionAndAuthenticationTests) {
  const std::string url = testsupport::LdapUrl();
  auto form = [&](const std::string& action, const std::string& connection_url, const std::string& password,
                  const std::string& start_tls) {
    return Json{{"action", action},
                {"connectionUrl", connection_url},
                {"bindDn", testsupport::kLdapAdminDn},
                {"bindCredential", password},
                {"connectionTimeout", "300"},
                {"startTls", start_tls},
                {"useTruststoreSpi", "ldapsOnly"}};
  };
  // A loopback port on which nothing listens, so the connection is refused at once and the test
  // need not wait for a timeout.
  const std::string closed = "ldap://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string says;
  } cases[] = {
      {"connection", form("testConnection", url, "", "false"), 204, ""},
      {"bind", form("testAuthentication", url, testsupport::kLdapAdminPassword, "false"), 204, ""},
      {"wrong password", form("testAuthentication", url, "wrong-Secret-4", "false"), 400, "invalid credentials"},
      {"empty password", form("testAuthentication", url, "", "false"), 400, "bind credential is empty"},
      {"closed port, connection", form("testConnection", closed, "", "false"), 400, "LDAP test error"},
      {"closed port, bind", form("testAuthentication", closed, testsupport::kLdapAdminPassword, "false"), 400,
       "LDAP test error"},
      // The fixture's directory has no TLS: StartTLS is asked for and refused.
      {"StartTLS, connection", form("testConnection", url, "", "true"), 400, "StartTLS refused"},
      {"StartTLS, bind", form("testAuthentication", url, testsupport::kLdapAdminPassword, "true"), 400,
       "StartTLS refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("/auth/admin/realms/prod/testLDAPConnection", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    // No answer may echo a credential, whether the right one or the wrong one. Both are searched
    // for in each case, since the error text is partly made from what the LDAP library and the
    // server report.
    EXPECT_EQ(r.body.find(testsupport::kLdapAdminPassword), std::string::npos);
    EXPECT_EQ(r.body.find("wrong-Secret-4"), std::string::npos);
  }
  // Read after the loop, so the log already holds the requests that carried the real password.
  EXPECT_EQ(Log().find(testsupport::kLdapAdminPassword), std::string::npos);
}

TEST_F(LdapUserStorage, ANewStorageComesWithItsAttributeMappers) {
  std::string id = CreateStorage(StorageConfig());
  auto r = Send("GET", "/auth/admin/realms/prod/components?parent=" + id + "&type=" + kMapperType);
  std::map<std::string, std::string> ldap_attribute;
  for (const auto& m : Json::parse(r.body)) {
    // The hard-coded mapper has the same parent and type but no `ldap.attribute`, so it must be
    // passed over before that key is read.
    if (m.value("providerId", "") == "user-attribute-ldap-mapper") {
      ldap_attribute[m.value("name", "")] = m["config"]["ldap.attribute"][0];
    }
  }
  // Comparing the whole map makes an extra mapper fail the test as well as a missing one. "first
  // name" reads `cn`, a full name, which explains the first name "Alice Archer" in the full sync
  // test.
  EXPECT_EQ(ldap_attribute, (std::map<std::string, std::string>{{"username", "uid"},
                                                                {"first name", "cn"},
                                                                {"last name", "sn"},
                                                                {"email", "mail"},
                                                                {"creation date", "createTimestamp"},
                                                                {"modify date", "modifyTimestamp"}}));
}

// Runs in three steps: a first import, then a changed mapper and a realm-side edit of one user,
// then a second sync that must apply the former and preserve the latter.
TEST_F(LdapUserStorage, FullSyncImportsTheDirectoryUsersByTheMappers) {
  std::string id = CreateStorage(StorageConfig());
  Json first = SyncOk(id);
  // The seed directory holds three people: alice, bob and carol.
  EXPECT_EQ(first["added"], 3);
  EXPECT_EQ(first["updated"], 0);
  EXPECT_EQ(first["failed"], 0);
  EXPECT_EQ(first["ignored"], false);
  EXPECT_EQ(first["status"], "3 imported users, 0 updated users");

  auto entries = dir_->Search("(objectClass=inetOrgPerson)");
  ASSERT_TRUE(entries);
  std::map<std::string, std::string> uuid_of;
  // The directory assigns `entryUUID` itself, so the expected ids are read from the copy instead
  // of being written into the test.
  for (const auto& e : *entries) uuid_of[e.First("uid")] = e.First("entryUUID");

  auto users = Users();
  ASSERT_EQ(users.count("alice"), 1u);
  // A copy, not a reference: `users` is reassigned after the second sync, and the record from
  // before is still needed to compare the ids.
  const Json alice = users["alice"];
  EXPECT_EQ(alice["federationLink"], id);
  EXPECT_EQ(alice["email"], "alice@orvane.test");
  EXPECT_EQ(alice["firstName"], "Alice Archer") << "the default first-name mapper reads cn";
  EXPECT_EQ(alice["lastName"], "Archer");
  EXPECT_EQ(alice["enabled"], true);
  EXPECT_EQ(alice["attributes"]["LDAP_ID"], One(uuid_of["alice"]));
  EXPECT_EQ(alice["attributes"]["LDAP_ENTRY_DN"], One(dir_->UserDn("alice")));
  EXPECT_EQ(alice["attributes"]["source-name"], One("corp"));
  // The time depends on when the entry was written, so the test checks that there is a value and
  // not which one.
  EXPECT_FALSE(alice["attributes"].value("modifyTimestamp", Json::array()).empty());
  EXPECT_EQ(Log().find(testsupport::kLdapAdminPassword), std::string::npos) << "the bind credential is masked in the log";
  for (const char* uid : {"bob", "carol"}) EXPECT_EQ(users[uid]["federationLink"], id) << uid;

  // The system points the first-name mapper at givenName; the next sync
  // follows, and keeps what the realm itself wrote on the user.
  auto mappers = Json::parse(Send("GET", "/auth/admin/realms/prod/components?parent=" + id).body);
  // Each mapper is copied because it is edited and then sent back whole. The list has no type
  // filter, so the one to change is picked by its name.
  for (auto m : mappers) {
    if (m.value("name", "") != "first name") continue;
    m["config"]["ldap.attribute"] = One("givenName");
    ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/components/" + m.value("id", ""), m.dump()).status, 204);
  }
  Json local = alice;
  // No mapper writes `last-login`. It survives the next sync only if the import merges its
  // attributes into the user's instead of replacing them all.
  local["attributes"]["last-login"] = One("1700000000");
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/users/" + alice.value("id", ""), local.dump()).status, 204);

  Json second = SyncOk(id);
  EXPECT_EQ(second["added"], 0);
  EXPECT_EQ(second["updated"], 3);
  users = Users();
  EXPECT_EQ(users["alice"]["firstName"], "Alice");
  EXPECT_EQ(users["alice"]["id"], alice["id"]) << "a resync updates, it does not re-create";
  EXPECT_EQ(users["alice"]["attributes"]["last-login"], One("1700000000"));
}

TEST_F(LdapUserStorage, TheSearchFollowsTheComponentSettings) {
  struct Case {
    const char* name;
    Json changes;
    std::set<std::string> imported;
  } cases[] = {
      {"custom filter", {{"customUserSearchFilter", One("(|(uid=alice)(uid=carol))")}}, {"alice", "carol"}},
      {"object class nobody has", {{"userObjectClasses", One("inetOrgPerson, posixAccount")}}, {}},
      // One level below the copy's base finds the ou entries, not the people.
      {"one level above the people", {{"usersDn", One(dir_->base_dn())}}, {}},
      {"subtree above the people", {{"usersDn", One(dir_->base_dn())}, {"searchScope", One("2")}},
       {"alice", "bob", "carol"}},
      {"user names from another attribute", {{"usernameLDAPAttribute", One("mail")}},
       {"alice@orvane.test", "bob@orvane.test", "carol@orvane.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty realm. A user left from an earlier case would be linked to another
    // storage, and its name would stand in the way of importing the same person again.
    FreshServer();
    Json config = StorageConfig();
    for (const auto& [k, v] : c.changes.items()) config[k] = v;
    std::string id = CreateStorage(config);
    Json answer = SyncOk(id);
    std::set<std::string> imported;
    for (const auto& [name, u] : Users()) {
      // Counts just the users linked to this storage, so others in the realm cannot affect the
      // result.
      if (u.value("federationLink", "") == id) imported.insert(name);
    }
    EXPECT_EQ(imported, c.imported);
    // The reported count must agree with the users found: the custom filter case expects alice and
    // carol, so `added` has to be 2.
    EXPECT_EQ(answer["added"], static_cast<int>(c.imported.size()));
  }
}

// The local alice exists before the first sync, so the directory's alice meets a name that is
// already taken.
TEST_F(LdapUserStorage, FullSyncLeavesLocalUsersAloneAndRemovesDeletedEntries) {
  // A realm user of the same name is not taken over by the directory.
  ASSERT_EQ(Post("/auth/admin/realms/prod/users", {{"username", "alice"}, {"enabled", true}}).status, 201);
  std::string id = CreateStorage(StorageConfig());
  Json first = SyncOk(id);
  EXPECT_EQ(first["added"], 2);
  // Of the three entries, bob and carol are added and alice is counted as failed. The sync as a
  // whole still answers 200: one name conflict does not stop the others.
  EXPECT_EQ(first["failed"], 1);
  auto users = Users();
  // Without a link the record remains a plain realm user, so its password is not checked against
  // the directory and a later sync does not remove it.
  EXPECT_FALSE(users["alice"].contains("federationLink"));

  ASSERT_TRUE(dir_->Delete(dir_->UserDn("carol")));
  Json second = SyncOk(id);
  // carol's user is linked to the storage but her entry is gone, so the full sync removes it. bob
  // is the one remaining linked user and makes up the single update.
  EXPECT_EQ(second["removed"], 1);
  EXPECT_EQ(second["updated"], 1);
  users = Users();
  EXPECT_EQ(users.count("carol"), 0u);
  EXPECT_EQ(users.count("bob"), 1u);
  EXPECT_EQ(users.count("alice"), 1u) << "the local user stays";
}

// Depends on the order of syncs and clock steps: each successful sync stores its start time, and
// the next changed-users sync reads from that time on.
TEST_F(LdapUserStorage, ChangedUsersSyncReadsWhatChangedSinceTheLastSync) {
  std::string id = CreateStorage(StorageConfig());
  // Without an earlier sync, a changed-users sync reads everything.
  EXPECT_EQ(SyncOk(id, "triggerChangedUsersSync")["added"], 3);
  AwaitNextSecond();  // the copy's entries are older than the next sync
  // A full sync counts the users it finds again as updated, even though nothing changed in the
  // directory. It also moves the stored start time forward, past the creation of the seed entries.
  EXPECT_EQ(SyncOk(id)["updated"], 3);
  AwaitNextSecond();  // the changes below are newer than that sync's start
  ASSERT_TRUE(dir_->SetAttribute(dir_->UserDn("bob"), "mail", {"robert@orvane.test"}));
  ASSERT_TRUE(dir_->AddUser("dave", "Dave", "Dunn", "dave-Pass-1"));

  // If the full sync began in second 100, the seed entries carry earlier stamps and the two
  // changes later ones. Reading from 100 on therefore finds bob, who is updated, and dave, who is
  // new, but not alice or carol.
  Json changed = SyncOk(id, "triggerChangedUsersSync");
  EXPECT_EQ(changed["added"], 1);
  EXPECT_EQ(changed["updated"], 1) << "only bob changed";
  auto users = Users();
  EXPECT_EQ(users["bob"]["email"], "robert@orvane.test");
  EXPECT_EQ(users["dave"]["federationLink"], id);

  // A deleted entry is not "changed": only a full sync removes its user.
  ASSERT_TRUE(dir_->Delete(dir_->UserDn("carol")));
  EXPECT_EQ(SyncOk(id, "triggerChangedUsersSync")["removed"], 0);
  EXPECT_EQ(Users().count("carol"), 1u);
  EXPECT_EQ(Sync(id, "somethingElse").status, 400);
}

// The users are synced before the groups, because a membership can only be given to a user the
// realm already has.
TEST_F(LdapUserStorage, GroupMapperSyncImportsGroupsAndMemberships) {
  std::string id = CreateStorage(StorageConfig());
  SyncOk(id);
  // A member the realm added itself is kept by later syncs.
  ASSERT_EQ(Post("/auth/admin/realms/prod/users", {{"username", "local-lee"}, {"enabled", true}}).status, 201);
  std::string mapper = CreateGroupMapper(id, dir_->groups_dn());

  auto r = GroupSync(id, mapper);
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["added"], 3);
  EXPECT_EQ(answer["status"], "3 imported groups, 0 updated groups");
  auto users = Users();
  EXPECT_EQ(GroupsOf(users["alice"]["id"]), (std::set<std::string>{"admins", "developers"}));
  EXPECT_EQ(GroupsOf(users["bob"]["id"]), (std::set<std::string>{"developers"}));
  EXPECT_EQ(GroupsOf(users["carol"]["id"]), (std::set<std::string>{"testers"}));
  // Asks for the full representation because the loop below reads the groups' attributes.
  auto groups = Json::parse(Send("GET", "/auth/admin/realms/prod/groups?briefRepresentation=false").body);
  std::string developers;
  for (const auto& g : groups) {
    if (g.value("name", "") == "developers") developers = g.value("id", "");
    // The attribute comes from the mapper's `mapped.group.attributes`; its value depends on the
    // directory, so only its presence is checked.
    EXPECT_FALSE(g["attributes"].value("createTimestamp", Json::array()).empty()) << g.dump();
  }
  // The id becomes part of the next request's path, so the test stops here if the group was not
  // found.
  ASSERT_FALSE(developers.empty());
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/users/" + users["local-lee"].value("id", "") + "/groups/" + developers)
                .status,
            204);

  // bob leaves developers and joins testers in the directory.
  ASSERT_TRUE(dir_->SetAttribute(dir_->GroupDn("developers"), "member", {dir_->UserDn("alice")}));
  // The call above replaces the whole member list of developers, leaving alice alone in it. This
  // one adds a value, so carol stays in testers next to bob.
  ASSERT_TRUE(dir_->Modify(dir_->GroupDn("testers"), {LdapChange{LdapChange::kAdd, "member", {dir_->UserDn("bob")}}}));
  r = GroupSync(id, mapper);
  ASSERT_EQ(r.status, 200) << r.body;
  // All three groups count as updated, including admins, whose entry did not change.
  EXPECT_EQ(Json::parse(r.body)["updated"], 3);
  // bob's membership came from the directory and goes when the directory drops it; local-lee's was
  // added in the realm and stays. `users` was read before this sync, but only the ids are used,
  // and those do not change.
  EXPECT_EQ(GroupsOf(users["bob"]["id"]), (std::set<std::string>{"testers"}));
  EXPECT_EQ(GroupsOf(users["local-lee"]["id"]), (std::set<std::string>{"developers"}));
  EXPECT_EQ(GroupsOf(users["alice"]["id"]), (std::set<std::string>{"admins", "developers"}));
}

TEST_F(LdapUserStorage, GroupSyncRefusesOtherMappersAndDirections) {
  std::string id = CreateStorage(StorageConfig());
  // Has the same settings as the first storage, so the 404 below can only come from the mapper's
  // `parentId`, not from a difference in the configuration.
  std::string other = CreateStorage(StorageConfig());
  std::string mapper = CreateGroupMapper(id, dir_->groups_dn());
  EXPECT_EQ(GroupSync(other, mapper).status, 404) << "a mapper of another storage";
  EXPECT_EQ(GroupSync(id, "no-such-mapper").status, 404);
  EXPECT_EQ(Send("POST", "/auth/admin/realms/prod/user-storage/" + id + "/mappers/" + mapper +
                             "/sync?direction=keycloakToFed")
                .status,
            400);
  auto missing_dn = CreateGroupMapper(id, "ou=nowhere," + dir_->base_dn());
  auto r = GroupSync(id, missing_dn);
  EXPECT_EQ(r.status, 400) << r.body;
  // The wrong direction is answered with 400 too, so the text is needed to show that this request
  // got as far as the directory and failed there.
  EXPECT_NE(r.body.find("LDAP synchronization failed"), std::string::npos) << r.body;
}

TEST_F(LdapUserStorage, ImportedUsersSignInWithTheDirectoryPassword) {
  std::string id = CreateStorage(StorageConfig());
  SyncOk(id);
  const std::string right = testsupport::LdapUserPassword("alice");
  auto ok = PasswordGrant("alice", right);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(Json::parse(ok.body).contains("access_token"));
  // Asked before any other grant is made, so the count of one belongs to the sign-in above.
  auto sessions = Json::parse(Send("GET", "/auth/admin/realms/prod/users/" + Users()["alice"].value("id", "") + "/sessions").body);
  EXPECT_EQ(sessions.size(), 1u) << "the grant opened a session";
  for (const char* wrong : {"not-her-password", ""}) {
    auto r = PasswordGrant("alice", wrong);
    EXPECT_EQ(r.status, 401) << wrong;
    // The error code separates a refused password from other failures, such as a directory that
    // cannot be reached.
    EXPECT_NE(r.body.find("invalid_grant"), std::string::npos);
  }
  // The password is valid in the directory, but the bind uses bob's own DN, so it must not work
  // for him.
  EXPECT_EQ(PasswordGrant("bob", right).status, 401) << "alice's password is not bob's";

  // The directory changes the password: the old one stops working at once.
  ASSERT_TRUE(dir_->SetPassword("alice", "new-Alice-pass-2"));
  // Each grant binds to the directory again. A password remembered from the earlier successful
  // grant would still be accepted here.
  EXPECT_EQ(PasswordGrant("alice", right).status, 401);
  EXPECT_EQ(PasswordGrant("alice", "new-Alice-pass-2").status, 200);
  // A password the realm holds for a federated user does not bypass the directory.
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/users/" + Users()["alice"].value("id", "") + "/reset-password",
                 Json{{"type", "password"}, {"value", "local-Pass-3"}, {"temporary", false}}.dump())
                .status,
            204);
  // Setting the password is accepted with 204, yet it is not consulted: for a linked user a failed
  // bind ends in a refusal and does not fall back to the realm's own password.
  EXPECT_EQ(PasswordGrant("alice", "local-Pass-3").status, 401);
  EXPECT_EQ(Log().find("new-Alice-pass-2"), std::string::npos) << "passwords are masked in the request log";

  // The authorization endpoint's sign-in checks the directory as well.
  ASSERT_EQ(Post("/auth/admin/realms/prod/clients",
                 {{"clientId", "web"}, {"publicClient", true}, {"redirectUris", {"http://127.0.0.1/cb"}}})
                .status,
            201);
  // Sends the credentials in the query of the authorization request, so a single call ends in
  // either the redirect with a code or the refusal.
  auto authorize = [&](const std::string& password) {
    return Send("GET", "/auth/realms/prod/protocol/openid-connect/auth?client_id=web&response_type=code"
                       "&redirect_uri=" + http::QueryEscape("http://127.0.0.1/cb") +
                       "&username=alice&password=" + http::QueryEscape(password),
                "", "", "");
  };
  auto redirected = authorize("new-Alice-pass-2");
  EXPECT_EQ(redirected.status, 302) << redirected.body;
  // In OAuth an error can be sent back by redirect as well, so the 302 alone would not prove that
  // the sign-in worked.
  EXPECT_NE(redirected.headers.First("location").find("code="), std::string::npos);
  // The old password gets a plain 401 and no redirect to the client.
  EXPECT_EQ(authorize(right).status, 401);
}

// The users are imported while the directory can be reached. Only then is the storage pointed at a
// closed port, so the grant finds a linked user whose password cannot be checked.
TEST_F(LdapUserStorage, AnUnreachableDirectoryFailsTheGrantWithoutAToken) {
  std::string id = CreateStorage(StorageConfig());
  SyncOk(id);
  auto comp = Json::parse(Send("GET", "/auth/admin/realms/prod/components/" + id).body);
  comp["config"]["connectionUrl"] = One("ldap://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()));
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/components/" + id, comp.dump()).status, 204);
  auto r = PasswordGrant("alice", testsupport::LdapUserPassword("alice"));
  // Must not be a 401: that would tell the client the password is wrong, although nobody checked
  // it.
  EXPECT_GE(r.status, 500) << r.body;
  // The body is parsed without exceptions, and `contains` is false for a discarded value, so an
  // answer that is not JSON passes this line too.
  EXPECT_FALSE(Json::parse(r.body, nullptr, false).contains("access_token"));
}

TEST_F(LdapUserStorage, AnUpdateWithTheMaskedCredentialKeepsTheStoredOne) {
  std::string id = CreateStorage(StorageConfig());
  auto comp = Json::parse(Send("GET", "/auth/admin/realms/prod/components/" + id).body);
  comp["config"]["bindCredential"] = One("**********");
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/components/" + id, comp.dump()).status, 204);
  // Had the mask itself been stored, the bind would fail and the sync would answer 400 instead of
  // importing three users.
  EXPECT_EQ(SyncOk(id)["added"], 3) << "the directory still takes the stored credential";
  // Any other text replaces it.
  comp["config"]["bindCredential"] = One("wrong-Secret-4");
  ASSERT_EQ(Send("PUT", "/auth/admin/realms/prod/components/" + id, comp.dump()).status, 204);
  // Nothing but the credential differs from the sync that just worked, so the failure shows that
  // the new text was stored and used.
  EXPECT_EQ(Sync(id).status, 400);
}

TEST_F(LdapUserStorage, SyncFailuresAnswerAnErrorAndImportNothing) {
  struct Case {
    const char* name;
    Json changes;
  } cases[] = {
      {"closed port", {{"connectionUrl", One("ldap://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()))}}},
      {"not an LDAP URL", {{"connectionUrl", One("http://127.0.0.1:1")}}},
      {"no URL", {{"connectionUrl", One("")}}},
      {"wrong bind password", {{"bindCredential", One("wrong-Secret-4")}}},
      {"StartTLS on a directory without TLS", {{"startTls", One("true")}}},
      {"users DN that does not exist", {{"usersDn", One("ou=nowhere," + dir_->base_dn())}}},
      {"custom filter without parentheses", {{"customUserSearchFilter", One("uid=alice")}}},
      {"custom filter the server cannot parse", {{"customUserSearchFilter", One("(uid=alice")}}},
  };
  // The cases share one server. That works because a failed sync must import nothing, so no users
  // are left behind for the next case, and each case creates a storage with an id of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = StorageConfig();
    for (const auto& [k, v] : c.changes.items()) config[k] = v;
    std::string id = CreateStorage(config);
    auto r = Sync(id);
    EXPECT_EQ(r.status, 400) << r.body;
    // The status alone could also mean an unknown action; the text shows that the failure came
    // from reading the directory.
    EXPECT_NE(r.body.find("LDAP synchronization failed"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("wrong-Secret-4"), std::string::npos);
    EXPECT_EQ(r.body.find(testsupport::kLdapAdminPassword), std::string::npos);
    // Searches for links to this case's storage, so a partial import before the failure would be
    // noticed.
    for (const auto& [name, u] : Users()) EXPECT_NE(u.value("federationLink", ""), id) << name;
  }
  // A disabled storage is not read at all.
  Json disabled = StorageConfig();
  // The answer is a 200 marked as ignored, returned before any directory call is set up, so it
  // differs from both a failed sync and a sync that found nobody.
  disabled["enabled"] = One("false");
  Json answer = SyncOk(CreateStorage(disabled));
  EXPECT_EQ(answer["ignored"], true);
  EXPECT_EQ(answer["added"], 0);
}

// The directory reads may overlap, but the imports take the server's lock one after another, so
// each later import finds the users of the first.
TEST_F(LdapUserStorage, ConcurrentSyncsImportEachUserOnce) {
  std::string id = CreateStorage(StorageConfig());
  constexpr int kSyncs = 20;
  // Sized in advance so that each thread writes its own element; growing the vector from the
  // threads would be a data race.
  std::vector<http::Response> answers(kSyncs);
  {
    // The inner block ends the life of the threads: a `jthread` joins when it is destroyed, so the
    // answers are complete before they are read.
    std::vector<std::jthread> threads;
    // `i` is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < kSyncs; ++i) threads.emplace_back([&, i] { answers[i] = Sync(id); });
  }
  int added = 0;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    Json j = Json::parse(a.body);
    // The split depends on which sync imported first, but the sum does not: that one reports 3
    // added and 0 updated, the other nineteen 0 and 3.
    EXPECT_EQ(j["added"].get<int>() + j["updated"].get<int>(), 3);
    added += j["added"].get<int>();
  }
  // If a second sync had also created the users, the total would be 6 or more.
  EXPECT_EQ(added, 3);
  int linked = 0;
  for (const auto& [name, u] : Users()) linked += u.value("federationLink", "") == id ? 1 : 0;
  EXPECT_EQ(linked, 3);
}

// Removal follows the link to the storage: the imported users go with the component, while the
// realm's own user stays.
TEST_F(LdapUserStorage, DeletingTheStorageRemovesItsUsers) {
  std::string id = CreateStorage(StorageConfig());
  SyncOk(id);
  ASSERT_EQ(Post("/auth/admin/realms/prod/users", {{"username", "local-lee"}, {"enabled", true}}).status, 201);
  ASSERT_EQ(Send("DELETE", "/auth/admin/realms/prod/components/" + id).status, 204);
  auto users = Users();
  EXPECT_EQ(users.count("alice"), 0u);
  EXPECT_EQ(users.count("local-lee"), 1u);
  // The id is no longer among the realm's components, so the request is refused before the
  // directory is contacted.
  EXPECT_EQ(Sync(id).status, 404);
}

}  // namespace
}  // namespace orvane::standins::identity::ldap_user_storage_test
