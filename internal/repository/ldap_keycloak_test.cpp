// The LDAP federation store against the identity-server stand-in in process
// and a directory on loopback that answers binds: the component tree it
// writes, the stored credential behind the mask, the compensation steps on
// an injected identity-server failure, and ids of other components.
#include "internal/repository/ldap_keycloak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/repository/ldap_bind_peer_test_support.h"
#include "internal/repository/ldap_convert.h"

namespace orvane::repository {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
const Context ctx = Context::Background();
constexpr char kBindDn[] = "cn=admin,dc=example,dc=org";
constexpr char kSecret[] = "Dir-Secret-1";
constexpr char kMask[] = "**********";

// Hands requests to the stand-in, except the user syncs while `failSyncs`
// is set, which answer 400 as a directory failure would.
class SyncFailingTransport final : public kv::Transport {
 public:
  explicit SyncFailingTransport(standins::identity::IdentityServer& server) : inner_(server) {}
  Result<http::ClientResponse> Do(const Context& c, const http::ClientRequest& req) override {
    std::string path = req.url.substr(0, req.url.find('?'));
    if (failSyncs && path.find("/user-storage/") != std::string::npos && path.ends_with("/sync")) {
      return http::ClientResponse{400, {}, R"({"errorMessage":"injected sync failure"})"};
    }
    if (req.method != "GET") {
      std::lock_guard l(mu_);
      sent_ += req.body + "\n";
    } else if (path.ends_with("/components") && req.url.find("parent=") != std::string::npos) {
      ++mapperListings;
    }
    return inner_.Do(c, req);
  }
  // The bodies of every write and test sent so far.
  std::string Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  std::atomic<bool> failSyncs{false};
  // Listings of a component's children (the mappers of a federation).
  std::atomic<int> mapperListings{0};

 private:
  keycloak::testing::StandinTransport inner_;
  std::mutex mu_;
  std::string sent_;
};

class LdapKeycloakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::identity::Options o;
    o.rsa_bits = 1024;
    server_ = std::make_unique<standins::identity::IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
    transport_ = std::make_shared<SyncFailingTransport>(*server_);
    keycloak::Settings s;
    s.clientOptions = {kv::WithTransport(transport_)};
    auto made = keycloak::NewKeycloakClient(keycloak::testing::ProductRealmConfig(), s);
    ASSERT_TRUE(made) << made.error().text();
    client_ = *made;
    ASSERT_TRUE(client_->Init());
    config::LdapConfig conf;
    conf.enable = "true", conf.editMode = "READ_ONLY", conf.readTimeout = "10000";
    conf.usernameLDAPAttributeLdap = "uid", conf.rdnLDAPAttributeLdap = "uid", conf.uuidLdapAttributeLdap = "entryUUID";
    conf.usernameLDAPAttributeAD = "sAMAccountName", conf.rdnLDAPAttributeAD = "cn", conf.uuidLdapAttributeAD = "objectGUID";
    store_ = std::make_unique<LdapKeycloak>(client_, conf);
  }
  void TearDown() override {
    if (client_) client_->Close();
  }

  domain::Ldap Record() const {
    domain::Ldap l;
    l.Name = "corp", l.Vendor = "other", l.StartTls = "false", l.ConnectionUrl = peer_.url();
    l.UsersDn = "ou=people,dc=example,dc=org", l.BindDn = kBindDn, l.BindCredential = kSecret;
    l.UserObjectClasses = "inetOrgPerson", l.Enabled = "true";
    return l;
  }
  std::string Create() {
    auto id = store_->CreateLdapV2(ctx, Record());
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }

  kv::Component Stored(const std::string& id) { return client_->GetUserStorageComponent(ctx, id).value(); }
  std::vector<kv::Component> Mappers(const std::string& id) { return client_->GetUserStorageMapper(ctx, id).value(); }
  std::string AddMapper(const std::string& parent, const std::string& name, const std::string& attr) {
    kv::Component m(Json{{"name", name},
                         {"providerId", "user-attribute-ldap-mapper"},
                         {"providerType", ldap_names::kMapperType},
                         {"parentId", parent},
                         {"config", {{"ldap.attribute", {attr}}, {"user.model.attribute", {name}}}}});
    return client_->CreateComponent(ctx, m).value();
  }
  // The setting `key` of every mapper named `name`, joined by commas.
  std::string Attr(const std::string& parent, const std::string& name, const std::string& key = "ldap.attribute") {
    std::string out;
    for (const auto& m : Mappers(parent)) {
      if (m.Name() == name) out += (out.empty() ? "" : ",") + SingleValue(m, key);
    }
    return out;
  }

  std::unique_ptr<standins::identity::IdentityServer> server_;
  std::shared_ptr<SyncFailingTransport> transport_;
  std::shared_ptr<keycloak::KeycloakClient> client_;
  testsupport::LdapBindPeer peer_{kBindDn, kSecret};
  std::unique_ptr<LdapKeycloak> store_;
};

TEST_F(LdapKeycloakTest, CreateWritesTheComponentAndTheHardcodedMapper) {
  std::string id = Create();
  auto c = Stored(id);
  EXPECT_TRUE(IsLdapComponent(c));
  EXPECT_EQ(SingleValue(c, "bindCredential"), kSecret);
  EXPECT_EQ(SingleValue(c, "usernameLDAPAttribute"), "uid");
  EXPECT_EQ(SingleValue(c, "editMode"), "READ_ONLY");
  EXPECT_EQ(Attr(id, "ldap-name", "attribute.value"), "corp");
  EXPECT_EQ(Attr(id, "ldap-name", "user.model.attribute"), "source-name");
  EXPECT_GE(peer_.accepted(), 1);

  auto list = store_->ListLdaps(ctx).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, id);
  EXPECT_EQ(list[0].Enabled, "true");
  auto read = store_->GetLdapById(ctx, id).value();
  EXPECT_EQ(read.BindCredential, kSecret);  // the handler masks it
  EXPECT_EQ(read.ConnectionUrl, peer_.url());
}

TEST_F(LdapKeycloakTest, CreateFailuresLeaveNoFederation) {
  struct Case {
    const char* what;
    std::function<void(domain::Ldap&)> change;
    bool syncFails;
  } cases[] = {
      {"wrong password", [](domain::Ldap& l) { l.BindCredential = "wrong"; }, false},
      {"closed port", [](domain::Ldap& l) { l.ConnectionUrl = "ldap://127.0.0.1:1"; }, false},
      // The bind test runs with the request's StartTLS, which this directory
      // (and the stand-in) cannot do.
      {"StartTLS asked for", [](domain::Ldap& l) { l.StartTls = "true"; }, false},
      // The component is made, then deleted again.
      {"first sync fails", [](domain::Ldap&) {}, true},
  };
  for (const auto& c : cases) {
    auto l = Record();
    c.change(l);
    transport_->failSyncs = c.syncFails;
    auto id = store_->CreateLdapV2(ctx, l);
    transport_->failSyncs = false;
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(id.error().text().find(kSecret), std::string::npos) << c.what;
    if (!c.syncFails) {
      EXPECT_NE(id.error().text().find("test"), std::string::npos) << c.what << ": " << id.error().text();
    } else {
      EXPECT_NE(id.error().text().find("400 Bad Request"), std::string::npos) << id.error().text();
    }
    EXPECT_TRUE(store_->ListLdaps(ctx).value().empty()) << c.what;
  }
}

TEST_F(LdapKeycloakTest, UpdateWithTheMaskKeepsTheStoredCredential) {
  std::string id = Create();
  const auto before = Stored(id);
  // Beside the identity server's own attribute mappers: a second "email",
  // and one whose name differs in case only.
  AddMapper(id, "email", "mail");
  AddMapper(id, "Email", "mail");
  const std::string firstNames = Attr(id, "first name");

  auto l = Record();
  l.ID = id;
  l.Name = "corp2";
  l.Vendor = "ad";  // never changes
  l.BindCredential = kMask;
  l.Email = "email";
  l.FirstName = "";  // leaves its mapper alone
  l.UsernameLdapAttribute = "";  // the configured default comes back
  auto r = store_->UpdateLdapV2(ctx, l);
  ASSERT_TRUE(r) << r.error().text();
  auto c = Stored(id);
  EXPECT_EQ(SingleValue(c, "bindCredential"), kSecret);
  EXPECT_EQ(SingleValue(c, "vendor"), "other");
  EXPECT_EQ(SingleValue(c, "usernameLDAPAttribute"), "uid");
  EXPECT_EQ(c.Name(), "corp2");
  EXPECT_EQ(Attr(id, "email"), "email,email");  // every mapper of that name
  EXPECT_EQ(Attr(id, "Email"), "mail");
  EXPECT_EQ(Attr(id, "first name"), firstNames);
  // The create's hard-coded mapper is rewritten, not doubled.
  EXPECT_EQ(Attr(id, "ldap-name", "attribute.value"), "corp2");
  EXPECT_EQ(transport_->Sent().find(kMask), std::string::npos);

  // The update names the component's parent: a server that replaces the
  // component whole keeps it among the realm's user storages.
  EXPECT_EQ(c.ParentID(), before.ParentID());
  EXPECT_NE(transport_->Sent().find("\"parentId\":\"" + before.ParentID().value_or("?") + "\""), std::string::npos);
  EXPECT_EQ(store_->ListLdaps(ctx).value().size(), 1u);

  // The stored credential goes only to the stored server, bind DN and
  // transport.
  for (auto change : std::vector<std::function<void(domain::Ldap&)>>{
           [](domain::Ldap& x) { x.ConnectionUrl = "ldap://127.0.0.1:2"; },
           [](domain::Ldap& x) { x.BindDn = "cn=other,dc=example,dc=org"; },
           [](domain::Ldap& x) { x.StartTls = "true"; }}) {
    auto elsewhere = l;
    change(elsewhere);
    elsewhere.Name = "moved";
    auto refused = store_->UpdateLdapV2(ctx, elsewhere);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(domain::ErrLdapMaskElsewhere()));
    EXPECT_EQ(Stored(id).Name(), "corp2");
  }
}

// The attribute mappers and the hard-coded mapper are written from one
// listing of the federation's mappers.
TEST_F(LdapKeycloakTest, CreateAndUpdateListTheMappersOnce) {
  transport_->mapperListings = 0;
  std::string id = Create();
  EXPECT_EQ(transport_->mapperListings.load(), 1);
  auto l = Record();
  l.ID = id;
  l.Name = "corp-listed";
  l.Email = "email";
  transport_->mapperListings = 0;
  auto r = store_->UpdateLdapV2(ctx, l);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(transport_->mapperListings.load(), 1);
  // Both steps took effect from that one listing: the hard-coded mapper is
  // rewritten (not made twice) and the attribute mapper carries the value.
  EXPECT_EQ(Attr(id, "ldap-name", "attribute.value"), "corp-listed");
  EXPECT_EQ(Attr(id, "email"), "email");
}

TEST_F(LdapKeycloakTest, UpdateWhoseSyncFailsWritesTheComponentAsReadBack) {
  std::string id = Create();
  auto before = Stored(id);
  auto l = Record();
  l.ID = id;
  l.BindCredential = kMask;
  l.UsersDn = "ou=changed,dc=example,dc=org";
  l.Email = "email";
  transport_->failSyncs = true;
  auto r = store_->UpdateLdapV2(ctx, l);
  transport_->failSyncs = false;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("400 Bad Request"), std::string::npos) << r.error().text();
  auto after = Stored(id);
  EXPECT_EQ(after.json(), before.json());
  // The restored credential is the stored one, never the mask; the mask
  // went nowhere, not even to the identity server's tests.
  EXPECT_EQ(SingleValue(after, "bindCredential"), kSecret);
  EXPECT_EQ(transport_->Sent().find(kMask), std::string::npos);
  EXPECT_EQ(Attr(id, "email"), "email");  // the mappers keep their new settings
}

TEST_F(LdapKeycloakTest, TestsUseTheStoredCredentialOnlyWithItsServer) {
  std::string id = Create();
  domain::LdapConnection conn{kMask, kBindDn, peer_.url(), "", "", "", "", id};
  EXPECT_TRUE(store_->TestLdapAuthentication(ctx, conn));
  // The stored server spelled with another case or a trailing slash is the
  // same server.
  const std::string hostPort = peer_.url().substr(std::string("ldap://").size());
  for (const std::string& same : {"LDAP://" + hostPort, peer_.url() + "/", "lDaP://" + hostPort + "/"}) {
    conn.ConnectionUrl = same;
    EXPECT_TRUE(store_->TestLdapAuthentication(ctx, conn)) << same;
  }
  conn.ConnectionUrl = peer_.url();
  conn.StartTls = "false";
  EXPECT_TRUE(store_->TestLdapAuthentication(ctx, conn));
  // Another server, or the stored one over another transport.
  for (auto change : std::vector<std::function<void(domain::LdapConnection&)>>{
           [](domain::LdapConnection& x) { x.ConnectionUrl = "ldap://127.0.0.1:3"; },
           [](domain::LdapConnection& x) { x.ConnectionUrl = "ldaps://" + x.ConnectionUrl.substr(7); },
           [](domain::LdapConnection& x) { x.ConnectionUrl += "/dc=other"; },
           [](domain::LdapConnection& x) { x.StartTls = "true"; }}) {
    auto moved = conn;
    change(moved);
    auto elsewhere = store_->TestLdapAuthentication(ctx, moved);
    ASSERT_FALSE(elsewhere) << moved.ConnectionUrl << " " << moved.StartTls;
    EXPECT_TRUE(elsewhere.error().Is(domain::ErrLdapMaskElsewhere())) << elsewhere.error().text();
  }
  // Without a component the mask is only a wrong password.
  conn = {kMask, kBindDn, peer_.url(), "", "", "", "", ""};
  EXPECT_FALSE(store_->TestLdapAuthentication(ctx, conn));
  conn.BindCredential = kSecret;
  EXPECT_TRUE(store_->TestLdapAuthentication(ctx, conn));
  conn.StartTls = "true";
  EXPECT_FALSE(store_->TestLdapConnection(ctx, conn));
}

TEST_F(LdapKeycloakTest, IdsOfOtherComponentsAreNoFederation) {
  std::string id = Create();
  std::string mapper = AddMapper(id, "email", "mail");
  const std::string emails = Attr(id, "email");
  auto l = Record();
  l.ID = mapper;
  EXPECT_TRUE(store_->GetLdapById(ctx, mapper).error().Is(domain::ErrLdapNotFound()));
  EXPECT_TRUE(store_->UpdateLdapV2(ctx, l).error().Is(domain::ErrLdapNotFound()));
  EXPECT_TRUE(store_->DeleteLdap(ctx, mapper).error().Is(domain::ErrLdapNotFound()));
  EXPECT_TRUE(store_->SyncUsers(ctx, mapper).error().Is(domain::ErrLdapNotFound()));
  EXPECT_TRUE(store_->CreateLdapGroupV2(ctx, mapper, {}).error().Is(domain::ErrLdapNotFound()));
  EXPECT_EQ(Attr(id, "email"), emails);
  // Another kind of user storage beside the federation is not listed.
  kv::Component kerberos(Json{{"name", "corp-kerberos"},
                              {"providerId", "kerberos"},
                              {"providerType", ldap_names::kUserStorageType},
                              {"parentId", Stored(id).ParentID().value_or("")}});
  const std::string kerberosId = client_->CreateComponent(ctx, kerberos).value();
  EXPECT_TRUE(store_->GetLdapById(ctx, kerberosId).error().Is(domain::ErrLdapNotFound()));
  auto list = store_->ListLdaps(ctx).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, id);
  ASSERT_TRUE(store_->DeleteLdap(ctx, id));
  EXPECT_TRUE(store_->ListLdaps(ctx).value().empty());
}

TEST_F(LdapKeycloakTest, OneGroupMapperPerFederation) {
  std::string id = Create(), other = Create();
  domain::LdapGroup g{"", "", "ou=groups,dc=example,dc=org", "groupOfNames", "cn"};
  auto group = store_->CreateLdapGroupV2(ctx, id, g);
  ASSERT_TRUE(group) << group.error().text();
  auto second = store_->CreateLdapGroupV2(ctx, id, g);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(domain::ErrLdapGroupExist()));
  EXPECT_TRUE(store_->CreateLdapGroupV2(ctx, other, g));

  auto found = store_->FindLdapGroup(ctx, id, *group);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ParentId, id);
  EXPECT_EQ(found->GroupsDn, "ou=groups,dc=example,dc=org");
  EXPECT_EQ(store_->GetLdapGroup(ctx, id).value().ID, *group);
  // Only a group mapper under the federation named.
  std::string hardcoded;
  for (const auto& m : Mappers(id)) {
    if (m.Name() == "ldap-name") hardcoded = m.ID().value_or("");
  }
  for (auto [fed, mapper] : std::vector<std::pair<std::string, std::string>>{
           {other, *group}, {id, hardcoded}, {id, id}, {id, "00000000-0000-4000-8000-000000000000"}}) {
    auto miss = store_->FindLdapGroup(ctx, fed, mapper);
    ASSERT_FALSE(miss) << fed << " " << mapper;
    EXPECT_TRUE(miss.error().Is(domain::ErrLdapGroupNotFound()));
  }
  EXPECT_TRUE(store_->SyncLdapGroups(ctx, id, *group));
}

}  // namespace
}  // namespace orvane::repository
