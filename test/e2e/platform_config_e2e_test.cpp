// The platform settings of a running system: the feature gates answer any
// caller as configured, and the platform configuration objects created and
// changed in the cluster reach the identity server's product realm (the
// "smtp" object) even while other objects change at the same moment; a
// malformed "smtp" object leaves the realm's mail settings as they were.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "internal/infra/utils/smtp_password_cipher.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kPropagation = 20s;
constexpr char kPlatformConfigs[] = "/apis/orvane.io/v1alpha1/orvaneconfigs";
// A key for this test only (64 hex digits).
constexpr char kPlatformSmtpKey[] = "4f1c2a9e7b3d5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8";

Json SmtpSpec(const std::string& host, const std::string& storedPassword) {
  return {{"host", host},          {"port", 2525}, {"ssl", false}, {"starttls", true},
          {"from", "noreply@example.org"}, {"user", "mailer"}, {"password", storedPassword}};
}

class PlatformConfigE2E : public SystemFixture {
 protected:
  Json Config(const std::string& name, const Json& spec) {
    return {{"apiVersion", "orvane.io/v1alpha1"}, {"kind", "OrvaneConfig"}, {"metadata", {{"name", name}}},
            {"spec", spec}};
  }
  // Replaces the spec of an existing object (read, change, write back).
  void UpdateSpec(const std::string& name, const Json& spec) {
    Reply got = Send("GET", Kube(std::string(kPlatformConfigs) + "/" + name));
    ASSERT_EQ(got.status, 200) << got.body;
    Json obj = got.json();
    obj["spec"] = spec;
    Reply put = Send("PUT", Kube(std::string(kPlatformConfigs) + "/" + name), obj.dump());
    ASSERT_EQ(put.status, 200) << put.body;
  }
  // The product realm's mail settings as the identity server keeps them.
  Json RealmSmtp() {
    Reply realm = Send("GET", Identity("/auth/admin/realms/orvane"), "", MasterToken());
    EXPECT_EQ(realm.status, 200) << realm.body;
    Json smtp = realm.json().value("smtpServer", Json::object());
    return smtp.is_object() ? smtp : Json::object();
  }
  bool RealmHostBecomes(const std::string& host) {
    return Eventually([&] { return RealmSmtp().value("host", "") == host; }, kPropagation);
  }
  // Runs every change on its own thread, all released at once.
  static void AtOnce(const std::vector<std::function<void()>>& changes) {
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (const auto& change : changes) {
      threads.emplace_back([&go, change] {
        while (!go.load()) std::this_thread::yield();
        change();
      });
    }
    go = true;
  }
};

TEST_F(PlatformConfigE2E, AnyCallerListsTheConfiguredFeatureGates) {
  extra_yaml_ = "featureGates:\n  - IsCSP\n  - usercertify\nuserCertify:\n  enabled: true\n";
  StartSystem(false);
  if (HasFatalFailure()) return;
  Reply gates = Send("GET", Api("feature-gate"));  // no token
  ASSERT_EQ(gates.status, 200) << gates.body;
  EXPECT_EQ(gates.json(), Json::parse(R"({"items":[
    {"id":"IsCSP","description":"CSP Feature Gate","enabled":true},
    {"id":"UserCertify","description":"User Certify Feature Gate","enabled":true}]})"));
}

TEST_F(PlatformConfigE2E, SmtpChangesReachTheRealmWhileOtherObjectsChangeAndAMalformedOneIsRefused) {
  api_env_["ORVANE_SMTP_PASSWORD_KEY"] = kPlatformSmtpKey;
  StartSystem(false);
  if (HasFatalFailure()) return;
  auto cipher = utils::SmtpPasswordCipher::FromKeyText(kPlatformSmtpKey).value();
  const std::string sealed = utils::EncodeSmtpPassword(cipher.get(), "first-mail-pass").value();

  // "smtp" and five other objects are created at the same moment.
  std::vector<std::function<void()>> creations = {
      [&] { KubeCreate(kPlatformConfigs, Config("smtp", SmtpSpec("mail-1.example.org", sealed))); },
      [&] { KubeCreate(kPlatformConfigs, Config("system-message", {{"message", "maintenance at noon"}})); }};
  for (int i = 0; i < 4; ++i) {
    creations.push_back([&, i] { KubeCreate(kPlatformConfigs, Config("extra-" + std::to_string(i), {{"n", i}})); });
  }
  AtOnce(creations);
  ASSERT_TRUE(RealmHostBecomes("mail-1.example.org")) << RealmSmtp().dump() << api_.Log();
  Json smtp = RealmSmtp();
  EXPECT_EQ(smtp["password"], "first-mail-pass");
  EXPECT_EQ(smtp["user"], "mailer");
  EXPECT_EQ(smtp["port"], "2525");
  EXPECT_EQ(smtp["starttls"], "true");
  EXPECT_EQ(smtp["auth"], "true");

  // A change of "smtp" (in the older stored form) while the others change too.
  AtOnce({[&] { UpdateSpec("system-message", {{"message", "maintenance at one"}}); },
          [&] { UpdateSpec("smtp", SmtpSpec("mail-2.example.org", utils::Base64StdEncode("second-mail-pass"))); },
          [&] { UpdateSpec("extra-0", {{"n", 10}}); }, [&] { UpdateSpec("extra-1", {{"n", 11}}); }});
  ASSERT_TRUE(RealmHostBecomes("mail-2.example.org")) << RealmSmtp().dump() << api_.Log();
  EXPECT_EQ(RealmSmtp()["password"], "second-mail-pass");

  // A malformed spec: a warning, and the realm keeps its settings.
  UpdateSpec("smtp", {{"host", "mail-3.example.org"}, {"port", "twenty-five"}});
  ASSERT_TRUE(Eventually([&] { return api_.Log().find("sync keycloak smtp configuration error") != std::string::npos; },
                         kPropagation))
      << api_.Log();
  smtp = RealmSmtp();
  EXPECT_EQ(smtp["host"], "mail-2.example.org");
  EXPECT_EQ(smtp["password"], "second-mail-pass");

  const std::string log = api_.Log();
  for (const char* secret : {"first-mail-pass", "second-mail-pass", kPlatformSmtpKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log names a secret";
  }
}

}  // namespace
}  // namespace orvane::e2e
