// LDAP federations of a running system, driven through the API as the
// console drives them: the administrator connects a directory, tests the
// connection and the bind, reads the federation back with its credential
// masked, updates it with the mask (the stored credential stays), and gives
// it a group mapper. Injected identity-server failures of the syncs show
// the compensation: the settings read before the update are written back.
// A second group mapper is refused even when twenty creates meet.
#include <atomic>
#include <thread>

#include "internal/repository/ldap_bind_peer_test_support.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kBindDn[] = "cn=admin,dc=example,dc=org";
constexpr char kSecret[] = "Directory-Bind-7";
constexpr char kMask[] = "**********";

class LdapE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    if (HasFatalFailure()) return;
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
            {"connectionUrl", peer_.url()},
            {"usersDn", "ou=people,dc=example,dc=org"},
            {"bindDn", kBindDn},
            {"bindCredential", kSecret},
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
  // The next POST of `path` at the identity server answers 400.
  void FailNext(const std::string& path) {
    Json fault{{"method", "POST"}, {"path", path}, {"status", 400}, {"body", R"({"errorMessage":"injected"})"}};
    ASSERT_EQ(Send("POST", Identity("/_standin/faults"), fault.dump()).status, 204);
  }

  // Signs the administrator in and waits for the administrator's binding to
  // reach the authorization snapshot.
  void SignIn() {
    StartSystem();
    if (HasFatalFailure()) return;
    admin_ = AdminToken();
    ASSERT_TRUE(Eventually([&] { return Call("GET", "ldaps").status == 200; }, 30s)) << api_.Log();
  }

  testsupport::LdapBindPeer peer_{kBindDn, kSecret};
  std::string admin_;
};

TEST_F(LdapE2E, FederationTestsMaskAndUpdateWithCompensation) {
  SignIn();
  if (HasFatalFailure()) return;

  // The tests: passing with the right password, the translated errors with
  // a wrong one and with a closed port.
  Json conn{{"connectionUrl", peer_.url()}, {"bindDn", kBindDn}, {"bindCredential", kSecret}};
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
  EXPECT_EQ(r.body.find(kSecret), std::string::npos);

  // The answer sent back with a new name: the stored credential stays.
  got["name"] = "corp-2";
  r = Call("PUT", "ldaps/" + id, got.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json stored = Component(id);
  EXPECT_EQ(stored.value("name", ""), "corp-2");
  EXPECT_EQ(Setting(stored, "bindCredential"), kSecret);

  // A failed sync after the write: the component as read comes back.
  FailNext("/auth/admin/realms/orvane/user-storage/" + id + "/sync");
  Json moved = got;
  moved["usersDn"] = "ou=elsewhere,dc=example,dc=org";
  r = Call("PUT", "ldaps/" + id, moved.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Message(r), "The LDAP configuration is invalid");
  EXPECT_EQ(Component(id), stored);

  // The group mapper, and its update whose sync fails.
  Json group{{"groupDn", "ou=groups,dc=example,dc=org"}, {"groupObjectClasses", "groupOfNames"},
             {"groupNameLdapAttribute", "cn"}};
  r = Call("POST", "ldaps/" + id + "/group", group.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string gid = r.json().value("id", "");
  FailNext("/auth/admin/realms/orvane/user-storage/" + id + "/mappers/" + gid + "/sync");
  Json teams = group;
  teams["groupDn"] = "ou=teams,dc=example,dc=org";
  r = Call("PUT", "ldaps/" + id + "/group/" + gid, teams.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Call("GET", "ldaps/" + id + "/group").json().value("groupDn", ""), "ou=groups,dc=example,dc=org");
  EXPECT_EQ(Call("PUT", "ldaps/" + id + "/group/" + gid, teams.dump()).status, 200);
  EXPECT_EQ(Call("GET", "ldaps/" + id + "/group").json().value("groupDn", ""), "ou=teams,dc=example,dc=org");

  // Deleting the federation takes its mappers along.
  EXPECT_EQ(Call("DELETE", "ldaps/" + id).status, 200);
  r = Call("GET", "ldaps");
  EXPECT_EQ(r.json().value("items", Json::array()), Json::array()) << r.body;
}

TEST_F(LdapE2E, TwentyGroupMapperCreatesMakeOne) {
  SignIn();
  if (HasFatalFailure()) return;
  Reply r = Call("POST", "ldap", Federation("race").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json().value("id", "");
  const std::string group =
      R"({"groupDn":"ou=groups,dc=example,dc=org","groupObjectClasses":"groupOfNames","groupNameLdapAttribute":"cn"})";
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
}

}  // namespace
}  // namespace orvane::e2e
