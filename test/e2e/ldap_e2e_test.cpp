// LDAP federations of a running system against a real directory (the
// fixture's slapd, each test on its own copy of the seed tree), driven
// through the API as the console drives them: the administrator connects
// the directory, tests the connection and the bind, reads the federation
// back with its credential masked, updates it with the mask (the stored
// credential stays), and gives it a group mapper. The directory's users
// arrive with the create's full sync and sign in with their directory
// password; changes in the directory arrive with the next sync; the group
// mapper's sync brings the groups and their members. Injected
// identity-server failures of the syncs show the compensation: the settings
// read before the update are written back. A second group mapper is refused
// even when twenty creates meet; a deleted group mapper leaves its federation
// whole.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "api/protogen/v1alpha1/login/login.grpc.pb.h"
#include "api/protogen/v1alpha2/ldap/ldap.grpc.pb.h"
#include "test/e2e/system_fixture.h"
#include "test/support/ldap_directory.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kMask[] = "**********";

class LdapE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    if (HasFatalFailure()) return;
    auto copy = testsupport::LdapDirectory::Create();
    ASSERT_TRUE(copy) << copy.error().text();
    dir_.emplace(std::move(*copy));
    // The deployment's base settings of a user-storage component.
    extra_yaml_ +=
        "ldap:\n  enable: \"true\"\n  priority: \"0\"\n  changedSyncPeriod: \"-1\"\n  cachePolicy: DEFAULT\n"
        "  batchSizeForSync: \"1000\"\n  importEnabled: \"true\"\n  syncRegistrations: \"false\"\n"
        "  authType: simple\n  searchScope: \"1\"\n  validatePasswordPolicy: \"false\"\n  trustEmail: \"false\"\n"
        "  useTrustStoreSpi: ldapsOnly\n  connectionPooling: \"true\"\n  pagination: \"true\"\n"
        "  allowKerberosAuthentication: \"false\"\n  debug: \"false\"\n"
        "  useKerberosForPasswordAuthentication: \"false\"\n  readTimeout: \"10000\"\n"
        "  connectionTimeout: \"10000\"\n  editMode: READ_ONLY\n  usernameLDAPAttributeLdap: uid\n"
        "  rdnLDAPAttributeLdap: uid\n  uuidLdapAttributeLdap: entryUUID\n"
        "  usernameLDAPAttributeAD: sAMAccountName\n  rdnLDAPAttributeAD: cn\n  uuidLdapAttributeAD: objectGUID\n";
  }

  std::string V2(const std::string& path) const { return Api(path, "v1alpha2"); }
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Send(method, V2(path), body, admin_, "application/json", {{"Accept-Language", "en"}});
  }
  static std::string Message(const Reply& r) {
    Json j = r.json();
    return j.is_object() ? j.value("message", "") : "";
  }
  Json Federation(const std::string& name) const {
    return {{"name", name},
            {"vendor", "other"},
            {"startTls", "false"},
            {"connectionUrl", testsupport::LdapUrl()},
            {"usersDn", directory().people_dn()},
            {"bindDn", testsupport::kLdapAdminDn},
            {"bindCredential", testsupport::kLdapAdminPassword},
            {"userObjectClasses", "inetOrgPerson"},
            {"enabled", true}};
  }
  // The component as the identity server keeps it.
  Json Component(const std::string& id) {
    return Send("GET", Identity("/auth/admin/realms/orvane/components/" + id), "", MasterToken()).json();
  }
  static std::string Setting(const Json& component, const char* key) {
    const Json& v = component.value("config", Json::object()).value(key, Json::array());
    return v.is_array() && v.size() == 1 && v[0].is_string() ? v[0].get<std::string>() : "";
  }
  // The next `method` request of `path` at the identity server answers 400.
  void FailNext(const std::string& path, const std::string& method = "POST") {
    Json fault{{"method", method}, {"path", path}, {"status", 400}, {"body", R"({"errorMessage":"injected"})"}};
    ASSERT_EQ(Send("POST", Identity("/_standin/faults"), fault.dump(), MasterToken()).status, 204);
  }

  // Signs the administrator in and waits for the administrator's binding to
  // reach the authorization snapshot.
  void SignIn() {
    StartSystem();
    if (HasFatalFailure()) return;
    admin_ = AdminToken();
    ASSERT_TRUE(Eventually([&] { return Call("GET", "ldaps").status == 200; }, 30s)) << api_.Log();
  }

  const testsupport::LdapDirectory& directory() const { return *dir_; }

  std::optional<testsupport::LdapDirectory> dir_;
  std::string admin_;
};

TEST_F(LdapE2E, FederationTestsMaskAndUpdateWithCompensation) {
  SignIn();
  if (HasFatalFailure()) return;

  // The tests: passing with the right password, the translated errors with
  // a wrong one and with a closed port.
  Json conn{{"connectionUrl", testsupport::LdapUrl()},
            {"bindDn", testsupport::kLdapAdminDn},
            {"bindCredential", testsupport::kLdapAdminPassword}};
  EXPECT_EQ(Call("POST", "testLdapConnection", conn.dump()).status, 200);
  EXPECT_EQ(Call("POST", "testLdapAuthentication", conn.dump()).status, 200);
  Json wrong = conn;
  wrong["bindCredential"] = "not-it";
  Reply r = Call("POST", "testLdapAuthentication", wrong.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Message(r), "LDAP authentication failed, check the bind user and password");
  Json closed = conn;
  closed["connectionUrl"] = "ldap://127.0.0.1:" + std::to_string(FreePort());
  r = Call("POST", "testLdapConnection", closed.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Message(r), "Failed to connect to the LDAP server");
  Json unreachable = Federation("closed");
  unreachable["connectionUrl"] = closed["connectionUrl"];
  r = Call("POST", "ldap", unreachable.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Message(r), "Failed to connect to the LDAP server with this configuration");

  r = Call("POST", "ldap", Federation("corp").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json().value("id", "");
  r = Call("GET", "ldaps/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = r.json();
  EXPECT_EQ(got["bindCredential"], kMask);
  EXPECT_EQ(r.body.find(testsupport::kLdapAdminPassword), std::string::npos);

  // The answer sent back with a new name: the stored credential stays.
  got["name"] = "corp-2";
  r = Call("PUT", "ldaps/" + id, got.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json stored = Component(id);
  EXPECT_EQ(stored.value("name", ""), "corp-2");
  EXPECT_EQ(Setting(stored, "bindCredential"), testsupport::kLdapAdminPassword);

  // A failed sync after the write: the component as read comes back.
  FailNext("/auth/admin/realms/orvane/user-storage/" + id + "/sync");
  Json moved = got;
  moved["usersDn"] = directory().groups_dn();
  r = Call("PUT", "ldaps/" + id, moved.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Message(r), "The LDAP configuration is invalid");
  EXPECT_EQ(Component(id), stored);

  // The group mapper, and its update whose sync fails.
  Json group{{"groupDn", directory().groups_dn()}, {"groupObjectClasses", "groupOfNames"},
             {"groupNameLdapAttribute", "cn"}};
  r = Call("POST", "ldaps/" + id + "/group", group.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string gid = r.json().value("id", "");
  FailNext("/auth/admin/realms/orvane/user-storage/" + id + "/mappers/" + gid + "/sync");
  Json teams = group;
  teams["groupDn"] = directory().people_dn();
  r = Call("PUT", "ldaps/" + id + "/group/" + gid, teams.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Call("GET", "ldaps/" + id + "/group").json().value("groupDn", ""), directory().groups_dn());
  EXPECT_EQ(Call("PUT", "ldaps/" + id + "/group/" + gid, teams.dump()).status, 200);
  EXPECT_EQ(Call("GET", "ldaps/" + id + "/group").json().value("groupDn", ""), directory().people_dn());

  // A delete the identity server refuses leaves the federation whole.
  const Json beforeDelete = Component(id);
  FailNext("/auth/admin/realms/orvane/components/" + id, "DELETE");
  EXPECT_EQ(Call("DELETE", "ldaps/" + id).status, 400);
  EXPECT_EQ(Component(id), beforeDelete);
  EXPECT_EQ(Call("GET", "ldaps/" + id + "/group").json().value("id", ""), gid);
  // Deleting the federation takes its mappers along.
  EXPECT_EQ(Call("DELETE", "ldaps/" + id).status, 200);
  r = Call("GET", "ldaps");
  EXPECT_EQ(r.json().value("items", Json::array()), Json::array()) << r.body;
}

// An updated federation stays among the realm's user storages, so it is
// still listed; a user-storage component that is not an LDAP federation is
// "ldap not found"; the masked credential stands for the stored one only
// with the stored connection URL (case of scheme and host and a trailing
// slash aside), bind DN and StartTLS setting.
TEST_F(LdapE2E, UpdatedFederationsStayListedAndTheMaskKeepsItsServerAndTransport) {
  SignIn();
  if (HasFatalFailure()) return;
  const std::string maskElsewhere =
      "the stored bind credential is used only with the stored connection URL, bind DN and StartTLS setting: enter "
      "the bind credential to use another server, bind DN or transport";
  Reply r = Call("POST", "ldap", Federation("corp").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json().value("id", "");
  const std::string parent = Component(id).value("parentId", "");
  ASSERT_FALSE(parent.empty());

  Json got = Call("GET", "ldaps/" + id).json();
  for (const std::string& url : {testsupport::LdapUrl() + "/", testsupport::LdapUrl()}) {
    SCOPED_TRACE(url);
    got["name"] = "corp " + url;
    got["connectionUrl"] = url;
    r = Call("PUT", "ldaps/" + id, got.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Component(id).value("parentId", ""), parent);
    EXPECT_EQ(Setting(Component(id), "bindCredential"), testsupport::kLdapAdminPassword);
    r = Call("GET", "ldaps");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json items = r.json().value("items", Json::array());
    ASSERT_EQ(items.size(), 1u) << r.body;
    EXPECT_EQ(items[0].value("id", ""), id);
    EXPECT_EQ(items[0].value("name", ""), "corp " + url);
  }

  // The mask with the stored server under another spelling passes the bind
  // test with the stored credential; with StartTLS switched, another port or
  // another bind DN it is refused before anything is sent.
  const std::string host = testsupport::LdapUrl().substr(std::string("ldap://").size());
  Json probe{{"bindDn", testsupport::kLdapAdminDn}, {"bindCredential", kMask}, {"componentId", id},
             {"startTls", "false"}};
  for (const std::string& same : {"LDAP://" + host, "Ldap://" + host + "/", testsupport::LdapUrl() + "/"}) {
    SCOPED_TRACE(same);
    probe["connectionUrl"] = same;
    r = Call("POST", "testLdapAuthentication", probe.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }
  struct Elsewhere {
    std::string field, value;
  };
  for (const auto& [field, value] : std::vector<Elsewhere>{{"startTls", "true"},
                                                           {"connectionUrl", "ldap://127.0.0.1:" + std::to_string(FreePort())},
                                                           {"connectionUrl", testsupport::LdapUrl() + "/dc=other"},
                                                           {"bindDn", "cn=someone,dc=example,dc=org"}}) {
    SCOPED_TRACE(field + "=" + value);
    Json test = probe;
    test["connectionUrl"] = testsupport::LdapUrl();
    test[field] = value;
    r = Call("POST", "testLdapAuthentication", test.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Message(r), maskElsewhere);
    Json update = got;
    update[field] = value;
    r = Call("PUT", "ldaps/" + id, update.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Message(r), maskElsewhere);
  }
  EXPECT_EQ(Setting(Component(id), "startTls"), "false");

  // Another kind of user storage, made in the identity server directly.
  Json kerberos{{"name", "krb"}, {"providerId", "kerberos"}, {"providerType", "org.keycloak.storage.UserStorageProvider"},
                {"parentId", parent}, {"config", {{"kerberosRealm", {"EXAMPLE.ORG"}}}}};
  ASSERT_EQ(Send("POST", Identity("/auth/admin/realms/orvane/components"), kerberos.dump(), MasterToken()).status, 201);
  Json found = Send("GET", Identity("/auth/admin/realms/orvane/components?name=krb"), "", MasterToken()).json();
  ASSERT_TRUE(found.is_array() && found.size() == 1) << found.dump();
  const std::string krb = found[0].value("id", "");
  r = Call("GET", "ldaps/" + krb);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Message(r), "ldap not found");
  EXPECT_EQ(Call("GET", "ldaps").json().value("items", Json::array()).size(), 1u);
}

TEST_F(LdapE2E, TwentyGroupMapperCreatesMakeOne) {
  SignIn();
  if (HasFatalFailure()) return;
  Reply r = Call("POST", "ldap", Federation("race").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json().value("id", "");
  const std::string group =
      Json{{"groupDn", directory().groups_dn()}, {"groupObjectClasses", "groupOfNames"}, {"groupNameLdapAttribute", "cn"}}
          .dump();
  std::atomic<int> made{0}, refused{0}, other{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      Reply a = Call("POST", "ldaps/" + id + "/group", group);
      (a.status == 200 ? made : (Message(a) == "ldap group already exist" ? refused : other))++;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(refused.load(), 19);
  EXPECT_EQ(other.load(), 0);
  Reply mappers = Send("GET", Identity("/auth/admin/realms/orvane/components?parent=" + id), "", MasterToken());
  int groupMappers = 0;
  for (const auto& m : mappers.json()) groupMappers += m.value("name", "") == "orvane-ldap-group";
  EXPECT_EQ(groupMappers, 1) << mappers.body;

  // Bad input: a vendor outside the table, and ids of other components in
  // either place of the path. Nothing is changed.
  Json badVendor = Federation("bad");
  badVendor["vendor"] = "novell";
  r = Call("POST", "ldap", badVendor.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  const std::string gid = Call("GET", "ldaps/" + id + "/group").json().value("id", "");
  ASSERT_FALSE(gid.empty());
  r = Call("PUT", "ldaps/" + id + "/group/" + id, group);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Message(r), "ldap group not found");
  r = Call("DELETE", "ldaps/" + gid);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Message(r), "ldap not found");
  r = Call("GET", "ldaps");
  EXPECT_EQ(r.json().value("items", Json::array()).size(), 1u) << r.body;
  EXPECT_EQ(Call("GET", "ldaps/" + id + "/group").json().value("id", ""), gid);
}

// The administrator removes a federation's group mapper: it is gone from the
// API and the identity server, the federation and its other mappers stay,
// and a new group mapper may be made. Ids that name no group mapper of the
// federation in the path are answered NotFound and remove nothing.
TEST_F(LdapE2E, GroupMapperDeletedLeavesTheFederation) {
  SignIn();
  if (HasFatalFailure()) return;
  Reply r = Call("POST", "ldap", Federation("corp").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json().value("id", "");
  r = Call("POST", "ldap", Federation("other").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string other = r.json().value("id", "");
  const std::string group =
      Json{{"groupDn", directory().groups_dn()}, {"groupObjectClasses", "groupOfNames"}, {"groupNameLdapAttribute", "cn"}}
          .dump();
  r = Call("POST", "ldaps/" + id + "/group", group);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string gid = r.json().value("id", "");
  ASSERT_FALSE(gid.empty());
  const Json federation = Call("GET", "ldaps/" + id).json();
  auto mapperNames = [&](const std::string& parent) {
    Reply m = Send("GET", Identity("/auth/admin/realms/orvane/components?parent=" + parent), "", MasterToken());
    std::multiset<std::string> names;
    for (const auto& c : m.json()) names.insert(c.value("name", ""));
    return names;
  };
  std::multiset<std::string> before = mapperNames(id);
  ASSERT_EQ(before.count("orvane-ldap-group"), 1u);

  // Unknown ids, the group mapper under another federation, and a mapper
  // that is no group mapper: NotFound, nothing removed.
  std::string hardcoded;
  for (const auto& c :
       Send("GET", Identity("/auth/admin/realms/orvane/components?parent=" + id), "", MasterToken()).json()) {
    if (c.value("name", "") == "ldap-name") hardcoded = c.value("id", "");
  }
  ASSERT_FALSE(hardcoded.empty());
  const std::string unknown = "6f1d7a3e-0000-4000-8000-00000000abcd";
  for (const std::string& path : {"ldaps/" + id + "/group/" + unknown, "ldaps/" + unknown + "/group/" + gid,
                                  "ldaps/" + other + "/group/" + gid, "ldaps/" + id + "/group/" + hardcoded}) {
    r = Call("DELETE", path);
    EXPECT_EQ(r.status, 404) << path << ": " << r.body;
    EXPECT_EQ(Message(r), "ldap group not found") << path;
  }
  r = Call("DELETE", "ldaps/" + id + "/group/not-a-uuid");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Message(r), "invalid DeleteLdapGroupRequest.Id: value must be a valid UUID | caused by: invalid uuid format");
  EXPECT_EQ(mapperNames(id), before);

  r = Call("DELETE", "ldaps/" + id + "/group/" + gid);
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("GET", "ldaps/" + id + "/group");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().value("id", "x"), "") << r.body;
  EXPECT_EQ(Send("GET", Identity("/auth/admin/realms/orvane/components/" + gid), "", MasterToken()).status, 404);
  // The federation is as it was, with every other mapper.
  std::multiset<std::string> after = before;
  after.erase(after.find("orvane-ldap-group"));
  EXPECT_EQ(mapperNames(id), after);
  EXPECT_EQ(Call("GET", "ldaps/" + id).json(), federation);
  EXPECT_EQ(Call("GET", "ldaps/" + id + "/sync").status, 200);
  // A second delete finds nothing; a new group mapper may be made.
  r = Call("DELETE", "ldaps/" + id + "/group/" + gid);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Message(r), "ldap group not found");
  r = Call("POST", "ldaps/" + id + "/group", group);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.json().value("id", gid), gid);
}

TEST_F(LdapE2E, DirectoryUsersSignInChangesAndGroupsArrive) {
  SignIn();
  if (HasFatalFailure()) return;
  Reply r = Call("POST", "ldap", Federation("orvane-dir").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json().value("id", "");
  const std::string master = MasterToken();
  auto realmUser = [&](const std::string& name) {
    Reply u = Send("GET", Identity("/auth/admin/realms/orvane/users?exact=true&username=" + name), "", master);
    Json list = u.json();
    return list.is_array() && list.size() == 1 ? list[0] : Json();
  };

  // The create's full sync imported the directory's users, marked with the
  // federation's name.
  Json alice = realmUser("alice");
  ASSERT_TRUE(alice.is_object()) << "alice was not imported";
  EXPECT_EQ(alice.value("email", ""), "alice@orvane.test");
  EXPECT_EQ(alice["attributes"].value("source-name", Json::array()), Json::array({"orvane-dir"})) << alice.dump();
  EXPECT_TRUE(realmUser("carol").is_object());

  // Alice signs in with her directory password through the login API.
  auto signIn = [&](const std::string& user, const std::string& password) {
    auto stub = ::v1alpha1::login::Login::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    ::v1alpha1::login::AuthenticateWithPasswordRequest req;
    req.set_username(user);
    req.set_password(password);
    ::v1alpha1::login::AuthenticateWithPasswordResponse resp;
    grpc::Status st = stub->AuthenticateWithPassword(&c, req, &resp);
    return st.ok() && !resp.id_token().empty();
  };
  EXPECT_TRUE(signIn("alice", testsupport::LdapUserPassword("alice")));
  EXPECT_FALSE(signIn("alice", "not-her-password"));

  // Changes in the directory arrive with the next sync.
  dir_->SetAttribute(dir_->UserDn("bob"), "mail", {"robert@orvane.test"}).value();
  dir_->AddUser("dave", "Dave", "Dunn", "Dave-Dir-Pass-1").value();
  r = Call("GET", "ldaps/" + id + "/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(realmUser("bob").value("email", ""), "robert@orvane.test");
  EXPECT_TRUE(realmUser("dave").is_object());
  EXPECT_TRUE(signIn("dave", "Dave-Dir-Pass-1"));

  // The group mapper's sync brings the groups and their members.
  Json group{{"groupDn", directory().groups_dn()}, {"groupObjectClasses", "groupOfNames"},
             {"groupNameLdapAttribute", "cn"}};
  r = Call("POST", "ldaps/" + id + "/group", group.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string gid = r.json().value("id", "");
  r = Call("GET", "ldaps/" + id + "/group/" + gid + "/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  Reply groups = Send("GET", Identity("/auth/admin/realms/orvane/groups?search=developers"), "", master);
  std::string developers;
  for (const auto& g : groups.json()) {
    if (g.value("name", "") == "developers") developers = g.value("id", "");
  }
  ASSERT_FALSE(developers.empty()) << groups.body;
  Reply members = Send("GET", Identity("/auth/admin/realms/orvane/groups/" + developers + "/members"), "", master);
  std::set<std::string> names;
  for (const auto& m : members.json()) names.insert(m.value("username", ""));
  EXPECT_EQ(names, (std::set<std::string>{"alice", "bob"})) << members.body;

  // A user without the identity-provider rights is refused alike over REST
  // and over direct gRPC; the administrator is served alike.
  CreateUser("pat");
  const std::string pat = UserToken("pat");
  EXPECT_EQ(Send("GET", V2("ldaps"), "", pat).status, 403);
  auto grpcList = [&](const std::string& token) {
    auto stub = ::v1alpha2::ldap::Ldap::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    c.AddMetadata("authorization", "Bearer " + token);
    ::v1alpha2::ldap::ListLdapsRequest req;
    ::v1alpha2::ldap::ListLdapsResponse resp;
    return stub->ListLdaps(&c, req, &resp).error_code();
  };
  EXPECT_EQ(grpcList(pat), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(grpcList(admin_), grpc::StatusCode::OK);

  // Deleting the federation removes its users.
  ASSERT_EQ(Call("DELETE", "ldaps/" + id).status, 200);
  EXPECT_FALSE(realmUser("alice").is_object());
}

}  // namespace
}  // namespace orvane::e2e
