// Identity-provider updates of two API servers at once: each server has its
// own stores (so the stores' own serialization does not reach across), and
// both share one database, whose identity-provider lock the services hold
// while an update reads the stored secret and writes. Of twenty updates at
// once, one with a new secret and the others sending the mask back (or, for
// the OAuth2 provider, an empty secret), none writes back the secret the new
// one replaced, for the OIDC providers and the OAuth2 provider.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/repository/distributed_lock_db.h"
#include "internal/repository/idp_keycloak.h"
#include "internal/repository/oauth2_keycloak.h"
#include "internal/service/distributed_lock.h"
#include "internal/service/idp_service.h"
#include "internal/service/oauth2_service.h"
#include "test/support/migrated_database_test.h"

namespace orvane::service {
namespace {

const Context ctx = Context::Background();
constexpr char kMask[] = "**********";

class IdpServiceDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(idp_.Start());
  }
  void TearDown() override { idp_.Close(); }

  // One API server's service layer over the shared database.
  std::shared_ptr<domain::IDistributedLockService> Locks() {
    return std::make_shared<DistributedLockService>(std::make_shared<repository::DistributedLockDBRepository>(db_));
  }
  void Control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    http::Request r;
    r.method = method;
    r.path = path;
    r.headers.Set("Content-Type", "application/json");
    if (!body.is_null()) r.body = body.dump();
    idp_.server->Handle(r);
  }
  std::string StoredSecret(const std::string& alias) {
    auto rep = idp_.client->GetIdentityProvider(ctx, alias);
    return rep ? rep->Config().value_or(keycloak::kv::StringMap{})["clientSecret"] : "(none)";
  }

  // Runs `update(i, secret)` for twenty callers released together: caller 0
  // sends a new secret, the nineteen others send `keep`, spread over the two
  // servers. Whatever the order, the new secret is the one in force at the
  // end: an update that keeps the secret never writes back an older one.
  void Race(const std::string& alias, const std::string& keep,
            const std::function<Result<void>(int, const std::string&)>& update) {
    constexpr int kCallers = 20;
    // Every write of the provider takes a while to land, so writes are in
    // flight while other updates read the stored secret.
    Control("POST", "/_standin/faults",
            {{"method", "PUT"}, {"path", "/auth/admin/realms/orvane/identity-provider/instances/" + alias},
             {"status", 0}, {"delayMs", 20}, {"times", 1000}});
    const std::string fresh = "secret-" + std::to_string(++round_);
    {
      std::latch go(kCallers);
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          go.arrive_and_wait();
          // The new secret goes out a little after the others, so that
          // some of them have read the old one by then.
          if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          auto r = update(i, i == 0 ? fresh : keep);
          EXPECT_TRUE(r) << r.error().text();
        });
      }
    }
    Control("DELETE", "/_standin/faults");
    EXPECT_EQ(StoredSecret(alias), fresh);
  }

  int round_ = 0;
  keycloak::testing::StandinProductRealm idp_;
};

TEST_P(IdpServiceDBTest, UpdatesOfTwoServersKeepTheSecretInForce) {
  domain::IDP idp{"corp", "Corp", "cid", "first", "client_secret_post", "oidc", true, "a", "u", "t", "l", false};
  ASSERT_TRUE(idp_.client->CreateIdentityProvider(ctx, repository::IDPKeycloak::RecordOf(idp)));
  IDPService servers[] = {IDPService(std::make_shared<repository::IDPKeycloak>(idp_.client), Locks()),
                          IDPService(std::make_shared<repository::IDPKeycloak>(idp_.client), Locks())};
  Race("corp", kMask, [&](int i, const std::string& secret) {
    domain::IDP mine = idp;
    mine.ClientSecret = secret;
    return servers[(i / 2 + i) % 2].UpdateIdentityProvider(ctx, mine);
  });
  EXPECT_EQ(idp_.client->GetIdentityProviderMappers(ctx, "corp")->size(), 1u);

  ASSERT_TRUE(idp_.client->CreateIdentityProvider(
      ctx, repository::Oauth2Keycloak::RecordOf({"wechatwork", "WeCom", "cid", "first", ""})));
  Oauth2Service oauth2[] = {Oauth2Service(std::make_shared<repository::Oauth2Keycloak>(idp_.client), Locks()),
                            Oauth2Service(std::make_shared<repository::Oauth2Keycloak>(idp_.client), Locks())};
  for (const std::string keep : {"", kMask}) {
    SCOPED_TRACE("kept by '" + keep + "'");
    Race("wechatwork", keep, [&](int i, const std::string& secret) {
      return oauth2[(i / 2 + i) % 2].UpdateOauth2Provider(ctx, {"wechatwork", "WeCom", "cid", secret, ""});
    });
  }
  EXPECT_EQ(idp_.client->GetIdentityProviderMappers(ctx, "wechatwork")->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, IdpServiceDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::service
