// The platform configuration cache: the snapshot and its reads over a
// scripted lister, and the writes of "smtp" against the Kubernetes API
// server stand-in behind a small front that records the requests and can
// answer them with a conflict or a refusal.
#include "internal/repository/orvane_config_kubeclient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include "internal/infra/log/capture_stderr.h"
#include "pkg/http/server.h"
#include "pkg/kube/status_error.h"
#include "standins/kube-apiserver/api_server.h"
#include "standins/kube-apiserver/default_kinds.h"

namespace orvane::repository {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace crdv1 = ::orvane::crd::v1alpha1;
namespace k = ::orvane::standins::kubeapiserver;
const Context configCtx = Context::Background().WithTimeout(30s);

// Builds a cached object. `spec` may be any JSON, not just an object, which lets the cases below
// cache a list, a text or null as a spec.
OrvaneConfigPtr Config(const std::string& name, json spec, const std::string& rv = "1") {
  auto c = std::make_shared<crdv1::OrvaneConfig>();
  c->ObjectMeta = json{{"name", name}, {"resourceVersion", rv}};
  c->Spec.Raw = std::move(spec);
  return c;
}

// A scripted lister. The function it hands out captures `this`, so the Lister must outlive the
// repository, and a change to `items` or `fail` takes effect at the next Refresh.
struct Lister {
  OrvaneConfigList items;
  std::optional<Error> fail;
  OrvaneConfigRepository::ListFunc Func() {
    return [this]() -> Result<OrvaneConfigList> {
      // A set `fail` wins over `items`; resetting it brings the items back.
      if (fail) return Fail(*fail);
      return items;
    };
  }
};

// The JSON form of the settings that KSmtp returns as a struct; the two must be changed together.
// The password text is also what the log check below searches for.
const json kSmtpSpec = {{"host", "smtp.example.org"}, {"port", 587},  {"ssl", false},
                        {"starttls", true},           {"from", "noreply@example.org"},
                        {"user", "mailer"},           {"password", "c3RvcmVk"}};

// Positional: host, port, ssl, starttls, from, user, password.
domain::SmtpSetting KSmtp() {
  return {"smtp.example.org", 587, false, true, "noreply@example.org", "mailer", "c3RvcmVk"};
}

TEST(OrvaneConfigCache, BeforeTheFirstRefreshNothingIsCached) {
  Lister lister;
  // The objects are ready in the lister, so empty answers here prove that the constructor does not
  // list by itself.
  lister.items = {Config("smtp", kSmtpSpec), Config("system-message", {{"message", "hi"}})};
  OrvaneConfigRepository repo(lister.Func(), nullptr, nullptr);
  EXPECT_EQ(repo.GetSmtpConfig(configCtx).value(), domain::SmtpSetting{});
  EXPECT_FALSE(repo.GetSystemMessageConfig(configCtx));
  EXPECT_EQ(repo.QueryOrvaneConfigByResourceName("smtp"), nullptr);
}

// Each case caches its items and makes both reads, so a broken object of one kind also shows what
// the other read gives. The port 4294967296 is 2 to the power of 32: its low 32 bits are all zero,
// so cutting it down would give a plausible 0, and the case demands a warning and default settings
// instead.
TEST(OrvaneConfigCache, ReadsOfMissingAndUnparsableObjects) {
  struct Case {
    const char* name;
    OrvaneConfigList items;
    domain::SmtpSetting smtp;
    std::optional<domain::SystemMessage> message;
    const char* warning;  // logged by the reads; null: none
  } cases[] = {
      {"both present", {Config("smtp", kSmtpSpec), Config("system-message", {{"message", "maintenance"}, {"start", "a"}, {"end", "b"}})},
       KSmtp(), domain::SystemMessage{"maintenance", "a", "b"}, nullptr},
      {"neither present, other names cached", {Config("smtp-old", kSmtpSpec), Config("banner", {{"message", "x"}})},
       {}, std::nullopt, nullptr},
      {"missing members are zero, unknown ones ignored",
       {Config("smtp", {{"host", "h"}, {"extra", 1}}), Config("system-message", json::object())},
       {"h", 0, false, false, "", "", ""}, domain::SystemMessage{}, nullptr},
      {"members matched without regard to case",
       {Config("smtp", {{"Host", "h"}, {"PORT", 25}, {"StartTLS", true}}), Config("system-message", {{"Message", "m"}})},
       {"h", 25, false, true, "", "", ""}, domain::SystemMessage{"m", "", ""}, nullptr},
      {"null members keep their zero value", {Config("smtp", {{"host", nullptr}, {"port", 25}})},
       {"", 25, false, false, "", "", ""}, std::nullopt, nullptr},
      {"a port that is text", {Config("smtp", {{"host", "h"}, {"port", "25"}})}, {}, std::nullopt,
       "cannot read SmtpSetting.port"},
      {"a port with a fraction", {Config("smtp", {{"port", 25.5}})}, {}, std::nullopt, "cannot read SmtpSetting.port"},
      {"a port beyond 32 bits", {Config("smtp", {{"port", 4294967296LL}})}, {}, std::nullopt,
       "cannot read SmtpSetting.port"},
      {"a flag that is text", {Config("smtp", {{"ssl", "true"}})}, {}, std::nullopt, "cannot read SmtpSetting.ssl"},
      {"a spec that is a list", {Config("smtp", json::array({1, 2})), Config("system-message", "text")}, {},
       std::nullopt, "not an object"},
      {"no spec at all", {Config("smtp", nullptr), Config("system-message", nullptr)}, {}, std::nullopt,
       "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lister lister;
    lister.items = c.items;
    OrvaneConfigRepository repo(lister.Func(), nullptr, nullptr);
    repo.Refresh();
    // Capturing starts after Refresh, so the text holds only what the two reads logged.
    log::testing::CaptureStderr captured;
    auto smtp = repo.GetSmtpConfig(configCtx);
    auto message = repo.GetSystemMessageConfig(configCtx);
    captured.Restore();
    // Even an unreadable spec must give a successful Result; the failure shows only in the default
    // settings and the log.
    ASSERT_TRUE(smtp);
    EXPECT_EQ(*smtp, c.smtp);
    EXPECT_EQ(message, c.message);
    if (c.warning) {
      EXPECT_NE(captured.Text().find(c.warning), std::string::npos) << captured.Text();
    }
    // Checked in every case, both when the settings parse and when they are rejected.
    EXPECT_EQ(captured.Text().find("c3RvcmVk"), std::string::npos) << "a stored password was logged";
  }
}

TEST(OrvaneConfigCache, TheFirstObjectOfANameWinsAndAFailedListKeepsTheSnapshot) {
  Lister lister;
  // Two objects of the same name: the search stops at the first, so the order of the list decides.
  lister.items = {Config("smtp", {{"host", "first"}}), Config("smtp", {{"host", "second"}})};
  OrvaneConfigRepository repo(lister.Func(), nullptr, nullptr);
  repo.Refresh();
  EXPECT_EQ(repo.GetSmtpConfig(configCtx)->host, "first");

  // From here the lister fails although its items are still set, so the host read afterwards can
  // come only from the old snapshot.
  lister.fail = Error("lister broken");
  {
    log::testing::CaptureStderr captured;
    repo.Refresh();
    captured.Restore();
    EXPECT_NE(captured.Text().find("lister broken"), std::string::npos) << captured.Text();
  }
  EXPECT_EQ(repo.GetSmtpConfig(configCtx)->host, "first");

  // A deleted object is gone after the next refresh.
  lister.fail.reset();
  // The new list no longer has "smtp". The snapshot is replaced rather than merged, so the
  // settings fall back to their defaults.
  lister.items = {Config("system-message", {{"message", "m"}})};
  repo.Refresh();
  EXPECT_EQ(repo.GetSmtpConfig(configCtx).value(), domain::SmtpSetting{});
  EXPECT_EQ(repo.GetSystemMessageConfig(configCtx)->message, "m");
}

// ---- writes against the stand-in ----

struct ConfigSeen {
  std::string method, path, body;
  int status = 0;
};

class ConfigFront {
 public:
  ConfigFront() {
    k::ApiServerOptions options;
    auto kinds = k::KindRegistry::Parse(k::DefaultKindsText());
    EXPECT_TRUE(kinds) << kinds.error().text();
    options.kinds = std::move(*kinds);
    api_ = std::move(k::ApiServer::Create(std::move(options)).value());
    server_ = std::make_unique<http::Server>([this](const http::Request& r, http::ResponseWriter& w) { Handle(r, w); });
    EXPECT_TRUE(server_->Listen("127.0.0.1", 0));
    api_->set_server_address("127.0.0.1:" + std::to_string(server_->port()));
    server_->Start();
  }
  // The handler uses api_, mu_ and seen_, and the last two are destroyed before server_, so the
  // server has to be stopped here rather than left to member destruction.
  ~ConfigFront() {
    server_->Shutdown(500ms);
    api_->Stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // The next `n` requests of `method` get `code` with `reason`.
  void FailNext(std::string method, int n, int code, std::string reason) {
    // There is a single plan: a new call replaces the old one along with any refusals left in it.
    // A count of 0 disarms it.
    std::lock_guard lock(mu_);
    failMethod_ = std::move(method);
    failLeft_ = n;
    failCode_ = code;
    failReason_ = std::move(reason);
  }
  // Returns copies in order of arrival, refused requests included, so the sizes count attempts and
  // not successes.
  std::vector<ConfigSeen> Of(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<ConfigSeen> out;
    for (const auto& s : seen_) {
      if (s.method == method) out.push_back(s);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void Handle(const http::Request& req, http::ResponseWriter& w) {
    int code = 0;
    std::string reason;
    {
      // The lock covers only the decision and the record. The answer is sent outside it, so a slow
      // request does not block the others or the test.
      std::lock_guard lock(mu_);
      if (req.method == failMethod_ && failLeft_ > 0) {
        --failLeft_;
        code = failCode_, reason = failReason_;
      }
      seen_.push_back({req.method, req.path, req.body, code});
    }
    if (code != 0) {
      // The shape in which a Kubernetes API server reports errors, with the reason and code that
      // tell a conflict from another refusal.
      json s{{"kind", "Status"}, {"apiVersion", "v1"},   {"metadata", json::object()},
             {"status", "Failure"}, {"reason", reason}, {"message", "refused by the test"}, {"code", code}};
      w.Reply(code, "application/json", s.dump());
      return;
    }
    api_->Handle(req, w);
  }

  std::unique_ptr<k::ApiServer> api_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::vector<ConfigSeen> seen_;
  std::string failMethod_;
  int failLeft_ = 0;
  int failCode_ = 0;
  std::string failReason_;
};

class SmtpWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::RestConfig cfg;
    cfg.host = front_.url();
    // By the client-go convention a negative rate turns client-side throttling off, so the pauses
    // come from the retry pacing alone.
    cfg.qps = -1;
    cs_ = crd::client::Clientset::NewForConfig(cfg).value();
    // The retry pacing of production: 5 attempts, 10 ms apart (+ up to 10 %).
    repo_ = std::make_unique<OrvaneConfigRepository>(nullptr, cs_, nullptr);
  }
  // Direct access for preparing and checking objects. It goes through the same front, so its
  // requests are recorded too and have to be cleared or counted around.
  crd::client::v1alpha1::OrvaneConfigInterface Configs() const { return cs_->OrvaneV1alpha1()->OrvaneConfigs(); }

  // Declared first, so it is running before the client is built and is destroyed only after the
  // client and the repository.
  ConfigFront front_;
  std::shared_ptr<crd::client::Clientset> cs_;
  std::unique_ptr<OrvaneConfigRepository> repo_;
};

TEST_F(SmtpWrite, CreatesTheObjectWithoutStatusWhenThereIsNone) {
  ASSERT_TRUE(repo_->SetSmtpConfig(configCtx, KSmtp()));
  auto posts = front_.Of("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/apis/orvane.io/v1alpha1/orvaneconfigs");
  json sent = json::parse(posts[0].body);
  EXPECT_EQ(sent["metadata"]["name"], "smtp");
  EXPECT_EQ(sent["spec"], kSmtpSpec);
  // The body may leave the status out or send it without conditions; both mean that no condition
  // was set on creation.
  EXPECT_TRUE(!sent.contains("status") || sent["status"].value("conditions", json()).is_null()) << sent.dump();

  auto stored = Configs().Get(configCtx, "smtp").value();
  EXPECT_EQ(stored.Spec.Raw, kSmtpSpec);
  EXPECT_FALSE(stored.Status.Conditions && !stored.Status.Conditions->empty());
}

// The stand-in keeps the stored status on an update of the main resource,
// as a cluster does for a kind with the status subresource: the condition
// is stored only when it goes through /status.
TEST_F(SmtpWrite, UpdatesTheSpecAndStoresTheTriggerChangeConditionThroughStatus) {
  crdv1::OrvaneConfig existing;
  existing.ObjectMeta = json{{"name", "smtp"}};
  // "keep" is not a member of the SMTP settings. It shows that the old spec is replaced and not
  // merged.
  existing.Spec.Raw = json{{"host", "old.example.org"}, {"port", 25}, {"keep", "not kept"}};
  ASSERT_TRUE(Configs().Create(configCtx, existing));
  front_.Clear();

  auto setting = KSmtp();
  ASSERT_TRUE(repo_->SetSmtpConfig(configCtx, setting));
  auto puts = front_.Of("PUT");
  // One write makes two requests, and their order counts: the status update works on the object
  // that the spec update answered.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].path, "/apis/orvane.io/v1alpha1/orvaneconfigs/smtp");  // the spec
  EXPECT_EQ(json::parse(puts[0].body)["spec"], kSmtpSpec);                 // replaced whole
  EXPECT_EQ(puts[1].path, "/apis/orvane.io/v1alpha1/orvaneconfigs/smtp/status");

  // Read back from the server, since the request alone would not prove that the condition was
  // stored.
  auto stored = Configs().Get(configCtx, "smtp").value();
  EXPECT_EQ(stored.Spec.Raw, kSmtpSpec);
  ASSERT_TRUE(stored.Status.Conditions);
  ASSERT_EQ(stored.Status.Conditions->size(), 1u);
  const auto& cond = stored.Status.Conditions->front();
  EXPECT_EQ(cond.type, "TriggerChange");
  EXPECT_EQ(cond.status, "True");
  EXPECT_EQ(cond.reason, "OrvaneConfigModified");
  const std::string firstTransition = cond.lastTransitionTime;
  EXPECT_FALSE(firstTransition.empty());

  // A second write replaces the condition of that type instead of adding
  // one, and keeps its transition time (its status did not change).
  setting.host = "smtp2.example.org";
  ASSERT_TRUE(repo_->SetSmtpConfig(configCtx, setting));
  stored = Configs().Get(configCtx, "smtp").value();
  EXPECT_EQ(stored.Spec.Raw["host"], "smtp2.example.org");
  ASSERT_TRUE(stored.Status.Conditions);
  ASSERT_EQ(stored.Status.Conditions->size(), 1u);
  EXPECT_EQ(stored.Status.Conditions->front().lastTransitionTime, firstTransition);
}

// The cases share one object and run in order, so the host stored by the first is what the three
// failing ones must leave in place. Each attempt makes one GET. Four conflicts cost four refused
// PUTs, and the fifth attempt adds the spec and the status: 5 GETs and 6 PUTs. With five conflicts
// the attempts run out at 5 and 5. A single conflict gives 2 GETs and 1 + 2 = 3 PUTs.
TEST_F(SmtpWrite, ConflictsAreRetriedUpToFiveAttemptsAndOtherErrorsReturnAtOnce) {
  crdv1::OrvaneConfig existing;
  existing.ObjectMeta = json{{"name", "smtp"}};
  existing.Spec.Raw = json{{"host", "old.example.org"}};
  ASSERT_TRUE(Configs().Create(configCtx, existing));

  struct Case {
    const char* name;
    const char* method;
    int failures, code;
    const char* reason;
    bool ok;
    size_t gets, puts;  // requests made
    const char* host;   // stored afterwards
  } cases[] = {
      // A write that lands is two requests: the spec, then the status.
      {"four conflicts, then it lands", "PUT", 4, 409, "Conflict", true, 5, 6, "a.example.org"},
      {"five conflicts: the conflict is returned", "PUT", 5, 409, "Conflict", false, 5, 5, "a.example.org"},
      {"an update refused otherwise", "PUT", 1, 422, "Invalid", false, 1, 1, "a.example.org"},
      {"a read refused", "GET", 1, 403, "Forbidden", false, 1, 0, "a.example.org"},
      {"one conflict, then it lands", "PUT", 1, 409, "Conflict", true, 2, 3, "d.example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the preparing requests and the closing read of the previous case, which would spoil
    // the counts.
    front_.Clear();
    front_.FailNext(c.method, c.failures, c.code, c.reason);
    auto setting = KSmtp();
    // A failing case sends a host that must never be stored, so a write that slipped through would
    // show in the last check.
    setting.host = c.ok ? c.host : "never.example.org";
    auto r = repo_->SetSmtpConfig(configCtx, setting);
    EXPECT_EQ(bool(r), c.ok);
    if (!c.ok) {
      // After the last attempt the caller still gets the conflict itself and can recognise it; the
      // 422 and 403 must not look like one.
      EXPECT_EQ(kube::IsConflict(r.error()), c.code == 409) << r.error().text();
    }
    // Counted before the closing read, which is itself a GET through the front.
    EXPECT_EQ(front_.Of("GET").size(), c.gets);
    EXPECT_EQ(front_.Of("PUT").size(), c.puts);
    front_.FailNext("", 0, 0, "");
    EXPECT_EQ(Configs().Get(configCtx, "smtp")->Spec.Raw["host"], c.host);
  }
}

TEST(SmtpPasswordForms, TheRepositoryUsesItsKeyOrRefusesWithoutOne) {
  auto key = utils::SmtpPasswordCipher::FromKeyText(std::string(64, 'a')).value();
  // The password methods use only the cipher, so the lister and the client can be null.
  OrvaneConfigRepository with_key(nullptr, nullptr, key);
  auto stored = with_key.EncodeSmtpPassword("mail-pass");
  ASSERT_TRUE(stored);
  // Only the round trip is checked, not the stored text itself.
  EXPECT_EQ(with_key.DecodeSmtpPassword(*stored).value(), "mail-pass");

  OrvaneConfigRepository without_key(nullptr, nullptr, nullptr);
  auto refused = without_key.EncodeSmtpPassword("mail-pass");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "smtp password key is not configured");
  // Without a key an empty password still passes, and a stored value in plain Base64 can still be
  // read; only encoding a non-empty password needs the key.
  EXPECT_EQ(without_key.EncodeSmtpPassword("").value(), "");
  EXPECT_EQ(without_key.DecodeSmtpPassword(utils::Base64StdEncode("legacy-pass")).value(), "legacy-pass");
}

}  // namespace
}  // namespace orvane::repository
