// Updates of one federation from two API servers at once, each with its own
// small connection pool on one shared database and its own store over one
// identity server. Every update's identity-server calls (bind test, writes,
// full sync) run while the federation's lock is held, but no pooled
// connection is: a query on either pool is served while a holder is stuck in
// its sync and every other update waits. The updates take turns across both
// servers, so none is lost: the component at the end is the one the last
// successful update wrote, also when some syncs fail and write back what
// their update read.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/repository/ldap_bind_peer_test_support.h"
#include "internal/repository/ldap_convert.h"
#include "internal/repository/ldap_keycloak.h"
#include "internal/repository/ldap_lease_db.h"
#include "internal/service/ldap_service.h"
#include "test/support/eventually.h"
#include "test/support/migrated_database_test.h"

namespace orvane::service {
namespace {

namespace kv = keycloak::kelvoro;
using namespace std::chrono_literals;
const Context ldapCtx = Context::Background();
constexpr char kLdapDbBindDn[] = "cn=admin,dc=example,dc=org";
constexpr char kLdapDbSecret[] = "Dir-Secret-3";

// The stand-in behind a gate: while `holdFirstSync` is set, the first user
// sync waits in the transport until Open().
class GatedSyncTransport final : public kv::Transport {
 public:
  explicit GatedSyncTransport(standins::identity::IdentityServer& server) : inner_(server) {}
  Result<http::ClientResponse> Do(const Context& c, const http::ClientRequest& req) override {
    std::string path = req.url.substr(0, req.url.find('?'));
    if (path.find("/user-storage/") != std::string::npos && path.ends_with("/sync")) {
      std::unique_lock l(mu_);
      if (holdFirstSync && !held_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
      }
    }
    return inner_.Do(c, req);
  }
  bool WaitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return held_; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> holdFirstSync{false};

 private:
  keycloak::testing::StandinTransport inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

// What the stores of both servers record: how many updates are inside at
// once, and the updates in the order they ran, with their outcome.
struct UpdateLog {
  std::mutex mu;
  int inside = 0, maxInside = 0;
  std::vector<std::pair<domain::Ldap, bool>> done;
};

class RecordingLdapStore : public repository::LdapKeycloak {
 public:
  RecordingLdapStore(std::shared_ptr<keycloak::KeycloakInterface> kc, config::LdapConfig conf, UpdateLog& log)
      : LdapKeycloak(std::move(kc), std::move(conf)), log_(log) {}
  Result<void> UpdateLdapV2(const Context& ctx, domain::Ldap ldap) override {
    {
      std::lock_guard l(log_.mu);
      log_.maxInside = std::max(log_.maxInside, ++log_.inside);
    }
    auto r = LdapKeycloak::UpdateLdapV2(ctx, ldap);
    std::lock_guard l(log_.mu);
    --log_.inside;
    log_.done.emplace_back(ldap, r.has_value());
    return r;
  }

 private:
  UpdateLog& log_;
};

class LdapServiceDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    standins::identity::Options o;
    o.rsa_bits = 1024;
    server_ = std::make_unique<standins::identity::IdentityServer>(o);
    ASSERT_TRUE(server_->Start());
    transport_ = std::make_shared<GatedSyncTransport>(*server_);
    keycloak::Settings s;
    s.clientOptions = {kv::WithTransport(transport_)};
    auto made = keycloak::NewKeycloakClient(keycloak::testing::ProductRealmConfig(), s);
    ASSERT_TRUE(made) << made.error().text();
    client_ = *made;
    ASSERT_TRUE(client_->Init());
    conf_.enable = "true", conf_.editMode = "READ_ONLY";
    conf_.usernameLDAPAttributeLdap = "uid", conf_.rdnLDAPAttributeLdap = "uid", conf_.uuidLdapAttributeLdap = "entryUUID";
  }
  void TearDown() override {
    if (transport_) transport_->Open();
    if (client_) client_->Close();
  }

  // One API server: its own pool of two connections, lock and store.
  struct ApiServer {
    db::DBPtr db;
    std::shared_ptr<LdapService> ldap;
  };
  ApiServer NewApiServer() {
    auto conf = tdb_->Config();
    conf.maxOpenConns = 2;
    auto pool = db::New(conf, false);
    EXPECT_TRUE(pool) << pool.error().text();
    auto store = std::make_shared<RecordingLdapStore>(client_, conf_, log_);
    return {*pool, NewLdapService(store, LdapLockOver(std::make_shared<repository::LdapLeaseDB>(*pool)))};
  }

  domain::Ldap Record(const std::string& name) const {
    domain::Ldap l;
    l.Name = name, l.Vendor = "other", l.StartTls = "false", l.ConnectionUrl = peer_.url();
    l.UsersDn = "ou=" + name + ",dc=example,dc=org", l.BindDn = kLdapDbBindDn, l.BindCredential = kLdapDbSecret;
    l.UserObjectClasses = "inetOrgPerson", l.Enabled = "true", l.Email = "mail-" + name;
    return l;
  }

  std::unique_ptr<standins::identity::IdentityServer> server_;
  std::shared_ptr<GatedSyncTransport> transport_;
  std::shared_ptr<keycloak::KeycloakClient> client_;
  config::LdapConfig conf_;
  testsupport::LdapBindPeer peer_{kLdapDbBindDn, kLdapDbSecret};
  UpdateLog log_;
};

TEST_P(LdapServiceDBTest, ConcurrentUpdatesOfOneFederationTakeTurnsWithoutHoldingThePool) {
  ApiServer servers[] = {NewApiServer(), NewApiServer()};
  if (HasFatalFailure()) return;
  auto id = repository::LdapKeycloak(client_, conf_).CreateLdapV2(ldapCtx, Record("initial"));
  ASSERT_TRUE(id) << id.error().text();

  constexpr int kUpdates = 24, kFailingSyncs = 4;
  auto fault = keycloak::testing::StandinControl(
      *server_, "POST", "/_standin/faults",
      {{"method", "POST"}, {"path", "/auth/admin/realms/orvane/user-storage/" + *id + "/sync"}, {"status", 400},
       {"body", R"({"errorMessage":"injected sync failure"})"}, {"times", kFailingSyncs}});
  ASSERT_EQ(fault.status, 204);
  transport_->holdFirstSync = true;

  std::atomic<int> entered{0}, failed{0};
  std::latch go(kUpdates);
  std::vector<std::jthread> callers;
  // Declared after the callers: a failed assertion below opens the gate
  // before the callers are joined.
  struct OpenGate {
    GatedSyncTransport& t;
    ~OpenGate() { t.Open(); }
  } openGate{*transport_};
  for (int i = 0; i < kUpdates; ++i) {
    callers.emplace_back([&, i] {
      auto l = Record("update-" + std::to_string(i));
      l.ID = *id;
      go.arrive_and_wait();
      ++entered;
      auto r = servers[i % 2].ldap->UpdateLdapV2(ldapCtx, l);
      if (!r) {
        ++failed;
        EXPECT_NE(r.error().text().find("injected sync failure"), std::string::npos) << r.error().text();
      }
    });
  }

  // One update is inside its sync and every other one has called in: both
  // pools still serve a query at once.
  ASSERT_TRUE(transport_->WaitHeld());
  ASSERT_TRUE(testsupport::Eventually([&] { return entered.load() == kUpdates; }));
  for (auto& server : servers) {
    auto s = server.db->Session(ldapCtx.WithTimeout(10s));
    ASSERT_TRUE(s) << s.error().text();
    int one = 0;
    auto q = s->Run([&](soci::session& sql) { sql << "SELECT 1", soci::into(one); });
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(one, 1);
  }
  transport_->Open();
  callers.clear();

  EXPECT_EQ(failed.load(), kFailingSyncs);
  std::lock_guard l(log_.mu);
  EXPECT_EQ(log_.maxInside, 1);
  ASSERT_EQ(log_.done.size(), static_cast<size_t>(kUpdates));
  // Taking turns, a failed update writes back exactly what the update before
  // it left: the component is the last successful update's, and the mappers
  // carry the last update's values whatever its sync did.
  domain::Ldap expected = Record("initial");
  for (const auto& [update, ok] : log_.done) {
    if (ok) expected = update;
  }
  auto stored = client_->GetUserStorageComponent(ldapCtx, *id);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->Name(), expected.Name);
  EXPECT_EQ(repository::SingleValue(*stored, "usersDn"), expected.UsersDn);
  std::string email;
  const auto mappers = client_->GetUserStorageMapper(ldapCtx, *id).value();
  for (const auto& m : mappers) {
    if (m.Name() == "email") email = repository::SingleValue(m, "ldap.attribute");
  }
  EXPECT_EQ(email, log_.done.back().first.Email);
  // No lease is left behind.
  EXPECT_EQ(tdb_->QueryText("SELECT COUNT(*) FROM distributed_lock").value(), "0");
}

INSTANTIATE_TEST_SUITE_P(Engines, LdapServiceDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::service
