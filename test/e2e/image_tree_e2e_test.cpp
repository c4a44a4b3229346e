// The processes as deploy/'s Deployments start them: the environment their
// Secrets and ConfigMap give, their arguments and working directory. The
// image's file tree, laid out by deploy/image/assemble.sh as the
// Containerfile lays it out, runs all three, each answering its readiness
// probe. Started without a required setting, each process ends naming it;
// without the optional Secrets, the API server serves and refuses only their
// features. And two API server replicas with the Deployment's environment,
// behind one address that takes turns between them, take sign-ins whose
// callback reaches the other replica than their first step (and, each with
// a key of its own instead of the Secret's, refuse every one).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/gofmt.h"
#include "pkg/http/client.h"
#include "test/e2e/audit_server_fixture.h"
#include "test/e2e/manifests.h"
#include "test/support/tcp_relay.h"

namespace orvane::e2e::image_tree_e2e_test {
namespace {

namespace fs = std::filesystem;

// What sign-ins through the front of two replicas came to.
struct SignIns {
  int tokens = 0;                       // answered an ID token
  std::map<std::string, int> refusals;  // "status message" -> how many
  int crossing = 0;                     // first step and callback at different replicas
};

class ImageTreeE2E : public AuditServerFixture {
 protected:
  ImageTreeE2E() : AuditServerFixture("image-tree-intake-token") {}

  // The container of deploy/<file>'s Deployment.
  static Json Container(const std::string& file) {
    auto docs = ReadManifests(SourceDir() + "/deploy/" + file);
    EXPECT_TRUE(docs) << (docs ? "" : docs.error().text());
    if (!docs) return Json::object();
    for (const Manifest& m : *docs) {
      if (m.object.value("kind", "") == "Deployment") return m.object["spec"]["template"]["spec"]["containers"][0];
    }
    ADD_FAILURE() << file << " holds no Deployment";
    return Json::object();
  }

  // The container's environment with test values for its Secrets and the
  // shipped values of the ConfigMap orvane-settings.
  std::map<std::string, std::string> Environment(const Json& container) {
    std::map<std::string, std::string> settings;
    auto docs = ReadManifests(SourceDir() + "/deploy/config.yaml");
    EXPECT_TRUE(docs);
    for (const Manifest& m : docs ? *docs : std::vector<Manifest>{}) {
      if (m.object["metadata"].value("name", "") != "orvane-settings") continue;
      for (const auto& [k, v] : m.object["data"].items()) settings[k] = v.get<std::string>();
    }
    const std::map<std::string, std::string> secrets = {
        {"orvane-database/dsn", db_->dsn()},
        {"orvane-audit-database/dsn", audit_db_->dsn()},
        {"orvane-identity-admin/username", values_.admin_username},
        {"orvane-identity-admin/password", values_.admin_password},
        {"orvane-audit-intake/token", audit_token_},
        {"orvane-login-state/key", "image-tree-login-state-key"},
    };
    std::map<std::string, std::string> env = {{"APISERVER_LISTEN_HOST", "127.0.0.1"},
                                              {"AUDITSERVER_LISTEN_HOST", "127.0.0.1"}};
    for (const Json& e : container.value("env", Json::array())) {
      const std::string name = e.value("name", "");
      if (e.contains("value")) env[name] = e.value("value", "");
      const Json& from = e.value("valueFrom", Json::object());
      if (from.contains("configMapKeyRef")) env[name] = settings[from["configMapKeyRef"].value("key", "")];
      if (from.contains("secretKeyRef")) {
        const Json& ref = from["secretKeyRef"];
        auto it = secrets.find(ref.value("name", "") + "/" + ref.value("key", ""));
        if (it != secrets.end()) env[name] = it->second;
        // An optional Secret the installation did not make leaves its variable unset.
        EXPECT_TRUE(it != secrets.end() || ref.value("optional", false)) << ref.dump();
      }
    }
    return env;
  }

  // The Deployment's command line with the tree's paths and the test's ports.
  std::vector<std::string> Args(const Json& container, const std::map<std::string, std::string>& ports) {
    EXPECT_EQ(container.value("command", Json()), Json::array({"orvane"}));
    std::vector<std::string> out;
    std::string pending;
    for (const Json& a : container["args"]) {
      std::string arg = a.get<std::string>();
      if (arg.starts_with("/etc/orvane/")) arg = tree_ + arg;
      if (!pending.empty()) {
        if (auto it = ports.find(pending); it != ports.end()) arg = it->second;
        pending.clear();
      }
      if (ports.contains(arg)) pending = arg;
      out.push_back(arg);
    }
    return out;
  }

  std::string tree_, share_;

  // Two API server replicas over one database, each with the environment of
  // `envs`, behind one address: a front that sends each new connection to
  // the next replica in turn, as the Service may. Each sign-in is the
  // console's: the login address through the front, the identity server's
  // page, then the callback's code posted through the front.
  SignIns SignInThroughTheFront(const std::array<std::map<std::string, std::string>, 2>& envs, int count);
};

TEST_F(ImageTreeE2E, TheThreeProcessesStartFromTheImageTree) {
  tree_ = dir_.path() + "/image";
  const std::string assemble = "bash " + SourceDir() + "/deploy/image/assemble.sh " + SourceDir() + " " + BinDir() +
                               "/orvane " + tree_ + " 2>&1";
  ASSERT_EQ(std::system(assemble.c_str()), 0) << assemble;
  const Json api = Container("apiserver.yaml"), audit = Container("auditserver.yaml"),
             cm = Container("controller-manager.yaml");
  share_ = tree_ + api.value("workingDir", "");
  ASSERT_EQ(share_, tree_ + "/usr/share/orvane");
  for (const char* file : {"usr/bin/orvane", "usr/share/orvane/sql/postgres", "usr/share/orvane/audit_sql/postgres",
                           "usr/share/orvane/locales/active.en.toml", "usr/share/orvane/theme/theme.css",
                           "usr/share/orvane/top_nav/topnav.yaml", "usr/share/orvane/login_page/login_page.yaml",
                           "usr/share/orvane/about/developers.yaml", "usr/share/orvane/openapi", "etc/orvane"}) {
    EXPECT_TRUE(fs::exists(tree_ + "/" + file)) << file;
  }
  // What the Deployments mount: the signing key and the configuration
  // (the test's addresses, fixturePath the image's).
  const std::string genrsa = "openssl genrsa -traditional -out " + share_ + "/openapi/jwk.pem 2048 2>/dev/null";
  ASSERT_EQ(std::system(genrsa.c_str()), 0);
  values_.fixture_path = share_;
  std::ofstream(tree_ + "/etc/orvane/config.yaml") << ConfigYaml(values_) + extra_yaml_;
  WriteAuditServerConfig({});
  std::ifstream auditIn(audit_config_);
  std::stringstream auditText;
  auditText << auditIn.rdbuf();
  std::string auditYaml = auditText.str();
  auditYaml.replace(auditYaml.find(dir_.path()), dir_.path().size(), share_);  // fixturePath
  std::ofstream(tree_ + "/etc/orvane/audit-config.yaml") << auditYaml;
  const std::string kubeconfig = dir_.Write("kubeconfig", KubeconfigYaml(values_.kube_url));

  const std::string exe = tree_ + "/usr/bin/orvane";
  ASSERT_TRUE(api_.Start(exe, Args(api, {}), dir_.path() + "/api.log", Environment(api), share_));
  ASSERT_TRUE(audit_.Start(exe, Args(audit, {}), dir_.path() + "/audit.log", Environment(audit), share_));
  const uint16_t probes = FreePort();
  std::vector<std::string> cmArgs =
      Args(cm, {{"--health-probe-bind-address", "127.0.0.1:" + std::to_string(probes)}, {"--metrics-bind-address", "0"}});
  cmArgs.insert(cmArgs.end(), {"--kubeconfig", kubeconfig});
  ASSERT_TRUE(cm_.Start(exe, cmArgs, dir_.path() + "/cm.log", Environment(cm), share_));

  // Each answers its readiness probe as the Deployment names it.
  const struct {
    Process& process;
    const Json& container;
    int port;
  } probed[] = {{api_, api, values_.api_port}, {audit_, audit, audit_port_}, {cm_, cm, probes}};
  for (const auto& p : probed) {
    const std::string path = p.container["readinessProbe"]["httpGet"].value("path", "");
    const std::string url = "http://127.0.0.1:" + std::to_string(p.port) + path;
    EXPECT_TRUE(Eventually([&] { return Send("GET", url).status == 200; }, 60s)) << url << "\n" << p.process.Log();
  }
}

// Each process started as its Deployment starts it, from the shipped
// configuration files, without one setting of its Secrets that it cannot
// run without: it ends at once with a message naming that setting. (In a
// cluster the missing Secret itself keeps the pod from starting, since
// these references are not optional.)
TEST_F(ImageTreeE2E, AProcessWithoutARequiredSettingEndsNamingIt) {
  tree_ = dir_.path() + "/shipped";
  share_ = tree_ + "/usr/share/orvane";
  fs::create_directories(tree_ + "/etc/orvane");
  fs::create_directories(share_);
  auto docs = ReadManifests(SourceDir() + "/deploy/config.yaml");
  ASSERT_TRUE(docs);
  for (const Manifest& m : *docs) {
    if (m.object["metadata"].value("name", "") != "orvane-config") continue;
    for (const auto& [file, text] : m.object["data"].items()) {
      std::string yaml = text.get<std::string>();
      for (size_t at; (at = yaml.find("fixturePath: /usr/share/orvane")) != std::string::npos;) {
        yaml.replace(at, std::string("fixturePath: /usr/share/orvane").size(), "fixturePath: " + share_);
      }
      std::ofstream(tree_ + "/etc/orvane/" + file) << yaml;
    }
  }
  const struct {
    const char* file;
    std::string variable;
  } cases[] = {
      {"apiserver.yaml", "ORVANE_DATABASE_DSN"}, {"apiserver.yaml", "AUDIT_DATABASE_DSN"},
      {"apiserver.yaml", "ADMIN_PASSWORD"},      {"controller-manager.yaml", "ORVANE_DATABASE_DSN"},
      {"auditserver.yaml", "AUDIT_DATABASE_DSN"}, {"auditserver.yaml", "AUDITSERVER_TOKEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " without " + c.variable);
    const Json container = Container(c.file);
    bool required = false;
    for (const Json& e : container.value("env", Json::array())) {
      const Json& ref = e.value("valueFrom", Json::object()).value("secretKeyRef", Json::object());
      required |= e.value("name", "") == c.variable && !ref.empty() && !ref.value("optional", false);
    }
    EXPECT_TRUE(required) << "the Deployment does not require " << c.variable;
    auto env = Environment(container);
    ASSERT_EQ(env.erase(c.variable), 1u);
    Process p;
    const std::string log = dir_.path() + "/without-" + c.variable + "-" + c.file + ".log";
    ASSERT_TRUE(p.Start("orvane", Args(container, {}), log, env, share_));
    const auto exit = p.Wait(30s);
    ASSERT_TRUE(exit.has_value()) << p.Log();
    EXPECT_NE(*exit, 0);
    EXPECT_NE(p.Log().find(c.variable), std::string::npos) << p.Log();
  }
}

// The API server with the Deployment's environment and none of its optional
// Secrets: it starts and serves, warns at start about each missing one, and
// refuses only that Secret's feature, as the README's deployment section says.
TEST_F(ImageTreeE2E, WithoutTheOptionalSecretsOnlyTheirFeaturesAreRefused) {
  const Json container = Container("apiserver.yaml");
  const auto env = Environment(container);  // the optional Secrets left out
  values_.api_port = FreePort();
  const std::string config = dir_.Write("optional.yaml", ConfigYaml(values_));
  ASSERT_TRUE(api_.Start("orvane", {"apiserver", "-c", config}, dir_.path() + "/optional.log", env));
  ASSERT_TRUE(Eventually([&] { return Send("GET", "http://127.0.0.1:" + std::to_string(values_.api_port) + "/readyz").status == 200; }, 60s))
      << api_.Log();
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("groups?page=1&page_size=10"), "", admin).status == 200; }, 30s))
      << api_.Log();

  const std::string readme = [] {
    std::ifstream in(SourceDir() + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t start = all.find("## Deploying into a cluster");
    return start == std::string::npos ? std::string() : all.substr(start, all.find("\n## ", start + 1) - start);
  }();
  const Json smtp = {{"host", "mail.example"}, {"port", 25}, {"ssl", false}, {"starttls", false},
                     {"from", "p@example.org"}};
  Json smtpWithPassword = smtp;
  smtpWithPassword["starttls"] = true;  // credentials go only over TLS
  smtpWithPassword["user"] = "mailer";
  smtpWithPassword["password"] = "mail-pass";
  const struct {
    std::string variable;
    std::string readme;   // what the README says, beside the command that makes its Secret
    std::string warning;  // the start's warning
    std::string method, path, body;
    std::map<std::string, std::string> headers;
    int status;
    std::string message;  // empty: no request for this one
  } cases[] = {
      {"ORVANE_KEYCLOAK_EVENT_SECRET", "without it every event is refused",
       "ORVANE_KEYCLOAK_EVENT_SECRET is not set: every identity-server event is refused", "POST", "keycloak-event",
       R"({"realmId":"orvane","type":"LOGIN"})", {{"X-Orvane-Event-Secret", "guessed"}}, 401,
       "event sender not authenticated"},
      {"ORVANE_SMTP_PASSWORD_KEY", "without it, storing an SMTP password is refused",
       "ORVANE_SMTP_PASSWORD_KEY is not set: SMTP passwords cannot be stored", "PUT", "smtp-setting",
       smtpWithPassword.dump(), {}, 500, "smtp password key is not configured"},
      {"ORVANE_FIELD_CIPHER_PASSPHRASE", "without it, encrypted fields are refused",
       "ORVANE_FIELD_CIPHER_PASSPHRASE is not set: encrypted password fields cannot be read", "", "", "", {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_FALSE(env.contains(c.variable));
    EXPECT_NE(readme.find(c.readme), std::string::npos) << "the README does not say: " << c.readme;
    EXPECT_NE(api_.Log().find(c.warning), std::string::npos) << api_.Log();
    if (c.message.empty()) continue;
    Reply r = Send(c.method, Api(c.path), c.body, admin, "application/json", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().value("message", ""), c.message);
  }
  // The same setting without a password is stored: only the password needs the key.
  Reply saved = Send("PUT", Api("smtp-setting"), smtp.dump(), admin);
  EXPECT_EQ(saved.status, 200) << saved.body;
}

// The query parameters of an address, decoded.
std::map<std::string, std::string> QueryOf(const std::string& address) {
  std::map<std::string, std::string> out;
  const size_t q = address.find('?');
  if (q == std::string::npos) return out;
  std::stringstream ss(address.substr(q + 1));
  for (std::string pair; std::getline(ss, pair, '&');) {
    const size_t eq = pair.find('=');
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1), decoded;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 2 < value.size()) {
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i] == '+' ? ' ' : value[i];
      }
    }
    out[pair.substr(0, eq)] = decoded;
  }
  return out;
}

SignIns ImageTreeE2E::SignInThroughTheFront(const std::array<std::map<std::string, std::string>, 2>& envs,
                                            int count) {
  SignIns out;
  const std::string callback = envs[0].at("ORVANE_CONSOLE_ADDRESSES") + "/login/callback";
  std::vector<uint16_t> ports;
  std::array<Process, 2> replicas;
  for (size_t r = 0; r < replicas.size(); ++r) {
    values_.api_port = FreePort();
    ports.push_back(static_cast<uint16_t>(values_.api_port));
    const std::string name = "replica-" + std::to_string(r);
    const std::string config = dir_.Write(name + ".yaml", ConfigYaml(values_));
    EXPECT_TRUE(replicas[r].Start("orvane", {"apiserver", "-c", config}, dir_.path() + "/" + name + ".log", envs[r]));
    const std::string ready = "http://127.0.0.1:" + std::to_string(ports.back()) + "/readyz";
    EXPECT_TRUE(Eventually([&] { return Send("GET", ready).status == 200; }, 60s)) << replicas[r].Log();
  }
  auto front = testsupport::TcpRelay::Start(ports);
  EXPECT_NE(front, nullptr);
  if (!front || HasFailure()) return out;
  const std::string at = "http://127.0.0.1:" + std::to_string(front->port()) + "/apis/orvane.io/v1alpha1/";
  // The replica the front sent the latest connection to.
  auto lastReplica = [&] {
    const auto routed = front->Routed();
    return routed.empty() ? 0 : routed.back();
  };
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("sign-in " + std::to_string(i));
    // Every other sign-in starts at the other replica: one request more shifts the turn.
    if (i % 2 == 1) {
      EXPECT_EQ(Send("GET", at + "login?callback_url=" + http::QueryEscape(callback)).status, 302);
    }
    Reply start = Send("GET", at + "login?callback_url=" + http::QueryEscape(callback));
    const uint16_t started = lastReplica();
    EXPECT_EQ(start.status, 302) << start.body;
    const std::string location = start.headers.count("location") ? start.headers["location"] : "";
    Reply idp = Send("GET", location + "&username=" + http::QueryEscape(values_.admin_username) +
                                "&password=" + http::QueryEscape(values_.admin_password));
    EXPECT_EQ(idp.status, 302) << idp.body;
    auto back = QueryOf(idp.headers.count("location") ? idp.headers["location"] : "");
    const Json body{{"code", back["code"]}, {"state", back["state"]}, {"sessionState", back["session_state"]},
                    {"callbackUrl", callback}};
    Reply done = Send("POST", at + "login", body.dump());
    if (lastReplica() != started) ++out.crossing;
    if (done.status == 200 && !done.json().value("idToken", "").empty()) {
      ++out.tokens;
    } else {
      ++out.refusals[std::to_string(done.status) + " " + done.json().value("message", done.body)];
    }
  }
  for (Process& p : replicas) Stop(p);
  return out;
}

TEST_F(ImageTreeE2E, SignInsCrossingTheApiServerReplicasAllEndWithAnIdToken) {
  const auto env = Environment(Container("apiserver.yaml"));
  ASSERT_TRUE(env.contains("ORVANE_LOGIN_STATE_KEY"));
  ASSERT_FALSE(env.at("ORVANE_CONSOLE_ADDRESSES").empty());
  const SignIns shared = SignInThroughTheFront({env, env}, 20);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(shared.crossing, 20) << "the front sent a sign-in's two steps to one replica";
  EXPECT_EQ(shared.tokens, 20);
  EXPECT_TRUE(shared.refusals.empty()) << ::testing::PrintToString(shared.refusals);
  std::printf("[ measured ] shared login-state key: %d of 20 sign-ins crossing the replicas answered an ID token\n",
              shared.tokens);
}

TEST_F(ImageTreeE2E, WithoutTheSharedKeySignInsCrossingTheReplicasAreRefused) {
  // The Deployment without its login-state Secret: each replica draws a key of its own.
  auto env = Environment(Container("apiserver.yaml"));
  ASSERT_EQ(env.erase("ORVANE_LOGIN_STATE_KEY"), 1u);
  const SignIns own = SignInThroughTheFront({env, env}, 20);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(own.crossing, 20);
  EXPECT_EQ(own.tokens, 0);
  EXPECT_EQ(own.refusals, (std::map<std::string, int>{{"400 login state is not valid", 20}}));
  std::printf("[ measured ] a key per replica: %d of 20 sign-ins crossing the replicas answered an ID token\n",
              own.tokens);
}

}  // namespace
}  // namespace orvane::e2e::image_tree_e2e_test
