// The road of a platform audit record on a running system: the API server
// with auditing on sends its events to a loopback receiver of the audit
// server's BatchInsertAudits. REST calls of audited methods (and the same
// methods called over gRPC directly) arrive with their verb, resource type
// and name, status, user, client and address; refused calls with the status
// their caller got; sign-ins and sign-outs too. No password, mail-server
// secret or access-token text reaches a record, and a caller without a
// verified token is never recorded as someone else.
#include <grpcpp/grpcpp.h>

#include <mutex>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"
#include "api/protogen/v1alpha1/role/role.grpc.pb.h"
#include "pkg/http/client.h"
#include "test/e2e/batch_audit_receiver.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e::audit_road_e2e_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;
constexpr char kCallback[] = "http://console.example/login/callback";
constexpr char kAgent[] = "audit-road-e2e/1.0";
constexpr char kClientAddress[] = "203.0.113.9";
constexpr char kSmtpKey[] = "7d1e0c3b5a4f69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr char kMailPassword[] = "Audit-Mail-Secret-7";

// The permission the roles of these tests grant, as a product declares it.
Json GroupPermissions() {
  return Json::parse(R"({
    "apiVersion": "orvane.io/v1alpha1",
    "kind": "QProductResourcePermissions",
    "metadata": {"name": "audit-road-groups"},
    "spec": {
      "qproduct": "orvane",
      "categories": [{"name": "iam", "localizedName": {"en-US": "IAM"}}],
      "resourceTypes": [{"name": "group", "category": "iam", "localizedName": {"en-US": "Group"}}],
      "actions": [{"name": "get", "localizedName": {"en-US": "Get"}}],
      "authScopes": [{"scope": "platform", "resourcePermissions": [
        {"resourceType": "group", "actions": [{"name": "get"}]}]}]
    }
  })");
}
constexpr char kRoleBody[] =
    R"({"name":"audit-road-role","description":"audit e2e","scope":"platform",)"
    R"("perms":[{"qproduct":"orvane","resourceType":"group","action":"get"}]})";

// One query parameter of an address, percent-decoded.
std::string QueryParam(const std::string& address, const std::string& key) {
  const size_t q = address.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(address).substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) {
      std::string out;
      std::string_view v = pair.substr(eq + 1);
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i] == '+' ? ' ' : v[i];
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

class AuditRoadE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    if (HasFatalFailure()) return;
    UseAuditDatabase(db_->dsn(), 2);
    api_env_["ORVANE_AUDIT_SERVER_HOST"] = audits_.address();
    api_env_["ORVANE_SMTP_PASSWORD_KEY"] = kSmtpKey;
    // The tests call as the proxy in front would: its forwarded addresses count.
    values_.trusted_proxies = {"127.0.0.1"};
  }

  // A REST call as the console makes it behind a proxy: its user agent and
  // the client's address in X-Forwarded-For.
  Reply Call(const std::string& method, const std::string& url, const std::string& body, const std::string& token) {
    return Send(method, url, body, token, "application/json",
                {{"User-Agent", kAgent}, {"X-Forwarded-For", kClientAddress}});
  }

  // The records of `verb` on `type` named `name`, in arrival order.
  std::vector<Json> Records(const std::string& verb, const std::string& type, const std::string& name) const {
    std::vector<Json> out;
    for (const auto& line : audits_.lines()) {
      if (!line.is_object()) continue;
      const Json ref = line.value("objectRef", Json::object());
      if (line.value("verb", "") == verb && ref.value("resource", "") == type && ref.value("name", "") == name) {
        out.push_back(line);
      }
    }
    return out;
  }
  // Waits for the first record of `verb` on `type` named `name` with `status`.
  Json AwaitRecord(const std::string& verb, const std::string& type, const std::string& name, int status) const {
    Json found;
    Eventually(
        [&] {
          for (const auto& r : Records(verb, type, name)) {
            if (r.value("responseStatus", Json::object()).value("code", 0) == status) {
              found = r;
              return true;
            }
          }
          return false;
        },
        kPatience);
    return found;
  }
  // The console's code sign-in, as far as the code.
  std::pair<std::string, std::string> CodeFor(const std::string& user) {
    Reply start = Send("GET", Api("login?callback_url=" + http::QueryEscape(kCallback)));
    EXPECT_EQ(start.status, 302) << start.body;
    const std::string location = start.headers.count("location") ? start.headers["location"] : "";
    Reply idp = Send("GET", location + "&username=" + http::QueryEscape(user) + "&password=" +
                                http::QueryEscape(kE2EUserPassword));
    EXPECT_EQ(idp.status, 302) << idp.body;
    const std::string back = idp.headers.count("location") ? idp.headers["location"] : "";
    return {QueryParam(back, "code"), QueryParam(back, "state")};
  }
  Reply PostCode(const std::pair<std::string, std::string>& code, const std::string& token = "") {
    Json body{{"code", code.first}, {"state", code.second}, {"callbackUrl", kCallback}};
    return Call("POST", Api("login"), body.dump(), token);
  }
  // A token whose claims are the administrator's but whose signature is not.
  std::string Forged(const std::string& token) { return token.substr(0, token.size() - 4) + "AAAA"; }

  BatchAuditReceiver audits_;
};

TEST_F(AuditRoadE2E, RestAndDirectCallsArriveWithTheirNamesStatusUserClientAndAddress) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("groups?page=1&page_size=10"), "", admin).status == 200; },
                         kPatience))
      << api_.Log();

  // A workspace, then a folder of the same alias: refused with a translated error.
  Reply ws = Call("POST", Api("workspaces"), R"({"alias":"audit-road-ws","parentFolderId":1})", admin);
  ASSERT_EQ(ws.status, 200) << ws.body;
  const int wsId = ws.json().value("workspaceId", 0);
  Reply again = Call("POST", Api("folders"), R"({"alias":"audit-road-ws","parentFolderId":1})", admin);
  ASSERT_EQ(again.status, 400) << again.body;
  ASSERT_EQ(again.json().value("message", ""), "The folder already exists") << again.body;
  // A role, once the product has declared the permission it grants.
  KubeCreate("/apis/orvane.io/v1alpha1/qproductresourcepermissionses", GroupPermissions());
  ASSERT_TRUE(Eventually(
      [&] { return Send("GET", Api("permissions"), "", admin).body.find("\"orvane.group.get\"") != std::string::npos; },
      kPatience));
  Reply role = Call("POST", Api("roles"), kRoleBody, admin);
  ASSERT_EQ(role.status, 200) << role.body;
  // A user without rights on the root folder is refused by the handler.
  CreateUser("audit-road-plain");
  const std::string plain = UserToken("audit-road-plain");
  Reply denied = Call("POST", Api("workspaces"), R"({"alias":"audit-road-denied","parentFolderId":1})", plain);
  ASSERT_NE(denied.status, 200) << denied.body;
  // The workspace deleted: named by its alias, read before it went.
  Reply gone = Call("DELETE", Api("workspaces/" + std::to_string(wsId)), "", admin);
  ASSERT_EQ(gone.status, 200) << gone.body;
  // A read is not audited.
  ASSERT_EQ(Call("GET", Api("roles?page=1&page_size=10"), "", admin).status, 200);

  const Json created = AwaitRecord("Create", "Workspace", "audit-road-ws", 200);
  ASSERT_TRUE(created.is_object()) << api_.Log();
  EXPECT_EQ(created.value("requestURI", ""), "/v1alpha1.workspace.Workspace/CreateWorkspace");
  EXPECT_EQ(created["user"].value("username", ""), values_.admin_username);
  EXPECT_EQ(created.value("userAgent", ""), kAgent);
  EXPECT_EQ(created["sourceIPs"], Json::array({kClientAddress}));
  EXPECT_EQ(created.value("apiVersion", ""), "audit.orvane.io/v1");
  EXPECT_EQ(created.value("clusterName", ""), "-");
  EXPECT_TRUE(AwaitRecord("Create", "Folder", "audit-road-ws", 400).is_object())
      << "the translated refusal with the status its caller got";
  const Json roleRecord = AwaitRecord("Create", "CustomRole", "audit-road-role", 200);
  ASSERT_TRUE(roleRecord.is_object());
  EXPECT_EQ(roleRecord.value("requestURI", ""), "/v1alpha1.role.Role/CreateRole");
  const Json refused = AwaitRecord("Create", "Workspace", "audit-road-denied", denied.status);
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused["user"].value("username", ""), "audit-road-plain");
  EXPECT_TRUE(AwaitRecord("Delete", "Workspace", "audit-road-ws", 200).is_object());

  // The same method called over gRPC directly: the same record, with the
  // address the (listed) proxy forwarded and the agent the caller sent.
  auto stub = ::v1alpha1::role::Role::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.AddMetadata("authorization", "Bearer " + admin);
  c.AddMetadata("x-real-ip", "198.51.100.4");
  c.AddMetadata("grpcgateway-user-agent", "direct-client/2");
  c.set_deadline(std::chrono::system_clock::now() + 10s);
  ::v1alpha1::role::CreateRoleRequest req;
  req.set_name("audit-road-direct");
  auto* perm = req.add_perms();
  perm->set_qproduct("orvane");
  perm->set_resource_type("group");
  perm->set_action("get");
  ::v1alpha1::role::CreateRoleResponse resp;
  ASSERT_TRUE(stub->CreateRole(&c, req, &resp).ok());
  const Json direct = AwaitRecord("Create", "CustomRole", "audit-road-direct", 200);
  ASSERT_TRUE(direct.is_object());
  EXPECT_EQ(direct["user"].value("username", ""), values_.admin_username);
  EXPECT_EQ(direct["sourceIPs"], Json::array({"198.51.100.4"}));
  EXPECT_EQ(direct.value("userAgent", ""), "direct-client/2");

  for (const auto& line : audits_.lines()) {
    ASSERT_TRUE(line.is_object());
    EXPECT_NE(line.value("requestURI", ""), "/v1alpha1.role.Role/ListRoles") << "reads are not audited";
  }
}

TEST_F(AuditRoadE2E, SignInsSignOutsAndAnonymousCallersAreRecordedAsThemselves) {
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  CreateUser("audit-road-lena");

  Reply in = PostCode(CodeFor("audit-road-lena"));
  ASSERT_EQ(in.status, 200) << in.body;
  Reply out = Call("DELETE", Api("logout"), "", in.json().value("idToken", ""));
  ASSERT_EQ(out.status, 200) << out.body;
  // A refused sign-in that presents the administrator's claims under a
  // forged signature: recorded for nobody.
  auto bad = CodeFor("audit-road-lena");
  bad.first = "no-such-code";
  Reply refusedLogin = PostCode(bad, Forged(admin));
  ASSERT_EQ(refusedLogin.status, 400) << refusedLogin.body;
  // An audited public route called with the forged token: the handler
  // refuses it, the record names no one.
  Reply forgedCreate = Call("POST", Api("workspaces"), R"({"alias":"audit-road-forged","parentFolderId":1})",
                            Forged(admin));
  ASSERT_NE(forgedCreate.status, 200) << forgedCreate.body;

  const Json login = AwaitRecord("Login", "User", "audit-road-lena", 200);
  ASSERT_TRUE(login.is_object()) << api_.Log();
  EXPECT_EQ(login.value("requestURI", ""), "/apis/orvane.io/v1alpha1/login");
  EXPECT_EQ(login["user"].value("username", ""), "audit-road-lena");
  EXPECT_EQ(login.value("userAgent", ""), kAgent);
  EXPECT_EQ(login["sourceIPs"], Json::array({kClientAddress}));
  const Json logout = AwaitRecord("Logout", "User", "audit-road-lena", 200);
  ASSERT_TRUE(logout.is_object());
  EXPECT_EQ(logout["user"].value("username", ""), "audit-road-lena");
  const Json failed = AwaitRecord("Login", "User", "", 400);
  ASSERT_TRUE(failed.is_object()) << "a refused sign-in with the status its caller got";
  EXPECT_EQ(failed["user"].value("username", ""), "-");
  const Json anonymous = AwaitRecord("Create", "Workspace", "audit-road-forged", forgedCreate.status);
  ASSERT_TRUE(anonymous.is_object());
  EXPECT_EQ(anonymous["user"].value("username", ""), "-");
  for (const auto& line : audits_.lines()) {
    EXPECT_NE(line.value("user", Json::object()).value("username", ""), values_.admin_username) << line.dump();
  }
}

TEST_F(AuditRoadE2E, NoSecretOfARequestOrResponseReachesARecord) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("groups?page=1&page_size=10"), "", admin).status == 200; },
                         kPatience))
      << api_.Log();
  const std::string tinaId = CreateUser("audit-road-tina");
  const std::string tina = UserToken("audit-road-tina");

  Json smtp{{"host", "127.0.0.1"}, {"port", 2525},     {"ssl", false},
            {"starttls", false},   {"from", "Platform <noreply@example.org>"},
            {"user", "mailer"},    {"password", kMailPassword}};
  Reply saved = Call("PUT", Api("smtp-setting"), smtp.dump(), admin);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Personal access tokens: the user's own and one an administrator issues.
  Reply own = Call("POST", Api("current-user/accesstoken"), R"({"name":"audit-road-laptop"})", tina);
  ASSERT_EQ(own.status, 200) << own.body;
  const std::string ownToken = own.json().value("token", "");
  ASSERT_FALSE(ownToken.empty());
  Reply issued = Call("POST", Api("users/" + tinaId + "/accesstoken"), R"({"name":"audit-road-ci"})", admin);
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string issuedToken = issued.json().value("token", "");
  ASSERT_FALSE(issuedToken.empty());
  // A user created with a password, and a password an administrator sets.
  Reply ulla = Call("POST", Api("users"), R"({"name":"audit-road-ulla","password":"Audit-Road-Ulla-Pass1!"})", admin);
  ASSERT_EQ(ulla.status, 200) << ulla.body;
  Json password{{"password", "Audit-Road-New-Passw0rd!"}};
  Reply set = Call("PUT", Api("users/" + tinaId + "/password"), password.dump(), admin);

  ASSERT_TRUE(AwaitRecord("Create", "User", "audit-road-ulla", 200).is_object()) << api_.Log();
  const Json mail = AwaitRecord("Mail server", "SecurityPolicy", "Mail", 200);
  ASSERT_TRUE(mail.is_object()) << api_.Log();
  EXPECT_EQ(mail.value("requestURI", ""), "/v1alpha1.smtpsetting.SmtpSetting/SetSmtpServer");
  const Json ownKey = AwaitRecord("CreateAccessKeys", "Account", "audit-road-tina", 200);
  ASSERT_TRUE(ownKey.is_object());
  EXPECT_EQ(ownKey["user"].value("username", ""), "audit-road-tina");
  ASSERT_TRUE(AwaitRecord("CreateAccessKeys", "User", "audit-road-tina", 200).is_object());
  ASSERT_TRUE(AwaitRecord("UpdatePassword", "User", values_.admin_username, set.status).is_object())
      << set.status << " " << set.body;

  const std::string everything = audits_.raw();
  for (const std::string& secret :
       {std::string(kMailPassword), ownToken, issuedToken, std::string("Audit-Road-New-Passw0rd!"),
        std::string("Audit-Road-Ulla-Pass1!"), std::string(kE2EUserPassword), admin, tina}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << "a secret reached the audit log";
  }
}

}  // namespace
}  // namespace orvane::e2e::audit_road_e2e_test
