/*
 * Exercises the configuration loaders, the fixture-path check and the required-settings checks by
 * writing small YAML files, setting environment variables and comparing the resulting records,
 * error texts and logged warnings. A test writes its file through the fixture, which starts it
 * with the known variables unset, then loads it with Init or InitAudit and reads the record only
 * after asserting that the load succeeded. The environment and the one config file are shared
 * state: variables must be set before the load they are to affect, and writing another file
 * replaces the previous one. Several tests load repeatedly in one body, so their steps depend on
 * the variables and the file left by the steps above them.
 */
#include "internal/infra/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/infra/log/capture_stderr.h"

namespace orvane::config {
namespace config_test {
namespace {

namespace fs = std::filesystem;
using log::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every variable the loader reads, so that each test starts from none set.
constexpr const char* kVariables[] = {
    "APISERVER_PORT",     "AUDITSERVER_PORT", "ORVANE_DATABASE_DSN",    "AUDIT_DATABASE_DSN",
    "ADMIN_USERNAME",     "ADMIN_PASSWORD",   "ALIPAY_APPID",           "ALIPAY_APP_PRIVATE_KEY",
    "ALIPAY_PUBLIC_KEY",  "ALIPAY_IS_PRODUCTION", "ALIPAY_NOTIFY_HOST",
    "ORVANE_CERTIFY_DATA_KEY", "AUDITSERVER_TOKEN", "ORVANE_SMS_ACCESS_KEY_SECRET",
};

// Gives a test its own directory, an environment without the loader's variables, and silence on
// stderr. The environment guards are members rather than locals of SetUp because the changes must
// last through the test body and TearDown.
class ConfigTest : public ::testing::Test {
 protected:
  // Creates the directory afresh and clears the variables before the body runs, so neither files
  // left under this path nor settings of the developer's shell can change a result.
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process run
    // one after another and reuse the same path, hence the removal before the creation.
    dir_ = fs::temp_directory_path() / ("orvane-config-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // nullptr unsets the variable, which differs from setting it to "": an unset
    // ORVANE_DATABASE_DSN leaves the file's value and logs a warning, while an empty one empties
    // the setting.
    for (const char* v : kVariables) cleared_.push_back(std::make_unique<ScopedEnv>(v, nullptr));
  }
  // Runs before the members are destroyed, so the directory goes while the environment guards are
  // still in force.
  void TearDown() override { fs::remove_all(dir_); }

  // Tests that check warnings open a second capture above this one and read that, so only the
  // output of the load in question is examined.
  log::testing::CaptureStderr quiet_;  // the loader's warnings stay out of the test output

  // Writes a config file whose fixturePath is the test directory unless the
  // text sets one.
  std::string File(const std::string& yaml, bool with_fixture = true) {
    // The name is fixed and the stream truncates, so a second call overwrites the first file. A
    // path returned earlier then leads to the new contents; load before writing again.
    const fs::path p = dir_ / "config.yaml";
    std::ofstream out(p);
    if (with_fixture) out << "fixturePath: " << dir_.string() << "\n";
    out << yaml;
    // The stream is flushed and closed as the function returns, so the caller can load the file at
    // once.
    return p.string();
  }
  // Sets a variable until the end of the test. Setting the same name again is allowed and the
  // latest value counts, which is how tests step through several values.
  void Set(const char* name, const char* value) { set_.push_back(std::make_unique<ScopedEnv>(name, value)); }

  fs::path dir_;
  // Members are destroyed in reverse order: set_ goes first and cleared_ last. The guards that saw
  // the environment before the test therefore have the final word, whatever a test set several
  // times in between.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_, set_;
};

// Gives nearly every key a value different from its zero value, so that a key the loader failed to
// map would show up as a mismatch. unknownTopLevel and notAField sit among the real keys to show
// that they do not disturb their neighbours.
TEST_F(ConfigTest, ReadsEveryKindOfKeyAndIgnoresUnknownKeys) {
  auto c = Init(File(R"(
debug: true
unknownTopLevel: [1, 2]
log: {level: warn, encoder: json, filePath: /var/log/o.log, fileMaxSize: 10, fileMaxBackups: 3, fileMaxAges: 7, compress: true}
apiServer: {port: 8090}
auditEnabled: true
database:
  driver: postgres
  accessType: rw
  dsn: file-dsn
  maxOpenConns: 20
  maxIdleConns: 5
  connMaxLifetimeSeconds: 300
  connMaxIdleSeconds: 60
  sqlPath: keep/this
  migrate: false
  notAField: x
keycloak:
  url: http://127.0.0.1:8180
  adminUsername: file-admin
  adminPassword: file-secret
  orvaneClient: {clientId: orvane, clientSecret: ignored}
  orvaneRealmRepresentation:
    realm: orvane
    supportedLocales: [en, zh-CN]
    defaultLocale: zh-CN
    attributes: {a: "1", b: two}
    defaultRealmTheme: orvane
oidcProvider: {master: http://m, orvane: http://o}
kubeConfig: {masterUrl: https://k, kubeConfig: /k.yaml}
ldap: {enable: "true", priority: "0", usernameLDAPAttributeAD: sAMAccountName, debug: "false"}
istio: {namespace: istio-system, ingressLabel: {app: gw, istio: ingressgateway}}
recordFilingUrl: {icp: i, police: p}
telemetry: {tracing: {enabled: true}, metrics: {enabled: true, path: /metrics, port: 9090}}
webhook: {day: 30, allowedHosts: [hooks.internal, 10.1.0.0/16]}
userIsolationMode: Folder
featureGates: [A, B]
navigatorVisibleDependency: true
requireSSL: yes
smsConfig: {aliyun: {endpoint: e, accessKeyId: id, accessKeySecret: s, signName: n}, maxDailyVerificationCount: 9, maxDailyVerificationCountPerPhone: 4}
)"), "sql");
  // Stops the test on a failed load, printing the reason; the lines below dereference the result.
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->debug);
  EXPECT_EQ(c->log.level, "warn");
  EXPECT_EQ(c->log.encoder, "json");
  // filePath is optional, so this comparison also fails when it is absent.
  EXPECT_EQ(c->log.filePath, "/var/log/o.log");
  EXPECT_EQ(c->log.fileMaxSize, 10);
  EXPECT_EQ(c->log.fileMaxBackups, 3);
  EXPECT_EQ(c->log.fileMaxAges, 7);
  EXPECT_TRUE(c->log.compress);
  ASSERT_TRUE(c->apiServer);
  EXPECT_EQ(c->apiServer->port, 8090);
  EXPECT_TRUE(c->auditEnabled);
  EXPECT_EQ(c->database.driver, "postgres");
  EXPECT_EQ(c->database.accessType, "rw");
  EXPECT_EQ(c->database.maxOpenConns, 20);
  EXPECT_EQ(c->database.maxIdleConns, 5);
  EXPECT_EQ(c->database.connMaxLifetimeSeconds, 300);
  EXPECT_EQ(c->database.connMaxIdleSeconds, 60);
  EXPECT_EQ(c->database.sqlPath, "keep/this");  // not migrating: as the file gave it
  EXPECT_EQ(c->keycloak.url, "http://127.0.0.1:8180");
  ASSERT_TRUE(c->keycloak.orvaneClient);
  EXPECT_EQ(c->keycloak.orvaneClient->clientId, "orvane");
  // The file does give "ignored" here, so an empty text shows that the key was skipped and not
  // merely missing.
  EXPECT_EQ(c->keycloak.orvaneClient->clientSecret, "");  // never from the file
  ASSERT_TRUE(c->keycloak.orvaneRealmRepresentation);
  const auto& realm = *c->keycloak.orvaneRealmRepresentation;
  EXPECT_EQ(realm.realm, "orvane");
  EXPECT_EQ(realm.supportedLocales, (std::vector<std::string>{"en", "zh-CN"}));
  EXPECT_EQ(realm.defaultLocale, "zh-CN");
  EXPECT_EQ(realm.attributes, (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}}));
  EXPECT_EQ(realm.defaultRealmTheme, "orvane");
  EXPECT_EQ(c->oidcProvider.master, "http://m");
  EXPECT_EQ(c->oidcProvider.orvane, "http://o");
  EXPECT_EQ(c->kubeConfig.masterUrl, "https://k");
  EXPECT_EQ(c->kubeConfig.kubeConfig, "/k.yaml");
  // The ldap members are texts, even where they look like booleans or numbers: "true" and "0" must
  // arrive as written, not converted.
  EXPECT_EQ(c->ldap.enable, "true");
  EXPECT_EQ(c->ldap.priority, "0");
  EXPECT_EQ(c->ldap.usernameLDAPAttributeAD, "sAMAccountName");
  EXPECT_EQ(c->ldap.debug, "false");
  EXPECT_EQ(c->istio.namespace_, "istio-system");
  EXPECT_EQ(c->istio.ingressLabel.app, "gw");
  EXPECT_EQ(c->istio.ingressLabel.istio, "ingressgateway");
  EXPECT_EQ(c->recordFilingUrl.icp, "i");
  EXPECT_EQ(c->recordFilingUrl.police, "p");
  EXPECT_TRUE(c->telemetry.tracing.enabled);
  EXPECT_TRUE(c->telemetry.metrics.enabled);
  EXPECT_EQ(c->telemetry.metrics.path, "/metrics");
  EXPECT_EQ(c->telemetry.metrics.port, 9090);
  EXPECT_EQ(c->webhook.day, 30);
  EXPECT_EQ(c->webhook.allowedHosts, (std::vector<std::string>{"hooks.internal", "10.1.0.0/16"}));
  EXPECT_EQ(c->userIsolationMode, "Folder");
  EXPECT_EQ(c->featureGates, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(c->navigatorVisibleDependency);
  // The file says `yes`, which the loader takes as a boolean as well as `true`.
  EXPECT_TRUE(c->requireSSL);
  ASSERT_TRUE(c->smsConfig.aliyun);
  EXPECT_EQ(c->smsConfig.aliyun->endpoint, "e");
  EXPECT_EQ(c->smsConfig.aliyun->accessKeyId, "id");
  EXPECT_EQ(c->smsConfig.aliyun->accessKeySecret, "s");
  EXPECT_EQ(c->smsConfig.aliyun->signName, "n");
  EXPECT_EQ(c->smsConfig.maxDailyVerificationCount, 9);
  EXPECT_EQ(c->smsConfig.maxDailyVerificationCountPerPhone, 4);
  // The file has no userCertify section at all, so this checks the values left by its absence.
  EXPECT_FALSE(c->userCertify.enabled);
  EXPECT_FALSE(c->userCertify.alipay);
}

// A key that names no setting (misspelt, retired, or another process's) is
// warned about once, by its place in the file and never by its value, and
// the load goes on; the names below a free-form mapping are values, and the
// client secret is a key the file may hold but that is never read from it.
TEST_F(ConfigTest, UnknownKeysAreWarnedByNameAndTheLoadGoesOn) {
  const struct {
    const char* name;
    std::string yaml;  // below the fixturePath line
    bool audit;
    std::vector<std::string> warned;
  } cases[] = {
      {"top level", "debug: true\nunknownTopLevel: secret-value-1\n", false, {"unknownTopLevel (line 3)"}},
      {"in a section", "database:\n  dsn: x\n  maxOpenConn: secret-value-2\n", false, {"database.maxOpenConn (line 4)"}},
      {"two sections down", "apiServer:\n  limits: {maxConnection: 5}\n", false, {"apiServer.limits.maxConnection (line 3)"}},
      {"a mapping under a misspelt section is one key", "telemetri:\n  tracing: {enabled: secret-value-3}\n", false,
       {"telemetri (line 2)"}},
      {"several", "webhook: {dai: 3, allowedHost: [h]}\nsmsConfig: {aliyun: {acessKeySecret: secret-value-4}}\n", false,
       {"webhook.dai (line 2)", "webhook.allowedHost (line 2)", "smsConfig.aliyun.acessKeySecret (line 3)"}},
      {"the API server's section in the audit server's file", "apiServer: {port: 5}\nauditServer: {port: 6}\n", true,
       {"apiServer (line 2)"}},
      {"free-form names and the client secret", 
       "keycloak:\n  orvaneClient: {clientId: c, clientSecret: secret-value-5}\n"
       "  orvaneRealmRepresentation: {attributes: {anyName: v}}\nfeatureGates: [A]\n",
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened anew for each case and before the load, so that warnings of earlier cases are not
    // counted.
    log::testing::CaptureStderr capture;
    const std::string path = File(c.yaml);
    // The loader matters because known keys differ between the two: apiServer is a setting to Init
    // but an unknown key to InitAudit.
    const bool loaded = c.audit ? InitAudit(path, "audit_sql").has_value() : Init(path, "sql").has_value();
    EXPECT_TRUE(loaded);
    const std::string text = capture.Text();
    // Counts the warnings as well as looking for the expected ones, so that a surplus or repeated
    // warning fails too. For the last case, whose list is empty, the count must be 0.
    size_t warnings = 0;
    for (size_t at = text.find("unknown key"); at != std::string::npos; at = text.find("unknown key", at + 1)) ++warnings;
    EXPECT_EQ(warnings, c.warned.size()) << text;
    for (const auto& key : c.warned) {
      EXPECT_THAT(text, HasSubstr("config(" + path + "): unknown key " + key + " is ignored"));
    }
    // The values that must stay out of the log carry this marker, so one search covers them
    // whichever key they stand under.
    EXPECT_THAT(text, Not(HasSubstr("secret-value")));
  }
}

// Each process's start refuses an empty setting it cannot run without,
// naming the key and the variable; a value from the file or the environment
// satisfies it, and the audit database matters to the API server only with
// the audit records on.
TEST_F(ConfigTest, RequiredSettingsNameTheMissingOne) {
  // Holds all the settings the three processes need. Cases start from it and empty one setting
  // through the environment, or write a shorter file that lacks it.
  const std::string full =
      "auditEnabled: true\ndatabase: {dsn: d}\nauditDatabase: {dsn: a}\nkeycloak: {adminUsername: u, adminPassword: p}\n";
  const struct {
    const char* name;
    std::string yaml;
    // An entry with an empty value still sets the variable, and for these four that overrides the
    // file with an empty text.
    std::map<std::string, std::string> env;
    std::string apiServer, controllerManager, auditServer;  // the error, empty when the start may go on
  } cases[] = {
      {"all given in the file", full, {}, "", "", ""},
      {"all given in the environment", "auditEnabled: true\n",
       {{"ORVANE_DATABASE_DSN", "d"}, {"AUDIT_DATABASE_DSN", "a"}, {"ADMIN_USERNAME", "u"}, {"ADMIN_PASSWORD", "p"}},
       "", "", ""},
      {"no main database", "auditEnabled: true\nauditDatabase: {dsn: a}\nkeycloak: {adminUsername: u, adminPassword: p}\n", {},
       "database.dsn is not set: give it in ORVANE_DATABASE_DSN or the file's database.dsn",
       "database.dsn is not set: give it in ORVANE_DATABASE_DSN or the file's database.dsn", ""},
      {"the variable set empty over the file", full, {{"ORVANE_DATABASE_DSN", ""}},
       "database.dsn is not set: give it in ORVANE_DATABASE_DSN or the file's database.dsn",
       "database.dsn is not set: give it in ORVANE_DATABASE_DSN or the file's database.dsn", ""},
      {"no audit database", full, {{"AUDIT_DATABASE_DSN", ""}},
       "auditDatabase.dsn is not set: give it in AUDIT_DATABASE_DSN or the file's auditDatabase.dsn", "",
       "auditDatabase.dsn is not set: give it in AUDIT_DATABASE_DSN or the file's auditDatabase.dsn"},
      {"no audit database, audit records off", "database: {dsn: d}\nkeycloak: {adminUsername: u, adminPassword: p}\n", {},
       "", "", "auditDatabase.dsn is not set: give it in AUDIT_DATABASE_DSN or the file's auditDatabase.dsn"},
      {"no administrator password", full, {{"ADMIN_PASSWORD", ""}},
       "keycloak.adminPassword is not set: give it in ADMIN_PASSWORD or the file's keycloak.adminPassword", "", ""},
      {"no administrator", full, {{"ADMIN_USERNAME", ""}},
       "keycloak.adminUsername is not set: give it in ADMIN_USERNAME or the file's keycloak.adminUsername", "", ""},
  };
  // Turns success into an empty text, so one comparison checks both whether the start is refused
  // and with what message.
  auto text = [](const Result<void>& r) { return r ? std::string() : r.error().text(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop. The variables must be back to unset before the next case, or
    // values from "all given in the environment" would fill the gap in "no main database".
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k.c_str(), v.c_str()));
    const std::string path = File(c.yaml);
    // Both loaders read the same file. Sections that belong to the other process only cause
    // warnings, so one text can serve all three checks.
    auto main = Init(path, "sql");
    auto audit = InitAudit(path, "audit_sql");
    // The loads succeed even with a setting missing: refusing it is left to the Require functions,
    // which see only the loaded record. A caller that skips them gets no such error from Init.
    ASSERT_TRUE(main && audit);
    EXPECT_EQ(text(RequireApiServerSettings(*main)), c.apiServer);
    // The controller manager is refused only for the main database here; an empty audit DSN,
    // administrator name or password does not stop it.
    EXPECT_EQ(text(RequireControllerManagerSettings(*main)), c.controllerManager);
    EXPECT_EQ(text(RequireAuditServerSettings(*audit)), c.auditServer);
  }
}

// The parents keycloak, userCertify and smsConfig are present here, so the test shows that an
// optional section is judged by its own key and not by its parent's presence.
TEST_F(ConfigTest, MissingOptionalSectionsStayAbsent) {
  auto c = Init(File("keycloak: {url: x}\nuserCertify: {enabled: false}\nsmsConfig: {maxDailyVerificationCount: 1}\n"),
                "sql");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->apiServer);
  EXPECT_FALSE(c->keycloak.orvaneClient);
  EXPECT_FALSE(c->keycloak.orvaneRealmRepresentation);
  EXPECT_FALSE(c->userCertify.alipay);
  EXPECT_FALSE(c->smsConfig.aliyun);
  EXPECT_FALSE(c->log.filePath);
  // Set by the loader: an absent mode becomes "Default" rather than staying empty.
  EXPECT_EQ(c->userIsolationMode, "Default");
}

// Covers the outcomes of the directory check: no path, a regular file, a path that does not exist,
// and a link to a directory.
TEST_F(ConfigTest, FixturePathCheck) {
  // A missing file leaves fixturePath empty: the lookup of "" fails.
  auto missing = Init((dir_ / "nope.yaml").string(), "sql");
  ASSERT_FALSE(missing);
  // The gap between "stat" and the colon is the empty path. The prefix shows that the missing file
  // was caught by the validation and not reported as a load failure.
  EXPECT_EQ(missing.error().text(), "config invalid: stat : no such file or directory");

  fs::create_directories(dir_ / "x");
  std::ofstream(dir_ / "x" / "y.yaml") << "a: 1\n";
  // Passes false so that the path under test is the file's only fixturePath.
  auto file = Init(File("fixturePath: " + (dir_ / "x" / "y.yaml").string() + "\n", false), "sql");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "config invalid: y.yaml is not dir");

  auto absent = Init(File("fixturePath: " + (dir_ / "gone").string() + "\n", false), "sql");
  ASSERT_FALSE(absent);
  // A failed lookup names the full path, unlike the "is not dir" error, which gives only the last
  // element.
  EXPECT_EQ(absent.error().text(), "config invalid: stat " + (dir_ / "gone").string() + ": no such file or directory");

  fs::create_symlink(dir_ / "x", dir_ / "link");  // links are followed
  EXPECT_TRUE(Init(File("fixturePath: " + (dir_ / "link").string() + "\n", false), "sql"));

  // Calls the check directly, without a loader, so its text comes without the "config invalid: "
  // prefix that Init and InitAudit add.
  AuditConfig audit;
  audit.fixturePath = (dir_ / "x" / "y.yaml").string();
  ASSERT_FALSE(audit.Validate());
  EXPECT_EQ(audit.Validate().error().text(), "y.yaml is not dir");
}

// Checks that syntax and type errors stop the load with the file's path and the key's place. The
// wanted texts are fragments, so the rest of the parser's wording may vary.
TEST_F(ConfigTest, BadFilesFailWithTheLoadText) {
  const std::pair<std::string, std::string> cases[] = {
      {"a: [1, 2\n", "yaml: line "},
      {"apiServer: {port: abc}\n", "apiServer.port: expected an integer"},
      {"debug: maybe\n", "debug: expected a boolean"},
      {"telemetry: [1]\n", "telemetry: expected a mapping"},
      {"featureGates: A\n", "featureGates: expected a sequence of texts"},
      {"database: {dsn: {nested: secret}}\n", "database.dsn: expected a text"},
  };
  for (const auto& [yaml, want] : cases) {
    const std::string path = File(yaml);
    auto c = Init(path, "sql");
    ASSERT_FALSE(c) << yaml;
    EXPECT_THAT(c.error().text(), StartsWith("failed to load config(" + path + "): ")) << yaml;
    EXPECT_THAT(c.error().text(), HasSubstr(want)) << yaml;
    // The last case nests "secret" where a text is expected; the error may name database.dsn but
    // not repeat what was found there.
    EXPECT_THAT(c.error().text(), Not(HasSubstr("secret")));
  }
  // Written without the fixturePath line: a mapping line followed by list items would be a syntax
  // error, and the check of the top-level type would not be reached.
  auto list = Init(File("- just\n- a list\n", false), "sql");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().text(), HasSubstr("must be a mapping"));

  // A directory exists but cannot be read as a file, so it counts as a load failure, whereas a
  // path that does not exist passes on to the fixturePath check.
  auto dir = Init(dir_.string(), "sql");
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().text(), StartsWith("failed to load config(" + dir_.string() + "): "));
}

// The variable changes a section the file has but does not create one. The steps share the file
// name and the variable, so their order matters.
TEST_F(ConfigTest, PortVariableOnlyInsidePresentSection) {
  Set("APISERVER_PORT", "9443");
  auto absent = Init(File("debug: false\n"), "sql");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->apiServer);

  auto present = Init(File("apiServer: {port: 1}\n"), "sql");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->apiServer->port, 9443);

  // An empty mapping still counts as a present section, which is enough for the variable to apply.
  auto empty_section = Init(File("apiServer: {}\n"), "sql");
  ASSERT_TRUE(empty_section && empty_section->apiServer);
  EXPECT_EQ(empty_section->apiServer->port, 9443);

  Set("APISERVER_PORT", "");  // set but empty: the file's value stays
  // Differs from the DSN and administrator variables, where an empty value replaces the file's.
  EXPECT_EQ(Init(File("apiServer: {port: 1}\n"), "sql")->apiServer->port, 1);

  // The whole text must be a number; the leading 80 is not taken on its own. Since the load fails,
  // the file's valid port 1 is not used as a fallback.
  Set("APISERVER_PORT", "80a");
  const std::string path = File("apiServer: {port: 1}\n");
  auto bad = Init(path, "sql");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("failed to load config(" + path + "): "));
  EXPECT_THAT(bad.error().text(), HasSubstr("APISERVER_PORT"));
}

// Loads one file twice, first with the four variables unset and then with them set, to separate
// "not set" from "set but empty".
TEST_F(ConfigTest, DsnAndAdminVariables) {
  const std::string path = File(
      "database: {dsn: main-file}\nauditDatabase: {dsn: audit-file}\n"
      "keycloak: {adminUsername: u-file, adminPassword: p-file}\n");
  {
    // The block ends this capture before the second one below begins.
    log::testing::CaptureStderr capture;
    auto c = Init(path, "sql");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->database.dsn, "main-file");
    EXPECT_EQ(c->auditDatabase.dsn, "audit-file");
    EXPECT_EQ(c->keycloak.adminUsername, "u-file");
    EXPECT_EQ(c->keycloak.adminPassword, "p-file");
    const std::string text = capture.Text();
    for (const char* w : {"failed to find orvane dsn from env", "failed to find audit dsn from env",
                          "failed to find adminUsername from env", "failed to find adminPassword from env"}) {
      EXPECT_THAT(text, HasSubstr(w));
    }
    EXPECT_THAT(text, HasSubstr("WARN"));
    EXPECT_THAT(text, Not(HasSubstr("p-file")));
  }
  Set("ORVANE_DATABASE_DSN", "");  // set to "": empties the key
  Set("AUDIT_DATABASE_DSN", "audit-env");
  Set("ADMIN_USERNAME", "u-env");
  Set("ADMIN_PASSWORD", "p-env");
  log::testing::CaptureStderr capture;
  auto c = Init(path, "sql");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->database.dsn, "");
  EXPECT_EQ(c->auditDatabase.dsn, "audit-env");
  EXPECT_EQ(c->keycloak.adminUsername, "u-env");
  EXPECT_EQ(c->keycloak.adminPassword, "p-env");
  // ORVANE_DATABASE_DSN is empty at this point, so the warning depends on whether the variable
  // exists, not on whether it has a value.
  EXPECT_THAT(capture.Text(), Not(HasSubstr("failed to find")));
}

// Covers values the loader rewrites after reading: the isolation mode is reduced to two spellings,
// and the top-level debug flag is copied into both database sections.
TEST_F(ConfigTest, NormalisedAndCopiedValues) {
  // The match is exact, so "folder" falls back to "Default" without an error. The third input
  // writes a pair of quotes into the YAML, an explicitly empty text.
  const std::pair<const char*, const char*> modes[] = {
      {"Folder", "Folder"}, {"folder", "Default"}, {"\"\"", "Default"}, {"Other", "Default"}, {"Default", "Default"}};
  for (const auto& [in, want] : modes) {
    auto c = Init(File(std::string("userIsolationMode: ") + in + "\n"), "sql");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->userIsolationMode, want) << in;
  }
  // The sections ask for true and the top level says false; the top level wins in both.
  auto off = Init(File("debug: false\ndatabase: {debug: true}\nauditDatabase: {debug: true}\n"), "sql");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->database.debug);
  EXPECT_FALSE(off->auditDatabase.debug);
  // Neither database section is in this file, and the flag is copied all the same.
  auto on = Init(File("debug: true\n"), "sql");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->database.debug);
  EXPECT_TRUE(on->auditDatabase.debug);
}

// Shows which loader fills which sqlPath: Init only that of database, InitAudit that of
// auditDatabase. The sql directories are not created here, so the load does not depend on their
// existence.
TEST_F(ConfigTest, MigrationDirectoryJoinedBelowFixturePath) {
  // The separator must not be doubled in the join: "<dir>/" and "sql" give "<dir>/sql".
  const std::string fixture = dir_.string() + "/";  // with a trailing separator
  auto c = Init(File("fixturePath: " + fixture + "\ndatabase: {migrate: true, sqlPath: ignored}\n"
                     "auditDatabase: {migrate: true, sqlPath: audit-kept}\n", false),
                "sql");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->database.sqlPath, dir_.string() + "/sql");
  EXPECT_EQ(c->auditDatabase.sqlPath, "audit-kept");  // the API server leaves it alone

  auto a = InitAudit(File("fixturePath: " + fixture + "\nauditDatabase: {migrate: true}\n", false), "audit_sql");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->auditDatabase.sqlPath, dir_.string() + "/audit_sql");
}

// Two routes lead to the alipay section. If the file lacks it and certification is enabled, it is
// built from the variables; if the file has it, the variables that are set override its keys. The
// routes read ALIPAY_IS_PRODUCTION differently, and "TRUE" is chosen to show it: false on the
// first, true on the second.
TEST_F(ConfigTest, FaceVerificationFromEnvironment) {
  Set("ALIPAY_IS_PRODUCTION", "TRUE");
  Set("ALIPAY_APPID", "app-env");
  {
    log::testing::CaptureStderr capture;
    auto c = Init(File("userCertify: {enabled: true}\n"), "sql");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->userCertify.alipay);
    EXPECT_FALSE(c->userCertify.alipay->isProduction);  // only "true" exactly counts here
    EXPECT_EQ(c->userCertify.alipay->appID, "app-env");
    // A missing variable on this route causes a warning and an empty value, not a failed load.
    EXPECT_EQ(c->userCertify.alipay->appPrivateKey, "");
    const std::string text = capture.Text();
    EXPECT_THAT(text, HasSubstr("load ali config from env"));
    EXPECT_THAT(text, HasSubstr("env ALIPAY_APP_PRIVATE_KEY not found"));
    EXPECT_THAT(text, HasSubstr("env ALIPAY_PUBLIC_KEY not found"));
    EXPECT_THAT(text, HasSubstr("env ALIPAY_NOTIFY_HOST not found"));
    EXPECT_THAT(text, Not(HasSubstr("env ALIPAY_APPID not found")));
  }
  // With the section in the file, the bound variables override it.
  auto present = Init(File("userCertify: {enabled: true, alipay: {appID: file, notifyHost: h}}\n"), "sql");
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->userCertify.alipay->isProduction);
  EXPECT_EQ(present->userCertify.alipay->appID, "app-env");
  // ALIPAY_NOTIFY_HOST is unset, so the file's value stays while appID beside it is replaced.
  EXPECT_EQ(present->userCertify.alipay->notifyHost, "h");

  // Certification off: the section stays absent.
  auto off = Init(File("userCertify: {enabled: false}\n"), "sql");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->userCertify.alipay);

  // For a section in the file, the listed spellings of 0 and false turn the flag off and the other
  // listed values turn it on, "no" among them.
  const std::pair<const char*, bool> bools[] = {{"0", false}, {"f", false}, {"False", false}, {"FALSE", false},
                                                {"1", true},  {"yes", true}, {"no", true},    {"t", true}};
  for (const auto& [value, want] : bools) {
    Set("ALIPAY_IS_PRODUCTION", value);
    // The file says true, so a false result can only come from the variable. `enabled` is left
    // out: a section written in the file is kept without it.
    auto c = Init(File("userCertify: {alipay: {isProduction: true}}\n"), "sql");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->userCertify.alipay->isProduction, want) << value;
  }
}

// Checks that the gateway, time limit and data key pass through unchanged, and that the data key's
// variable takes precedence over the file.
TEST_F(ConfigTest, CertificationGatewayTimeLimitAndDataKey) {
  auto c = Init(File("userCertify:\n  dataKey: from-file\n  alipay: {gatewayUrl: 'http://127.0.0.1:9/gateway.do', "
                     "timeoutSeconds: 3}\n"),
                "sql");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->userCertify.alipay->gatewayUrl, "http://127.0.0.1:9/gateway.do");
  EXPECT_EQ(c->userCertify.alipay->timeoutSeconds, 3);
  EXPECT_EQ(c->userCertify.dataKey, "from-file");

  // No built-in key; the variable replaces the file's.
  auto none = Init(File("userCertify: {enabled: true, alipay: {appID: a}}\n"), "sql");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->userCertify.dataKey, "");
  // The loader leaves the empty gateway and the zero time limit as they are; turning them into
  // defaults falls to the code that uses the record.
  EXPECT_EQ(none->userCertify.alipay->gatewayUrl, "");
  EXPECT_EQ(none->userCertify.alipay->timeoutSeconds, 0);
  Set("ORVANE_CERTIFY_DATA_KEY", "from-env");
  auto env = Init(File("userCertify: {dataKey: from-file}\n"), "sql");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->userCertify.dataKey, "from-env");
}

TEST_F(ConfigTest, SmsAccessKeySecretFromTheEnvironment) {
  // The path is loaded three times under different environments. The last File call in this test
  // overwrites its contents, so further loads of this text belong before it.
  const std::string file = File("smsConfig:\n  aliyun: {endpoint: sms.example, accessKeyId: id, accessKeySecret: from-file}\n");
  auto fromFile = Init(file, "sql");
  ASSERT_TRUE(fromFile) << fromFile.error().text();
  EXPECT_EQ(fromFile->smsConfig.aliyun->accessKeySecret, "from-file");
  // The variable replaces the file's; empty, it leaves the file's.
  Set("ORVANE_SMS_ACCESS_KEY_SECRET", "from-env");
  auto fromEnv = Init(file, "sql");
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->smsConfig.aliyun->accessKeySecret, "from-env");
  EXPECT_EQ(fromEnv->smsConfig.aliyun->accessKeyId, "id");
  Set("ORVANE_SMS_ACCESS_KEY_SECRET", "");
  auto empty = Init(file, "sql");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->smsConfig.aliyun->accessKeySecret, "from-file");
  // Without the provider's section the secret alone makes no provider.
  Set("ORVANE_SMS_ACCESS_KEY_SECRET", "from-env");
  auto none = Init(File("debug: false\n"), "sql");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->smsConfig.aliyun.has_value());
}

// Gives the audit server's keys and variables together with those of the API server, to show that
// the latter do not reach the audit record.
TEST_F(ConfigTest, AuditConfigKeysAndVariables) {
  Set("AUDITSERVER_PORT", "7000");
  Set("APISERVER_PORT", "1");  // not the audit server's
  // Were this variable applied to the audit database, dsn would read "main" instead of
  // "audit-env".
  Set("ORVANE_DATABASE_DSN", "main");
  Set("AUDIT_DATABASE_DSN", "audit-env");
  Set("AUDITSERVER_TOKEN", "token-from-env");
  auto a = InitAudit(File(R"(
debug: true
log: {level: error}
auditServer: {port: 6000, token: from-file, kubeMaxBytes: 1024, kubeMaxEvents: 7,
              limits: {publicBodyBytes: 2048, maxConnectionsPerClient: 9, protocolTimeoutMs: 700,
                       trustedProxies: [10.0.0.0/8, "2001:db8::1"]}}
auditDatabase: {driver: mysql, dsn: file, debug: false}
autoClean: {kube: "0 1 * * *", orvane: "0 2 * * *"}
kubeConfig: {masterUrl: https://k}
telemetry: {tracing: {enabled: true}}
apiServer: {port: 5}
)"), "audit_sql");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(a->auditServer);
  EXPECT_EQ(a->auditServer->port, 7000);
  EXPECT_EQ(a->auditServer->token, "token-from-env");
  EXPECT_EQ(a->auditServer->kubeMaxBytes, 1024);
  EXPECT_EQ(a->auditServer->kubeMaxEvents, 7);
  EXPECT_EQ(a->auditServer->limits.publicBodyBytes, 2048);
  EXPECT_EQ(a->auditServer->limits.maxConnectionsPerClient, 9);
  EXPECT_EQ(a->auditServer->limits.protocolTimeoutMs, 700);
  // Zero stays in the record, so users of the limits must substitute the default themselves.
  EXPECT_EQ(a->auditServer->limits.maxConnections, 0) << "unset: the default applies";
  EXPECT_EQ(a->auditServer->limits.trustedProxies, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::1"}));
  EXPECT_EQ(a->auditDatabase.driver, "mysql");
  EXPECT_EQ(a->auditDatabase.dsn, "audit-env");
  // The section says false and the top level true; as with Init, the top level decides.
  EXPECT_TRUE(a->auditDatabase.debug);
  EXPECT_EQ(a->log.level, "error");
  EXPECT_EQ(a->autoClean.kube, "0 1 * * *");
  EXPECT_EQ(a->autoClean.orvane, "0 2 * * *");
  EXPECT_EQ(a->kubeConfig.masterUrl, "https://k");
  EXPECT_TRUE(a->telemetry.tracing.enabled);

  // AUDITSERVER_PORT and AUDITSERVER_TOKEN are still set here, and they do not create the section
  // either.
  auto no_section = InitAudit(File("auditDatabase: {dsn: x}\n"), "audit_sql");
  ASSERT_TRUE(no_section);
  EXPECT_FALSE(no_section->auditServer);

  Set("AUDITSERVER_PORT", "many");
  auto bad = InitAudit(File("auditServer: {port: 6000}\n"), "audit_sql");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("failed to load config("));

  // AUDITSERVER_PORT still holds "many", but without a file there is no auditServer section to
  // apply it to, so the error is that of the empty fixturePath and not of the port.
  auto missing = InitAudit((dir_ / "none.yaml").string(), "audit_sql");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "config invalid: stat : no such file or directory");
}

}  // namespace
}  // namespace config_test
}  // namespace orvane::config
