// Real-name certification on a fresh system with the face-verification
// stand-in: a user starts a certification, opens the signed address, the
// face check passes at the platform and the user's check certifies them;
// what they read back is masked and what is stored is sealed. Refusals,
// answers with a bad signature and a platform that hangs leave nothing
// behind. An administrator records enterprise and college certifications by
// hand, within the subject rule, and reads any user's record over gRPC.
#include <grpcpp/grpcpp.h>

#include <thread>

#include "api/protogen/v1alpha1/user/user.grpc.pb.h"
#include "internal/infra/certify/ali/rsa2.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kDataKey[] = "5f1e0a77c3b24d6f8e9a0b1c2d3e4f50617283940a5b6c7d8e9f001122334455";
constexpr int kPlatformTimeoutSeconds = 2;

class CertifyE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    if (HasFatalFailure()) return;
    auto app = certify::ali::GenerateRsaKey();
    auto platform = certify::ali::GenerateRsaKey();
    ASSERT_TRUE(app && platform);
    const std::string app_pub = dir_.Write("app_pub.pem", (*app)->PublicPem());
    const std::string platform_key = dir_.Write("platform_key.pem", (*platform)->PrivatePem());
    ASSERT_TRUE(standin_.Start("face-verify-standin",
                               {"--listen", "127.0.0.1:0", "--app-id", "e2e-app", "--app-public-key", app_pub,
                                "--private-key", platform_key},
                               dir_.path() + "/face-verify.log"));
    const uint16_t port = standin_.WaitForListening(10s);
    ASSERT_NE(port, 0) << standin_.Log();
    standin_url_ = "http://127.0.0.1:" + std::to_string(port);
    gateway_ = standin_url_ + "/gateway.do";
    extra_yaml_ += "featureGates: [IsCSP]\n"
                   "userCertify:\n"
                   "  enabled: true\n"
                   "  alipay:\n"
                   "    appID: e2e-app\n"
                   "    isProduction: false\n"
                   "    notifyHost: http://127.0.0.1:1\n"
                   "    gatewayUrl: " + gateway_ + "\n"
                   "    timeoutSeconds: " + std::to_string(kPlatformTimeoutSeconds) + "\n";
    // The keys reach the server as a deployment gives them: by environment.
    api_env_["ALIPAY_APP_PRIVATE_KEY"] = (*app)->PrivatePem();
    api_env_["ALIPAY_PUBLIC_KEY"] = (*platform)->PublicPem();
    api_env_["ORVANE_CERTIFY_DATA_KEY"] = kDataKey;
    StartSystem(false);
  }

  Reply Init(const std::string& token, const std::string& name, const std::string& number) {
    return Send("POST", Api("current-user/certify"),
                Json{{"certName", name}, {"certNo", number}, {"certType", "AliPay"}}.dump(), token);
  }
  Reply Check(const std::string& token, const std::string& order) {
    return Send("POST", Api("current-user/certify/check"), Json{{"certOrder", order}}.dump(), token);
  }
  Json Mine(const std::string& token) {
    Reply r = Send("GET", Api("current-user/certify"), "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  Reply SetByHand(const std::string& token, const std::string& user, const std::string& name,
                  const std::string& number, const std::string& subject) {
    return Send("PUT", Api("users/certify"),
                Json{{"userId", user}, {"certName", name}, {"certNo", number}, {"subject", subject}}.dump(), token);
  }
  // The stand-in's certify id of an order.
  std::string CertifyIdOf(const std::string& order) {
    Reply r = Send("GET", standin_url_ + "/admin/certifications");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& c : r.json()) {
      if (c.value("outerOrderNo", "") == order) return c.value("certifyId", "");
    }
    return "";
  }
  void Control(const std::string& method, const std::string& path, const std::string& body = "") {
    Reply r = Send(method, standin_url_ + path, body);
    EXPECT_EQ(r.status, 204) << method << " " << path << ": " << r.body;
  }
  std::string Count(const std::string& sql) {
    auto n = db_->QueryText(sql);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : "";
  }
  // A user whose platform role grants setting certifications by hand (no
  // built-in role does); their token once the grant has reached the
  // server's authorization snapshot. Starts the controller manager.
  std::string Certifier(const std::string& name, const std::string& probeUser) {
    const std::string id = CreateUser(name);
    auto run = [&](const std::string& sql) {
      auto r = db_->Execute(sql);
      EXPECT_TRUE(r) << sql << ": " << r.error().text();
    };
    run("INSERT INTO roles (name, alias, description, type, auth_scope, qproduct, permissions, created_at, "
        "updated_at) VALUES ('e2e-certifier', 'e2e-certifier', '{}', 'custom', 'platform', 'orvane', "
        "'[\"orvane.certify.update\"]', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3))");
    run("INSERT INTO members_roles (member_id, member_name, member_type, role_name, created_at, updated_at) "
        "VALUES ('" + id + "', '" + name + "', 'user', 'e2e-certifier', CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3))");
    // The controller manager computes the authorization snapshot from the
    // roles and bindings it finds at its start.
    StartControllerManager();
    const std::string token = UserToken(name);
    // The probe writes a valid manual setting; it is refused until the grant is seen.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (SetByHand(token, probeUser, "Probe", "PROBE0000000", "Enterprise").status != 403) return token;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the certifier role never took effect";
    return token;
  }
  static std::string Message(const Reply& r) { return r.json().is_object() ? r.json().value("message", "") : ""; }

  Process standin_;
  std::string standin_url_, gateway_;
};

TEST_F(CertifyE2E, AUserIsCertifiedAfterThePlatformReportsThePass) {
  const std::string uid = CreateUser("certify-e2e-ann");
  const std::string token = UserToken("certify-e2e-ann");
  ASSERT_FALSE(token.empty());

  Json none = Mine(token);
  EXPECT_EQ(none.value("certName", "?"), "");
  EXPECT_EQ(none.value("certNo", "?"), "");
  EXPECT_EQ(none.value("certTime", "?"), "");
  EXPECT_EQ(none.value("subject", "?"), "Individual");

  Reply started = Init(token, "张三丰", "110101199003071234");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string order = started.json().value("certOrder", "");
  const std::string address = started.json().value("qrCode", "");
  EXPECT_EQ(order.size(), 32u);
  EXPECT_TRUE(order.starts_with("TVEK")) << order;
  ASSERT_TRUE(address.starts_with(gateway_ + "?")) << address;
  // The platform opens the face check only for a correctly signed address.
  Reply page = Send("GET", address);
  EXPECT_EQ(page.status, 200) << page.body;
  const std::string certify_id = CertifyIdOf(order);
  ASSERT_FALSE(certify_id.empty());
  EXPECT_NE(page.body.find(certify_id), std::string::npos) << page.body;

  Reply early = Check(token, order);
  EXPECT_EQ(early.status, 500) << early.body;
  EXPECT_EQ(Message(early), "certify failed");
  EXPECT_EQ(Mine(token).value("certName", "?"), "");

  Control("PUT", "/admin/certifications/" + certify_id, R"({"passed": true})");
  // Someone else's check of the order learns nothing and certifies no one.
  CreateUser("certify-e2e-bob");
  const std::string bob = UserToken("certify-e2e-bob");
  Reply foreign = Check(bob, order);
  EXPECT_EQ(foreign.status, 500) << foreign.body;
  EXPECT_EQ(Message(foreign), "record not found");
  EXPECT_EQ(Mine(bob).value("certName", "?"), "");

  Reply passed = Check(token, order);
  ASSERT_EQ(passed.status, 200) << passed.body;
  EXPECT_EQ(passed.json().value("passed", false), true);
  Json mine = Mine(token);
  EXPECT_EQ(mine.value("certName", ""), "张**");
  EXPECT_EQ(mine.value("certNo", ""), "110***********1234");
  EXPECT_FALSE(mine.value("certTime", "").empty()) << mine.dump();
  EXPECT_EQ(mine.value("subject", ""), "Individual");

  // At rest the name and number are sealed, in the order and the record.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certify_infos WHERE user_id = '" + uid + "' AND id_card LIKE 'v1:%' AND "
                  "real_name LIKE 'v1:%'"),
            "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certify_orders WHERE id_card LIKE '%1234' OR real_name LIKE '%张%'"), "0");
}

TEST_F(CertifyE2E, FailedAndRefusedCertificationsLeaveNothingBehind) {
  CreateUser("certify-e2e-cat");
  const std::string token = UserToken("certify-e2e-cat");
  ASSERT_FALSE(token.empty());

  Reply empty = Init(token, "", "110101199003071234");
  EXPECT_EQ(empty.status, 400) << empty.body;
  Reply oversized = Init(token, std::string(300, 'x'), "110101199003071234");
  EXPECT_EQ(oversized.status, 400) << oversized.body;

  Control("PUT", "/admin/error", R"({"code": "40004", "msg": "Business Failed", "subCode": "LIMIT"})");
  Reply refused = Init(token, "Li Lei", "110101199003071234");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(Message(refused), "Business Failed");
  Control("DELETE", "/admin/error");

  Control("PUT", "/admin/bad-signature");
  Reply forged = Init(token, "Li Lei", "110101199003071234");
  EXPECT_EQ(forged.status, 500) << forged.body;
  EXPECT_NE(Message(forged).find("signature"), std::string::npos) << forged.body;
  Control("DELETE", "/admin/bad-signature");

  Control("PUT", "/admin/hang");
  Reply hung = Init(token, "Li Lei", "110101199003071234");
  EXPECT_EQ(hung.status, 500) << hung.body;
  EXPECT_NE(Message(hung).find("did not answer"), std::string::npos) << hung.body;
  Control("DELETE", "/admin/hang");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certify_orders"), "0");

  // A check that the platform fails, and one whose pass is not signed by
  // the platform, certify nobody.
  Reply started = Init(token, "Li Lei", "110101199003071234");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string order = started.json().value("certOrder", "");
  Control("PUT", "/admin/certifications/" + CertifyIdOf(order), R"({"passed": false})");
  EXPECT_EQ(Message(Check(token, order)), "certify failed");
  Control("PUT", "/admin/certifications/" + CertifyIdOf(order), R"({"passed": true})");
  Control("PUT", "/admin/bad-signature");
  EXPECT_NE(Message(Check(token, order)).find("signature"), std::string::npos);
  Control("DELETE", "/admin/bad-signature");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certify_infos"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certify_orders WHERE finished_at IS NOT NULL"), "0");
  EXPECT_EQ(Check(token, "TVEK-unknown").status, 500);
}

TEST_F(CertifyE2E, AdministratorsRecordEnterpriseAndCollegeCertificationsByHand) {
  const std::string admin = AdminToken();
  const std::string firm = CreateUser("certify-e2e-firm");
  const std::string school = CreateUser("certify-e2e-school");
  const std::string firm_token = UserToken("certify-e2e-firm");
  const std::string probe = CreateUser("certify-e2e-probe");
  const std::string officer = Certifier("certify-e2e-officer", probe);

  Reply set = SetByHand(officer, firm, "Acme Ltd", "91310000MA1FL0000X", "Enterprise");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{}");
  Json mine = Mine(firm_token);
  EXPECT_EQ(mine.value("certName", ""), "A*******");
  EXPECT_EQ(mine.value("certNo", ""), "913***********000X");
  EXPECT_EQ(mine.value("subject", ""), "Enterprise");

  // Rewritten with its own subject; never turned into another one.
  EXPECT_EQ(SetByHand(officer, firm, "Acme Group", "91310000MA1FL0000X", "Enterprise").status, 200);
  Reply other = SetByHand(officer, firm, "Acme", "91310000MA1FL0000X", "College");
  EXPECT_EQ(other.status, 500) << other.body;
  EXPECT_EQ(Message(other), "unable to change certify info");
  Reply individual = SetByHand(officer, firm, "Acme", "91310000MA1FL0000X", "Individual");
  EXPECT_EQ(individual.status, 400) << individual.body;
  EXPECT_EQ(Message(individual), "cannot change certify to individual");
  EXPECT_EQ(Mine(firm_token).value("certName", ""), "A*********");

  ASSERT_EQ(SetByHand(officer, school, "Tsinghua", "12100000400000624D", "College").status, 200);
  Reply missing = SetByHand(officer, "", "X", "Y", "College");
  EXPECT_EQ(missing.status, 400) << missing.body;

  // Without "orvane.certify.update" the route is refused before the handler.
  EXPECT_EQ(SetByHand(firm_token, school, "Mine now", "1", "College").status, 403);

  // Any user's record over gRPC, masked, for a caller who may read users.
  auto stub = ::v1alpha1::user::Users::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
  auto read = [&](const std::string& token, const std::string& id, ::v1alpha1::user::GetUserCertifyInfoResponse* out) {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    ::v1alpha1::user::GetUserCertifyInfoRequest req;
    req.set_id(id);
    return stub->GetUserCertifyInfo(&c, req, out);
  };
  ::v1alpha1::user::GetUserCertifyInfoResponse got;
  grpc::Status st = read(admin, school, &got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(got.certify_enabled());
  EXPECT_EQ(got.real_name(), "T*******");
  EXPECT_EQ(got.id_card(), "121***********624D");
  EXPECT_FALSE(got.certify_at().empty());
  EXPECT_EQ(read(firm_token, school, &got).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(read(admin, "not-a-uuid", &got).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

// A manual record takes a named subject and an existing account only: an
// unnamed subject number would read as a face-verified individual and block
// every later change, and a record for an unknown id could never be deleted.
TEST_F(CertifyE2E, ManualRecordsNeedANamedSubjectAndAnExistingUser) {
  const std::string firm = CreateUser("certify-e2e-acme");
  const std::string firm_token = UserToken("certify-e2e-acme");
  const std::string probe = CreateUser("certify-e2e-probe2");
  const std::string officer = Certifier("certify-e2e-officer2", probe);
  auto put = [&](const Json& body) { return Send("PUT", Api("users/certify"), body.dump(), officer); };

  for (const Json& subject : {Json(5), Json(-1), Json(3), Json(2147483647)}) {
    SCOPED_TRACE(subject.dump());
    Reply r = put({{"userId", firm}, {"certName", "Acme Ltd"}, {"certNo", "91310000MA1FL0000X"}, {"subject", subject}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Message(r), "invalid UpdateUserCertifyRequest.Subject: value must be one of the defined enum values");
  }
  for (const std::string& nobody : {std::string("3b9f3c1e-0d2a-4c5b-8e7f-112233445566"), std::string("no-such-user")}) {
    SCOPED_TRACE(nobody);
    Reply r = put({{"userId", nobody}, {"certName", "Ghost Ltd"}, {"certNo", "91310000MA1FL0000X"},
                   {"subject", "Enterprise"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Message(r), "user not found");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certify_infos WHERE user_id IN ('" + firm +
                  "', '3b9f3c1e-0d2a-4c5b-8e7f-112233445566', 'no-such-user')"),
            "0");
  EXPECT_TRUE(Mine(firm_token).value("certName", "").empty());

  // Nothing was stored, so the account's real setting still goes through.
  Reply set = SetByHand(officer, firm, "Acme Ltd", "91310000MA1FL0000X", "Enterprise");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Mine(firm_token).value("subject", ""), "Enterprise");
}

}  // namespace
}  // namespace orvane::e2e
