// Every operation family of the admin client against the in-process
// stand-in, with the outgoing request read back from the stand-in's log.
#include <gtest/gtest.h>

#include "internal/infra/keycloak/kelvoro/client.h"
#include "internal/infra/keycloak/testing/transports.h"

namespace orvane::keycloak::kelvoro {
namespace admin_ops_test {
namespace {

// One constant context serves every call in the file, so no test can change it for another.
const Context adminCtx = Context::Background();

// GoogleTest builds a fresh fixture for each test, so server, realm, client and token are never
// shared. That is why several tests can create "web" or "ann" without meeting a conflict left by
// another test.
class AdminOps : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::identity::Options o;
    // Generating an RSA key gets slower with its size, and SetUp runs before each test.
    o.rsa_bits = 1024;
    server_ = std::make_unique<standins::identity::IdentityServer>(o);
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test runs
    // against a server that did not start.
    ASSERT_TRUE(server_->Start());
    c_ = NewClient(testing::kStandinBase, {WithTransport(std::make_shared<testing::StandinTransport>(*server_))});
    // The admin signs in to the "master" realm, yet the token is then used for operations on R. It
    // has to be fetched before CreateRealm, which already needs it.
    t_ = c_->LoginAdmin(adminCtx, "admin", "admin", "master").value().AccessToken;
    // The realm's id is set equal to its name. The component test relies on this when it gives R
    // as a parentId and expects parentId=prod in the query.
    ASSERT_TRUE(c_->CreateRealm(adminCtx, t_, RealmRepresentation(Json{{"realm", R}, {"id", R}})));
  }
  // The last logged request (method, path, query, json).
  Json Last() {
    // The log is read by calling the server directly, not through the client. The tests count on
    // this read staying out of the log, since one of them checks the same last entry twice. At
    // least one request must have been logged, which SetUp's own calls take care of.
    http::Request r;
    r.method = "GET";
    r.path = "/_standin/requests";
    return Json::parse(server_->Handle(r).body).back();
  }
  // Call this straight after the operation under test, because any further client call replaces
  // the last entry. The path is relative to the realm, so "/groups" stands for
  // "/auth/admin/realms/prod/groups". The query is compared as one exact string, order included,
  // and leaving it out asserts that no query was sent.
  void ExpectLast(const std::string& method, const std::string& path, const std::string& query = "") {
    Json l = Last();
    EXPECT_EQ(l["method"], method);
    EXPECT_EQ(l["path"], "/auth/admin/realms/" + std::string(R) + path);
    EXPECT_EQ(l["query"], query);
  }

  static constexpr const char* R = "prod";
  // Members are destroyed in reverse order, so the client declared below goes before the server
  // its transport was built on.
  std::unique_ptr<standins::identity::IdentityServer> server_;
  std::shared_ptr<Kelvoro> c_;
  std::string t_;
};

TEST_F(AdminOps, Groups) {
  // The nested braces build JSON: a pair starting with a string becomes an object member, while
  // {"d"} becomes a one-element array, giving {"orvane-description": ["d"]}.
  Group g(Json{{"name", "dev"}, {"attributes", {{"orvane-description", {"d"}}}}});
  auto id = c_->CreateGroup(adminCtx, t_, R, g);
  ASSERT_TRUE(id);
  ExpectLast("POST", "/groups");
  // The same top-level name again is refused. The error text joins the HTTP status with the
  // server's own message, and the tests compare it word for word.
  auto again = c_->CreateGroup(adminCtx, t_, R, g);
  EXPECT_EQ(again.error().text(), "409 Conflict: Top level group named 'dev' already exists.");

  GetGroupsParams p;
  // Zero and -1 are real values here, not "unset": both must show up in the query. The expected
  // string also holds briefRepresentation=false, which is not set in these parameters; without it
  // Keycloak's group listing would leave out the attributes checked below.
  p.First = 0;
  p.Max = -1;
  p.Search = "de";
  p.Full = true;
  auto list = c_->GetGroups(adminCtx, t_, R, p);
  ASSERT_EQ(list->size(), 1u);
  ExpectLast("GET", "/groups", "briefRepresentation=false&first=0&full=true&max=-1&search=de");
  EXPECT_EQ((*list)[0].Attributes()->at("orvane-description"), std::vector<std::string>{"d"});
  EXPECT_EQ(c_->GetGroupsCount(adminCtx, t_, R, {}).value(), 1);

  Group read = c_->GetGroup(adminCtx, t_, R, *id).value();
  // Set replaces the whole attributes member. UpdateGroup gets no separate id, so the id in the
  // PUT path has to come from the group that was read.
  read.Set("attributes", Json{{"k", {"v"}}});
  ASSERT_TRUE(c_->UpdateGroup(adminCtx, t_, R, read));
  ExpectLast("PUT", "/groups/" + *id);
  EXPECT_EQ(c_->GetGroup(adminCtx, t_, R, *id)->Attributes()->at("k")[0], "v");

  auto user = c_->CreateUser(adminCtx, t_, R, User(Json{{"username", "ann"}, {"enabled", true}})).value();
  ASSERT_TRUE(c_->AddUserToGroup(adminCtx, t_, R, user, *id));
  ExpectLast("PUT", "/users/" + user + "/groups/" + *id);
  // With only Max set, the query is just max=-1; the member listing adds no briefRepresentation,
  // unlike GetGroups.
  GetGroupsParams members;
  members.Max = -1;
  EXPECT_EQ(c_->GetGroupMembers(adminCtx, t_, R, *id, members)->size(), 1u);
  ExpectLast("GET", "/groups/" + *id + "/members", "max=-1");
  EXPECT_EQ(c_->GetUserGroupsCount(adminCtx, t_, R, user, {}).value(), 1);
  ASSERT_TRUE(c_->DeleteUserFromGroup(adminCtx, t_, R, user, *id));
  EXPECT_EQ(c_->GetUserGroups(adminCtx, t_, R, user, {})->size(), 0u);
  ASSERT_TRUE(c_->DeleteGroup(adminCtx, t_, R, *id));
  EXPECT_EQ(c_->GetGroup(adminCtx, t_, R, *id).error().text(), "404 Not Found: Could not find group by id");
}

TEST_F(AdminOps, ClientsSecretsMappersAndScopes) {
  auto id = c_->CreateClient(adminCtx, t_, R, Client(Json{{"clientId", "web"}, {"redirectUris", {"*"}}}));
  ASSERT_TRUE(id);
  GetClientsParams exact;
  exact.ClientID = "web";
  ASSERT_EQ(c_->GetClients(adminCtx, t_, R, exact)->size(), 1u);
  ExpectLast("GET", "/clients", "clientId=web");
  auto secret = c_->GetClientSecret(adminCtx, t_, R, *id).value();
  EXPECT_EQ(secret.Type(), "secret");
  // Regenerating must give a new value, so the earlier secret is kept for comparison.
  auto fresh = c_->RegenerateClientSecret(adminCtx, t_, R, *id).value();
  ExpectLast("POST", "/clients/" + *id + "/client-secret");
  EXPECT_NE(fresh.Value(), secret.Value());

  Client cl = c_->GetClient(adminCtx, t_, R, *id).value();
  // One change goes through a typed setter and one through the generic Set; a single PUT has to
  // carry both.
  cl.SetBaseURL("https://console");
  cl.Set("customMember", 7);
  ASSERT_TRUE(c_->UpdateClient(adminCtx, t_, R, cl));
  Client back = c_->GetClient(adminCtx, t_, R, *id).value();
  EXPECT_EQ(back.BaseURL(), "https://console");
  EXPECT_EQ(back.json()["customMember"], 7);  // unknown members survive

  ProtocolMapperRepresentation m(Json{{"name", "groups"}, {"protocolMapper", "oidc-group-membership-mapper"}});
  ASSERT_TRUE(c_->CreateClientProtocolMapper(adminCtx, t_, R, *id, m));
  ExpectLast("POST", "/clients/" + *id + "/protocol-mappers/models");
  // Sending the same mapper twice collides on its name within the client.
  EXPECT_EQ(c_->CreateClientProtocolMapper(adminCtx, t_, R, *id, m).error().text(),
            "409 Conflict: Protocol mapper exists with same name");
  EXPECT_EQ(c_->GetClientSessionCount(adminCtx, t_, R, *id)->Count, 0);
  // The test creates no client scopes; those listed come with the new realm.
  auto scopes = c_->GetClientScopes(adminCtx, t_, R).value();
  EXPECT_FALSE(scopes.empty());
  ASSERT_TRUE(c_->DeleteClient(adminCtx, t_, R, *id));
  EXPECT_EQ(c_->GetClient(adminCtx, t_, R, *id).error().text(), "404 Not Found: Could not find client");
}

TEST_F(AdminOps, ClientRolesMappingsAndComposites) {
  auto cid = c_->CreateClient(adminCtx, t_, R, Client(Json{{"clientId", "web"}})).value();
  ASSERT_TRUE(c_->CreateClientRole(adminCtx, t_, R, cid, Role(Json{{"name", "Admin"}})));
  // The space in this name is deliberate: in the path it must be sent as %20.
  ASSERT_TRUE(c_->CreateClientRole(adminCtx, t_, R, cid, Role(Json{{"name", "a b"}})));
  Role admin = c_->GetClientRole(adminCtx, t_, R, cid, "Admin").value();
  Role slash = c_->GetClientRole(adminCtx, t_, R, cid, "a b").value();
  ExpectLast("GET", "/clients/" + cid + "/roles/a%20b");
  // A name that would leave its path segment is not found, and not asked for.
  EXPECT_FALSE(c_->GetClientRole(adminCtx, t_, R, cid, "a/b"));
  // The expected entry is the same as before the "a/b" lookup. Had that lookup sent a request, it
  // would now be the last one in the log.
  ExpectLast("GET", "/clients/" + cid + "/roles/a%20b");
  GetRoleParams rp;
  rp.First = 0;
  rp.Max = 10;
  // An empty search that was set explicitly is still sent, as "search=", which differs from
  // leaving the field unset.
  rp.Search = "";
  rp.BriefRepresentation = false;
  EXPECT_EQ(c_->GetClientRoles(adminCtx, t_, R, cid, rp)->size(), 2u);
  ExpectLast("GET", "/clients/" + cid + "/roles", "briefRepresentation=false&first=0&max=10&search=");

  auto user = c_->CreateUser(adminCtx, t_, R, User(Json{{"username", "ann"}})).value();
  auto group = c_->CreateGroup(adminCtx, t_, R, Group(Json{{"name", "g"}})).value();
  // The links made here explain the counts below. The user holds Admin, the group holds "a b", and
  // Admin contains "a b". The user is not in the group, so "a b" reaches the user through the
  // composite alone.
  ASSERT_TRUE(c_->AddClientRoleToUser(adminCtx, t_, R, cid, user, {admin}));
  ASSERT_TRUE(c_->AddClientRoleToGroup(adminCtx, t_, R, cid, group, {slash}));
  // Composites are addressed by the parent role's id, so no client id is passed.
  ASSERT_TRUE(c_->AddClientRoleComposite(adminCtx, t_, R, *admin.ID(), {slash}));
  ExpectLast("POST", "/roles-by-id/" + *admin.ID() + "/composites");
  // The direct mappings are Admin alone, hence 1; the composite view expands Admin to include "a
  // b", hence 2.
  EXPECT_EQ(c_->GetClientRolesByUserID(adminCtx, t_, R, cid, user)->size(), 1u);
  EXPECT_EQ(c_->GetCompositeClientRolesByUserID(adminCtx, t_, R, cid, user)->size(), 2u);
  EXPECT_EQ(c_->GetCompositeClientRolesByRoleID(adminCtx, t_, R, cid, *admin.ID())->at(0).Name(), "a b");
  EXPECT_EQ(c_->GetClientRolesByGroupID(adminCtx, t_, R, cid, group)->at(0).Name(), "a b");
  EXPECT_EQ(c_->GetUsersByClientRoleName(adminCtx, t_, R, cid, "Admin", {})->size(), 1u);
  ExpectLast("GET", "/clients/" + cid + "/roles/Admin/users");
  EXPECT_EQ(c_->GetGroupsByClientRoleName(adminCtx, t_, R, cid, "a b", {})->size(), 1u);
  // Being contained in a composite does not make "a b" a composite itself.
  EXPECT_TRUE(c_->GetClientRoleByID(adminCtx, t_, R, *slash.ID())->Composite() == false);

  ASSERT_TRUE(c_->DeleteClientRoleFromUser(adminCtx, t_, R, cid, user, {admin}));
  ASSERT_TRUE(c_->DeleteClientRoleFromGroup(adminCtx, t_, R, cid, group, {slash}));
  ASSERT_TRUE(c_->DeleteClientRoleComposite(adminCtx, t_, R, *admin.ID(), {slash}));
  EXPECT_TRUE(c_->GetClientRolesByUserID(adminCtx, t_, R, cid, user)->empty());
  admin.SetDescription("platform admin");
  ASSERT_TRUE(c_->UpdateRole(adminCtx, t_, R, cid, admin));
  EXPECT_EQ(c_->GetClientRole(adminCtx, t_, R, cid, "Admin")->Description(), "platform admin");
  // The two deletions take different routes: one by client and role name, the other by role id
  // alone.
  ASSERT_TRUE(c_->DeleteClientRole(adminCtx, t_, R, cid, "a b"));
  ASSERT_TRUE(c_->DeleteClientRoleById(adminCtx, t_, R, *admin.ID()));
  EXPECT_EQ(c_->GetClientRoleByID(adminCtx, t_, R, *admin.ID()).error().text(), "404 Not Found: Could not find role");
}

TEST_F(AdminOps, UsersPasswordsSessionsCredentialsAndFederatedIdentities) {
  // The capital letter matters: the name is stored as "ann", so creating "ann" next is a
  // duplicate.
  auto id = c_->CreateUser(adminCtx, t_, R, User(Json{{"username", "Ann"}, {"enabled", true}})).value();
  ExpectLast("POST", "/users");
  EXPECT_EQ(c_->CreateUser(adminCtx, t_, R, User(Json{{"username", "ann"}})).error().text(),
            "409 Conflict: User exists with same username");
  User u = c_->GetUserByID(adminCtx, t_, R, id).value();
  EXPECT_EQ(u.Username(), "ann");
  // The timestamp was not in the created user, so it must come from the server.
  EXPECT_TRUE(u.CreatedTimestamp().has_value());
  u.SetEmail("ann@example.org");
  ASSERT_TRUE(c_->UpdateUser(adminCtx, t_, R, u));
  ExpectLast("PUT", "/users/" + id);
  GetUsersParams p;
  p.Username = "an";
  p.First = 0;
  p.Max = 1;
  EXPECT_EQ(c_->GetUsers(adminCtx, t_, R, p)->size(), 1u);
  ExpectLast("GET", "/users", "first=0&max=1&username=an");
  GetUsersParams q;
  // "example" occurs only in the e-mail address, so this count also shows that UpdateUser stored
  // it.
  q.Search = "example";
  EXPECT_EQ(c_->GetUserCount(adminCtx, t_, R, q).value(), 1);

  // The user id comes before the realm here, the reverse of the neighbouring calls. Both are
  // strings, so swapping them would still compile.
  ASSERT_TRUE(c_->SetPassword(adminCtx, t_, id, R, "pw-12345", false));
  ExpectLast("PUT", "/users/" + id + "/reset-password");
  auto creds = c_->GetCredentials(adminCtx, t_, R, id).value();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(creds[0].Type(), "password");
  // This removes the only password, which is why it is set again before the login further down.
  ASSERT_TRUE(c_->DeleteCredentials(adminCtx, t_, R, id, *creds[0].ID()));
  EXPECT_TRUE(c_->GetCredentials(adminCtx, t_, R, id)->empty());

  ASSERT_TRUE(c_->CreateIdentityProvider(adminCtx, t_, R, IdentityProviderRepresentation(Json{{"alias", "gh"}, {"providerId", "oidc"}})));
  // "42" is the user's id at the provider, not the Keycloak id held in id.
  FederatedIdentityRepresentation link(Json{{"identityProvider", "gh"}, {"userId", "42"}, {"userName", "ann"}});
  ASSERT_TRUE(c_->CreateUserFederatedIdentity(adminCtx, t_, R, id, "gh", link));
  ExpectLast("POST", "/users/" + id + "/federated-identity/gh");
  EXPECT_EQ(c_->GetUserFederatedIdentities(adminCtx, t_, R, id)->at(0).UserID(), "42");
  ASSERT_TRUE(c_->DeleteUserFederatedIdentity(adminCtx, t_, R, id, "gh"));

  // A password login opens a session; logging the user out ends it.
  ASSERT_TRUE(c_->CreateClient(adminCtx, t_, R, Client(Json{{"clientId", "web"}, {"secret", "s"}})));
  TokenOptions o;
  o.ClientID = "web";
  o.ClientSecret = "s";
  o.GrantType = "password";
  o.Username = "ann";
  o.Password = "pw-12345";
  ASSERT_TRUE(c_->SetPassword(adminCtx, t_, id, R, "pw-12345", false));
  auto jwt = c_->GetToken(adminCtx, R, o).value();
  auto sessions = c_->GetUserSessions(adminCtx, t_, R, id).value();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ID(), jwt.SessionState);
  // User info is asked for with the user's own access token, not the admin's t_.
  auto info = c_->GetUserInfo(adminCtx, jwt.AccessToken, R).value();
  EXPECT_EQ(info.PreferredUsername, "ann");
  ASSERT_TRUE(c_->LogoutUserSession(adminCtx, t_, R, jwt.SessionState));
  ExpectLast("DELETE", "/sessions/" + jwt.SessionState);
  // The session is already gone, so ending it a second time reports 404.
  EXPECT_EQ(c_->LogoutUserSession(adminCtx, t_, R, jwt.SessionState).error().text(), "404 Not Found: Session not found");
  auto second = c_->GetToken(adminCtx, R, o).value();
  ASSERT_TRUE(c_->Logout(adminCtx, "web", "s", R, second.RefreshToken));
  // Another login is needed so that LogoutAllSessions has a session to end.
  ASSERT_TRUE(c_->GetToken(adminCtx, R, o));
  ASSERT_TRUE(c_->LogoutAllSessions(adminCtx, t_, R, id));
  ExpectLast("POST", "/users/" + id + "/logout");
  EXPECT_TRUE(c_->GetUserSessions(adminCtx, t_, R, id)->empty());

  ASSERT_TRUE(c_->DeleteUser(adminCtx, t_, R, id));
  EXPECT_EQ(c_->GetUserByID(adminCtx, t_, R, id).error().text(), "404 Not Found: User not found");
}

TEST_F(AdminOps, RealmsAndFlows) {
  RealmRepresentation realm = c_->GetRealm(adminCtx, t_, R).value();
  realm.Set("smtpServer", Json{{"host", "mail"}});
  realm.SetPasswordPolicy("length(8)");
  ASSERT_TRUE(c_->UpdateRealm(adminCtx, t_, realm));
  // An empty path means the realm resource itself, "/auth/admin/realms/prod".
  ExpectLast("PUT", "");
  auto back = c_->GetRealm(adminCtx, t_, R).value();
  EXPECT_EQ(back.json()["smtpServer"]["host"], "mail");
  EXPECT_EQ(back.PasswordPolicy(), "length(8)");

  AuthenticationFlowRepresentation flow(Json{{"alias", "auto link"}, {"providerId", "basic-flow"}, {"topLevel", true}});
  ASSERT_TRUE(c_->CreateAuthenticationFlow(adminCtx, t_, R, flow));
  CreateAuthenticationExecutionRepresentation e(Json{{"provider", "idp-auto-link"}});
  ASSERT_TRUE(c_->CreateAuthenticationExecution(adminCtx, t_, R, "auto link", e));
  ExpectLast("POST", "/authentication/flows/auto%20link/executions/execution");
  auto execs = c_->GetAuthenticationExecutions(adminCtx, t_, R, "auto link").value();
  ASSERT_EQ(execs.size(), 1u);
  execs[0].SetRequirement("ALTERNATIVE");
  ASSERT_TRUE(c_->UpdateAuthenticationExecution(adminCtx, t_, R, "auto link", execs[0]));
  EXPECT_EQ(c_->GetAuthenticationExecutions(adminCtx, t_, R, "auto link")->at(0).Requirement(), "ALTERNATIVE");
  // Deleting a flow takes its id, but the test knows only the alias, so it searches the realm's
  // flow list for it.
  std::string flow_id;
  auto flows = c_->GetAuthenticationFlows(adminCtx, t_, R).value();
  for (const auto& f : flows) {
    if (f.Alias() == "auto link") flow_id = *f.ID();
  }
  ASSERT_TRUE(c_->DeleteAuthenticationFlow(adminCtx, t_, R, flow_id));

  // A second realm is deleted so that R stays in place for the duplicate check below.
  ASSERT_TRUE(c_->CreateRealm(adminCtx, t_, RealmRepresentation(Json{{"realm", "tmp"}})));
  ASSERT_TRUE(c_->DeleteRealm(adminCtx, t_, "tmp"));
  EXPECT_EQ(c_->GetRealm(adminCtx, t_, "tmp").error().text(), "404 Not Found: Realm not found.");
  EXPECT_EQ(c_->CreateRealm(adminCtx, t_, RealmRepresentation(Json{{"realm", R}})).error().text(),
            "409 Conflict: Conflict detected. See logs for details");
}

TEST_F(AdminOps, IdentityProvidersComponentsAndFederation) {
  IdentityProviderRepresentation idp(Json{{"alias", "wx"}, {"providerId", "oidc"}, {"config", {{"logoutUrl", "https://l"}}}});
  // Creating a provider returns its alias, which later calls use as its key.
  EXPECT_EQ(c_->CreateIdentityProvider(adminCtx, t_, R, idp).value(), "wx");
  EXPECT_EQ(c_->GetIdentityProvider(adminCtx, t_, R, "wx")->Config()->at("logoutUrl"), "https://l");
  idp.SetDisplayName("WeChat");
  ASSERT_TRUE(c_->UpdateIdentityProvider(adminCtx, t_, R, "wx", idp));
  EXPECT_EQ(c_->GetIdentityProviders(adminCtx, t_, R)->at(0).DisplayName(), "WeChat");
  ASSERT_TRUE(c_->CreateIdentityProviderMapper(adminCtx, t_, R, "wx", IdentityProviderMapper(Json{{"name", "m"}})));
  EXPECT_EQ(c_->GetIdentityProviderMappers(adminCtx, t_, R, "wx")->size(), 1u);
  ASSERT_TRUE(c_->DeleteIdentityProvider(adminCtx, t_, R, "wx"));
  // The server's message itself repeats the status, so the code appears twice in the text.
  EXPECT_EQ(c_->GetIdentityProvider(adminCtx, t_, R, "wx").error().text(), "404 Not Found: HTTP 404 Not Found");
  // Nothing listens on port 1: the import fails with the server's 400 form.
  EXPECT_EQ(c_->ImportIdentityProviderConfig(adminCtx, t_, R, "http://127.0.0.1:1/.well-known/openid-configuration", "oidc")
                .error()
                .text(),
            "400 Bad Request: Could not import the identity provider configuration: the discovery document could not "
            "be read");
  // The server logs the request even though it answered with an error.
  ExpectLast("POST", "/identity-provider/import-config");

  // A disabled storage: its syncs are answered without reaching a directory.
  Component ldap(Json{{"name", "ldap"}, {"providerId", "ldap"}, {"providerType", "org.keycloak.storage.UserStorageProvider"},
                      {"parentId", R}, {"config", {{"enabled", {"false"}}}}});
  // Component settings are arrays of strings, {"false"}, whereas the identity provider's config
  // above holds plain strings.
  auto lid = c_->CreateComponent(adminCtx, t_, R, ldap).value();
  EXPECT_EQ(c_->GetUserStorage(adminCtx, t_, R)->size(), 1u);
  ExpectLast("GET", "/components", "parentId=prod&type=org.keycloak.storage.UserStorageProvider");
  EXPECT_EQ(c_->GetUserStorageByID(adminCtx, t_, R, lid)->Name(), "ldap");
  // A mapper is a component too, with the storage as its parent, so the storage must be created
  // first to supply lid.
  LdapMapperRepresentation mapper(Json{{"name", "groups"}, {"parentId", lid},
                                      {"providerType", "org.keycloak.storage.ldap.mappers.LDAPStorageMapper"}});
  ASSERT_TRUE(c_->CreateUserStorageMappers(adminCtx, t_, R, mapper));
  auto listed = c_->GetUserStorageMappers(adminCtx, t_, R, lid).value();
  // Mappers are filtered with "parent=", while the storage listing above uses "parentId=".
  ExpectLast("GET", "/components", "parent=" + lid + "&type=org.keycloak.storage.ldap.mappers.LDAPStorageMapper");
  // The server made the storage's attribute mappers ("username", ...) with it.
  std::vector<LdapMapperRepresentation> mappers;
  for (const auto& m : listed) {
    if (m.Name() && *m.Name() == "groups") mappers.push_back(m);
  }
  ASSERT_EQ(mappers.size(), 1u);
  EXPECT_GT(listed.size(), 1u);
  ldap.SetName("ldap2");
  // Whatever its name suggests, this call updates the storage component; lid is passed separately
  // because ldap was built locally without an id.
  EXPECT_EQ(c_->UpdateUserFederatedIdentities(adminCtx, t_, R, lid, ldap).value(), "");
  EXPECT_EQ(c_->SyncLdapUsers(adminCtx, t_, R, lid)->Added(), 0);
  ExpectLast("POST", "/user-storage/" + lid + "/sync", "action=triggerFullSync");
  // A group sync runs through one mapper, so it needs the mapper's id as well as the storage's.
  // The direction in the query is from the directory into Keycloak.
  ASSERT_TRUE(c_->SyncLdapGroups(adminCtx, t_, R, lid, *mappers[0].ID()));
  ExpectLast("POST", "/user-storage/" + lid + "/mappers/" + *mappers[0].ID() + "/sync", "direction=fedToKeycloak");
  EXPECT_EQ(c_->GetUserStorageByID(adminCtx, t_, R, "nope").error().text(), "404 Not Found: Could not find component");
  ASSERT_TRUE(c_->DeleteComponent(adminCtx, t_, R, lid));

  // The discovery document is fetched without a token.
  auto wk = c_->GetWellKnownConfig(adminCtx, R).value();
  EXPECT_EQ(wk.Issuer, "http://127.0.0.1:8080/auth/realms/prod");
  // This fixes the number of members written out at eight, so adding or dropping one in ToJson
  // means changing this line.
  EXPECT_EQ(wk.ToJson().size(), 8u);
}

}  // namespace
}  // namespace admin_ops_test
}  // namespace orvane::keycloak::kelvoro
