// The platform configuration watcher over a scripted lister (which can hold
// a refresh in flight) and the identity-server stand-in whose product realm
// receives the mail settings; one test drives it through a real informer
// against the Kubernetes API server stand-in.
#include "internal/service/orvane_config_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/product_realm.h"
#include "internal/infra/log/capture_stderr.h"
#include "standins/identity-server/identity_server.h"
#include "standins/kube-apiserver/local_server.h"
#include "test/support/eventually.h"

namespace orvane::service {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace crdv1 = ::orvane::crd::v1alpha1;
const Context configCtx = Context::Background();
// The key text for the fixture's cipher. Tests seal passwords through a repository that holds the
// same cipher, so the watcher can open what they store.
constexpr char kHexKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

using ::orvane::testsupport::Eventually;

// A configuration object as the lister returns it: this is what ends up in the cache, and so where
// the pushed settings come from.
repository::OrvaneConfigPtr Config(const std::string& name, Json spec, const std::string& rv = "1") {
  auto c = std::make_shared<crdv1::OrvaneConfig>();
  c->ObjectMeta = Json{{"name", name}, {"resourceVersion", rv}};
  c->Spec.Raw = std::move(spec);
  return c;
}

// An event carries metadata alone, because the watcher takes no more than the name and version
// from it. What a test pushes is decided by the lister's items.
kube::ObjectPtr Event(const std::string& name, const std::string& rv = "1") {
  return std::make_shared<const kube::Object>(Json{{"metadata", {{"name", name}, {"resourceVersion", rv}}}});
}

// An empty password empties the user as well, which gives the settings of a mail server without a
// login.
Json SmtpSpec(const std::string& host, const std::string& password) {
  return {{"host", host},          {"port", 2525}, {"ssl", false}, {"starttls", false},
          {"from", "noreply@example.org"}, {"user", password.empty() ? "" : "mailer"}, {"password", password}};
}

// What the cache lists; the first `holdFirst` lists wait until Release.
class ScriptedLister {
 public:
  // The function captures this, so the lister must outlive the repository that calls it. The call
  // is counted and announced before it blocks, which lets AwaitCalls return while the refresh is
  // still held inside the list.
  repository::OrvaneConfigRepository::ListFunc Func() {
    return [this]() -> Result<repository::OrvaneConfigList> {
      std::unique_lock lock(mu_);
      ++calls_;
      cv_.notify_all();
      // Waiting gives up mu_, so Set, Release and calls() can run meanwhile. The items are read
      // after the wait, so a held call returns what was set during the hold.
      cv_.wait(lock, [&] { return !held_; });
      return items_;
    };
  }
  void Set(repository::OrvaneConfigList items) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `n` lists have begun.
  bool AwaitCalls(int n) {
    std::unique_lock lock(mu_);
    // False after ten seconds without enough calls, so a task that never lists fails the test
    // instead of hanging it.
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  repository::OrvaneConfigList items_;
  bool held_ = false;
  int calls_ = 0;
};

// The names the watcher's task refreshed, in order.
class Refreshed {
 public:
  // Runs on the watcher's task while the test thread reads the names, hence the lock on both
  // sides.
  std::function<void(const std::string&)> Observer() {
    return [this](const std::string& name) {
      std::lock_guard lock(mu_);
      names_.push_back(name);
    };
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  int count(const std::string& name) const {
    // Works on the copy from names() and takes no lock of its own: std::mutex is not recursive, so
    // holding mu_ across that call would deadlock.
    auto n = names();
    return static_cast<int>(std::count(n.begin(), n.end(), name));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

class OrvaneConfigWatcher : public ::testing::Test {
 protected:
  // The watcher is built but not started, so a test can hold the lister or set its items first, or
  // call the service's methods directly with no task running.
  void SetUp() override {
    ASSERT_TRUE(idp_.Start());
    smtp_ = std::make_shared<repository::SmtpSettingKeycloak>(idp_.client, keycloak::testing::ProductRealmConfig());
    cipher_ = utils::SmtpPasswordCipher::FromKeyText(kHexKey).value();
    repo_ = std::make_shared<repository::OrvaneConfigRepository>(lister_.Func(), nullptr, cipher_);
    watcher_ = std::make_unique<OrvaneConfigService>(smtp_, repo_);
    watcher_->SetRefreshObserverForTest(refreshed_.Observer());
  }
  void TearDown() override {
    // The order matters. A test that stopped early may leave a list held, and resetting the
    // watcher joins the task, which would then wait forever. The identity server closes last
    // because a refresh still finishing may write to it.
    lister_.Release();
    watcher_.reset();
    idp_.Close();
  }

  // The realm's mail settings; an empty object when it has none.
  Json RealmSmtp() {
    // The default covers a realm without the key; the check after it covers a key whose value is
    // not an object, such as null.
    Json smtp = idp_.client->GetRealm(configCtx, "orvane").value().json().value("smtpServer", Json::object());
    return smtp.is_object() ? smtp : Json::object();
  }
  // Queues a marker and waits until it was refreshed: everything queued
  // before it has been refreshed by then.
  bool Idle() {
    // The number makes each marker new: with one fixed name, a second Idle would find the first
    // marker's count of 1 and return at once. A marker is not "smtp", so its refresh reloads the
    // cache without pushing.
    const std::string marker = "marker-" + std::to_string(++markers_);
    watcher_->notify(Event(marker));
    return Eventually([&] { return refreshed_.count(marker) == 1; });
  }
  // The refreshed names without the markers.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& n : refreshed_.names()) {
      if (!n.starts_with("marker-")) out.push_back(n);
    }
    return out;
  }

  keycloak::testing::StandinProductRealm idp_;
  std::shared_ptr<repository::SmtpSettingKeycloak> smtp_;
  std::shared_ptr<const utils::SmtpPasswordCipher> cipher_;
  ScriptedLister lister_;
  Refreshed refreshed_;
  int markers_ = 0;
  std::shared_ptr<repository::OrvaneConfigRepository> repo_;
  // Declared last so that it is destroyed first: its task uses the repository, the lister and the
  // record of names above.
  std::unique_ptr<OrvaneConfigService> watcher_;
};

TEST_F(OrvaneConfigWatcher, AnSmtpChangeQueuedBehindAnotherObjectsChangeIsStillPushed) {
  // The hold keeps the task inside the first refresh, so the names offered below are certain to
  // gather in the pending set.
  lister_.Hold();
  watcher_->Start();
  watcher_->notify(Event("banner-config"));
  ASSERT_TRUE(lister_.AwaitCalls(1));  // the task is inside that refresh

  // While it runs, another object changes and "smtp" changes right after.
  const std::string stored = repo_->EncodeSmtpPassword("realm-mail-pass").value();
  // The held list for "banner-config" will already return these items, yet nothing is pushed then,
  // as the push depends on the name being refreshed.
  lister_.Set({Config("system-message", {{"message", "hi"}}), Config("smtp", SmtpSpec("mail.example.org", stored))});
  watcher_->notify(Event("system-message"));
  watcher_->notify(Event("smtp"));
  for (int i = 0; i < 10; ++i) watcher_->notify(Event("system-message"));  // a burst collapses
  lister_.Release();

  ASSERT_TRUE(Eventually([&] { return RealmSmtp().value("host", "") == "mail.example.org"; })) << RealmSmtp().dump();
  Json smtp = RealmSmtp();
  // The spec holds the password sealed; the realm must receive it opened.
  EXPECT_EQ(smtp["password"], "realm-mail-pass");
  EXPECT_EQ(smtp["auth"], "true");
  // The spec's number 2525 is expected back from the realm as a string, like the "auth" flag.
  EXPECT_EQ(smtp["port"], "2525");
  ASSERT_TRUE(Idle());
  // The ten repeated offers neither add a second refresh nor move "system-message" behind "smtp".
  EXPECT_EQ(Names(), (std::vector<std::string>{"banner-config", "system-message", "smtp"}));
  EXPECT_EQ(repo_->GetSystemMessageConfig(configCtx)->message, "hi");
}

TEST_F(OrvaneConfigWatcher, TwentyFiveObjectsChangingAtOnceAreEachRefreshedOnce) {
  lister_.Hold();
  watcher_->Start();
  watcher_->notify(Event("first"));
  ASSERT_TRUE(lister_.AwaitCalls(1));
  lister_.Set({Config("smtp", SmtpSpec("burst.example.org", ""))});
  constexpr int kObjects = 25;
  {
    // Counts 26 arrivals: 25 object threads and the one for "smtp". None offers a name until the
    // last has arrived.
    std::latch start(kObjects + 1);
    // The threads are joined at the end of this block, so all 126 offers (25 times 5, plus "smtp")
    // are made while the task is still held. An offer after its name had been refreshed would
    // rightly cause a second refresh and break the counts.
    std::vector<std::jthread> informers;
    for (int i = 0; i < kObjects; ++i) {
      informers.emplace_back([&, i] {
        start.arrive_and_wait();
        // The versions run from 0 to 4, but notify does not compare them: the five offers fold
        // together by name alone.
        for (int n = 0; n < 5; ++n) watcher_->notify(Event("config-" + std::to_string(i), std::to_string(n)));
      });
    }
    informers.emplace_back([&] {
      start.arrive_and_wait();
      watcher_->notify(Event("smtp"));
    });
  }
  lister_.Release();
  ASSERT_TRUE(Eventually([&] { return RealmSmtp().value("host", "") == "burst.example.org"; }));
  ASSERT_TRUE(Idle());
  auto names = Names();
  // The held "first", the 25 objects and "smtp" make 27 names.
  ASSERT_EQ(names.size(), 1u + kObjects + 1u) << "each name once";
  // Only the first place is fixed; the order of the others depends on how the threads ran.
  EXPECT_EQ(names.front(), "first");
  EXPECT_EQ(refreshed_.count("smtp"), 1);
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(refreshed_.count("config-" + std::to_string(i)), 1) << i;
  // SmtpSpec gave no user with the empty password, so the realm is expected to hold no login.
  EXPECT_EQ(RealmSmtp()["auth"], "false");
  EXPECT_EQ(RealmSmtp()["password"], "");
}

TEST_F(OrvaneConfigWatcher, TheInformerEventsThatCountAsChanges) {
  watcher_->Start();
  watcher_->OnUpdate(Event("smtp", "7"), Event("smtp", "7"));  // a re-delivery: ignored

  log::testing::CaptureStderr captured;
  // Three ways to have no name: no object, a JSON value that is not an object, and metadata
  // without a name.
  watcher_->OnAdd(nullptr);
  watcher_->OnDelete(std::make_shared<const kube::Object>(Json("not an object")));
  watcher_->OnAdd(std::make_shared<const kube::Object>(Json{{"metadata", Json::object()}}));
  captured.Restore();
  size_t warnings = 0;
  const std::string warning = "can not convert interface to v1alpha1.OrvaneConfig";
  // Each hit moves the search on by the length of the text, so no occurrence is counted twice.
  for (size_t at = 0; (at = captured.Text().find(warning, at)) != std::string::npos; at += warning.size()) ++warnings;
  // At least three and not exactly three, because notify writes the text to both log and klog for
  // each rejected event.
  EXPECT_GE(warnings, 3u) << captured.Text();

  watcher_->OnUpdate(Event("banner", "7"), Event("banner", "8"));
  watcher_->OnAdd(Event("system-message"));
  watcher_->OnDelete(Event("other"));
  ASSERT_TRUE(Idle());
  // "smtp" is missing from the list, which proves that the update with equal versions queued
  // nothing. An unchanged object would otherwise cost a push on each re-delivery.
  EXPECT_EQ(Names(), (std::vector<std::string>{"banner", "system-message", "other"}));
}

TEST_F(OrvaneConfigWatcher, WhatThePushSendsAndWhenTheRealmKeepsItsSettings) {
  // The realm's settings before every case.
  const Json before = {{"host", "before.example.org"}, {"port", "25"}, {"password", "before-pass"}};
  // Base64 of the plain password with no cipher involved, unlike the sealed form on the next line.
  auto legacy = utils::Base64StdEncode("legacy-pass");
  auto sealed = repo_->EncodeSmtpPassword("sealed-pass").value();
  struct Case {
    const char* name;
    repository::OrvaneConfigList items;
    bool ok;
    const char* error;      // part of the error text when it fails
    const char* host;       // the realm's host afterwards
    const char* password;   // the realm's password afterwards
  } cases[] = {
      {"no smtp object: nothing to do", {Config("system-message", {{"message", "m"}})}, true, nullptr,
       "before.example.org", "before-pass"},
      {"a sealed password is opened", {Config("smtp", SmtpSpec("a.example.org", sealed))}, true, nullptr,
       "a.example.org", "sealed-pass"},
      {"the older base64 form is read", {Config("smtp", SmtpSpec("b.example.org", legacy))}, true, nullptr,
       "b.example.org", "legacy-pass"},
      {"an empty password is pushed empty", {Config("smtp", SmtpSpec("c.example.org", ""))}, true, nullptr,
       "c.example.org", ""},
      {"a password that is not base64", {Config("smtp", SmtpSpec("d.example.org", "not*base64"))}, false,
       "illegal base64 data", "before.example.org", "before-pass"},
      {"an unparsable spec", {Config("smtp", {{"host", "e.example.org"}, {"port", "twenty-five"}})}, false,
       "cannot read SmtpSetting.port", "before.example.org", "before-pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto realm = idp_.client->GetRealm(configCtx, "orvane").value();
    // Put back for each case, since a push that succeeds replaces it: without this, the failing
    // cases would find "c.example.org" instead of the old host.
    realm.json()["smtpServer"] = before;
    ASSERT_TRUE(idp_.client->UpdateRealm(configCtx, realm));
    lister_.Set(c.items);
    repo_->Refresh();
    // Called on the test's own thread, with the task not started, so the result itself can be
    // checked and not just its log line.
    auto r = watcher_->syncKeycloakSmtpConfig();
    EXPECT_EQ(bool(r), c.ok);
    if (!r && c.error) {
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
    Json smtp = RealmSmtp();
    EXPECT_EQ(smtp.value("host", ""), c.host);
    // For the failing cases the old password must still be there, which shows that they stop
    // before the realm is written.
    EXPECT_EQ(smtp.value("password", ""), c.password);
  }
}

TEST_F(OrvaneConfigWatcher, AFailedPushIsLoggedWithoutThePasswordAndTheNextChangeTriesAgain) {
  watcher_->Start();
  // Percent signs are outside the base64 alphabet, so decoding the password fails and no request
  // is sent.
  lister_.Set({Config("smtp", SmtpSpec("x.example.org", "%%%"))});
  log::testing::CaptureStderr captured;
  watcher_->notify(Event("smtp"));
  // A failed push changes nothing in the realm that could be polled for, so the marker tells when
  // the attempt is over.
  ASSERT_TRUE(Idle());
  captured.Restore();
  EXPECT_EQ(RealmSmtp().value("host", ""), "");
  EXPECT_NE(captured.Text().find("sync keycloak smtp configuration error"), std::string::npos) << captured.Text();

  const std::string stored = repo_->EncodeSmtpPassword("second-try").value();
  lister_.Set({Config("smtp", SmtpSpec("y.example.org", stored))});
  // The task has survived the failure, and the new spec goes through without a restart.
  watcher_->notify(Event("smtp", "2"));
  ASSERT_TRUE(Eventually([&] { return RealmSmtp().value("host", "") == "y.example.org"; }));
  EXPECT_EQ(RealmSmtp()["password"], "second-try");
}

// Through the informer: objects created, changed and deleted in the
// Kubernetes API reach the cache and, for "smtp", the realm.
TEST_F(OrvaneConfigWatcher, FollowsTheInformerOfTheClusterObjects) {
  auto kube_server = standins::kubeapiserver::LocalServer::Start({}).value();
  kube::RestConfig cfg;
  cfg.host = kube_server->url();
  cfg.qps = -1;
  auto cs = crd::client::Clientset::NewForConfig(cfg).value();
  auto factory = crd::client::informers::NewSharedInformerFactoryWithOptions(cs, {});
  auto repo = repository::NewOrvaneConfigRepository(*factory, cs, cipher_);
  // A second watcher beside the fixture's, which stays unstarted here; both would write through
  // the same smtp_. It is built before the factory starts, so its handlers are registered before
  // the first event.
  auto watcher = NewOrvaneConfigService(*factory, smtp_, repo);
  std::stop_source stop;
  factory->Start(stop.get_token());
  factory->WaitForCacheSync();

  auto configs = cs->OrvaneV1alpha1()->OrvaneConfigs();
  domain::SmtpSetting setting{"informed.example.org", 587, false, true, "noreply@example.org", "mailer",
                              repo->EncodeSmtpPassword("informed-pass").value()};
  crdv1::OrvaneConfig banner;
  banner.ObjectMeta = Json{{"name", "system-message"}};
  banner.Spec.Raw = Json{{"message", "hello"}};
  // Both at the same moment: the write of "smtp" and another object's creation.
  std::jthread other([&] { ASSERT_TRUE(configs.Create(configCtx, banner)); });
  ASSERT_TRUE(repo->SetSmtpConfig(configCtx, setting));
  // The thread uses configs and banner by reference, and joining also makes sure that both writes
  // are done before the checks.
  other.join();

  ASSERT_TRUE(Eventually([&] { return RealmSmtp().value("host", "") == "informed.example.org"; }));
  EXPECT_EQ(RealmSmtp()["password"], "informed-pass");
  EXPECT_TRUE(Eventually([&] { return repo->GetSmtpConfig(configCtx)->host == "informed.example.org"; }));
  EXPECT_TRUE(Eventually([&] {
    auto m = repo->GetSystemMessageConfig(configCtx);
    // The pointer is tested first, because the cache may not hold the message yet when polling
    // begins.
    return m && m->message == "hello";
  }));

  // Deleting "smtp" empties what readers see and leaves the realm as it was.
  ASSERT_TRUE(configs.Delete(configCtx, "smtp"));
  EXPECT_TRUE(Eventually([&] { return repo->GetSmtpConfig(configCtx).value() == domain::SmtpSetting{}; }));
  // The deletion does queue "smtp", but the sync then finds nothing cached and returns without
  // writing.
  EXPECT_EQ(RealmSmtp().value("host", ""), "informed.example.org");
  // The stop is only a request, so an event may still arrive afterwards; the handlers hold the
  // watcher weakly and then do nothing.
  stop.request_stop();
  watcher.reset();
  factory.reset();
}

}  // namespace
}  // namespace orvane::service
