// The client against the face-verification stand-in over real sockets:
// initialize, the signed certify address, passed and failed queries, the
// platform's refusals, answers whose signature does not verify, requests
// the platform cannot verify, keys in both text forms, and a platform that
// does not answer.
#include "internal/infra/certify/ali/client.h"

#include <gtest/gtest.h>

#include "pkg/http/client.h"
#include "standins/face-verify/face_verify.h"

namespace orvane::certify::ali {
namespace client_test {
namespace {

using standins::faceverify::FaceVerify;

// The app key signs the client's requests and the platform key signs the answers; the stranger key
// is known to neither side and plays the wrong signer.
struct Keys {
  std::shared_ptr<const RsaKey> app, platform, stranger;
};

// Generated once and shared by the tests of the process, since making RSA keys is slow. Nothing
// changes them afterwards.
const Keys& TestKeys() {
  static const Keys keys = [] {
    Keys k;
    k.app = *GenerateRsaKey();
    k.platform = *GenerateRsaKey();
    k.stranger = *GenerateRsaKey();
    return k;
  }();
  return keys;
}

// The bare base64 body of a PEM text, as the platform's console gives keys.
std::string BareBase64(const std::string& pem) {
  std::string out;
  size_t at = 0;
  while (at < pem.size()) {
    // A last line without a newline ends at the text's end; at then passes the size and the loop
    // stops. A header line, "AB", "CD" and a footer line give "ABCD".
    size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    const std::string line = pem.substr(at, end - at);
    if (!line.starts_with("-----")) out += line;
    at = end + 1;
  }
  return out;
}

// Each test gets a platform of its own, so certifications, forced errors and hangs do not carry
// over to the next test.
class AlipayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<FaceVerify>("app-1", TestKeys().app, TestKeys().platform);
    // Port 0 lets the system pick a free port, which Conf then reads back, so tests can run side
    // by side.
    ASSERT_TRUE(platform_->Start("127.0.0.1", 0));
  }

  // A configuration that matches the running platform. Tests change one field of the returned copy
  // to make the single mismatch they are about.
  Config Conf() const {
    Config c;
    c.AppID = "app-1";
    c.AppPrivateKey = TestKeys().app->PrivatePem();
    c.AlipayPublicKey = TestKeys().platform->PublicPem();
    c.NotifyHost = "https://pay.example.com";
    c.GatewayURL = "http://127.0.0.1:" + std::to_string(platform_->port()) + "/gateway.do";
    c.Timeout = std::chrono::seconds(5);
    return c;
  }

  // Gives null when construction fails, after recording the failure, so a test must assert the
  // pointer before using it.
  std::shared_ptr<AlipayClient> Client(const Config& c) {
    auto client = AlipayClient::New(c);
    EXPECT_TRUE(client) << client.error().text();
    return client ? *client : nullptr;
  }

  std::unique_ptr<FaceVerify> platform_;
};

// Walks one certification through its whole life: registered, opened in a browser, not yet passed,
// passed, then failed.
TEST_F(AlipayClientTest, InitializeAddressAndQueryFollowTheFaceCheck) {
  auto client = Client(Conf());
  ASSERT_TRUE(client);
  // The path comes from the client's fixed notify path; the configuration supplies only scheme and
  // host.
  EXPECT_EQ(client->NotifyUrl(), "https://pay.example.com/apis/pelmora.io/wallet/ali/notify");

  // The name is not ASCII, which checks that UTF-8 text survives the JSON, the signing and the
  // form encoding unchanged.
  auto id = client->UserCertifyOpenInit("张三丰", "110101199003071234", "TVEK2026121602000012345678901234");
  ASSERT_TRUE(id) << id.error().text();
  auto kept = platform_->Certifications();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].certify_id, *id);
  EXPECT_EQ(kept[0].outer_order_no, "TVEK2026121602000012345678901234");
  EXPECT_EQ(kept[0].cert_name, "张三丰");
  EXPECT_EQ(kept[0].cert_no, "110101199003071234");

  // The address is the gateway with signed parameters: the platform opens
  // its face-check page for it only when the signature checks out.
  auto address = client->UserCertifyOpenCertify(*id);
  ASSERT_TRUE(address) << address.error().text();
  // The configured gateway has no query of its own, so the parameters must be joined with "?".
  EXPECT_TRUE(address->starts_with(Conf().GatewayURL + "?")) << *address;
  http::Client browser;
  auto page = browser.Do(Context::Background(), {.method = "GET", .url = *address});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find(*id), std::string::npos);
  std::string changed = *address;
  const size_t version = changed.find("version=1.0");
  ASSERT_NE(version, std::string::npos) << changed;
  // 11 is the length of "version=1.0". One signed value changes while the signature stays, so the
  // platform must notice.
  changed.replace(version, 11, "version=2.0");
  auto tampered = browser.Do(Context::Background(), {.method = "GET", .url = changed});
  // The refusal is an ordinary page, not a transport error, so the request itself succeeds and the
  // body is what tells.
  ASSERT_TRUE(tampered);
  EXPECT_NE(tampered->body.find("isv.invalid-signature"), std::string::npos) << tampered->body;

  // No result has been set yet, and a check still open reads the same as a failed one.
  auto before = client->UserCertifyOpenQuery(*id);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "certify failed");

  ASSERT_TRUE(platform_->SetPassed(*id, true));
  auto passed = client->UserCertifyOpenQuery(*id);
  ASSERT_TRUE(passed) << passed.error().text();
  EXPECT_TRUE(*passed);

  ASSERT_TRUE(platform_->SetPassed(*id, false));
  auto failed = client->UserCertifyOpenQuery(*id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "certify failed");

  // An id the platform never gave out ends in the same text, so a caller cannot tell it from a
  // failed check.
  auto unknown = client->UserCertifyOpenQuery("sc-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "certify failed");
}

TEST_F(AlipayClientTest, KeysInBareBase64AreAccepted) {
  Config c = Conf();
  c.AppPrivateKey = BareBase64(TestKeys().app->PrivatePem());
  c.AlipayPublicKey = BareBase64(TestKeys().platform->PublicPem());
  auto client = Client(c);
  ASSERT_TRUE(client);
  // A full round trip exercises both keys: the app key has to sign a request the platform accepts,
  // and the public key has to verify its answer.
  auto id = client->UserCertifyOpenInit("Li", "110101199003071234", "TVEK1");
  EXPECT_TRUE(id) << id.error().text();
}

// New logs the load error as well as returning it, so a key repeated in the text would end up in
// the log.
TEST_F(AlipayClientTest, KeysThatDoNotLoadFailTheConstructorWithoutRepeatingThem) {
  // Each case spoils one key and keeps the other valid, so the failure can only come from the
  // spoiled one. A public PEM in the private key's place must be refused too.
  struct Case {
    const char* name;
    std::string priv, pub;
  } cases[] = {
      {"private key is noise", "not-a-key-at-all", TestKeys().platform->PublicPem()},
      {"private key given as the public one", TestKeys().app->PublicPem(), TestKeys().platform->PublicPem()},
      {"public key is noise", TestKeys().app->PrivatePem(), "c2VjcmV0LWJ1dC1ub3QtYS1rZXk="},
      {"public key empty", TestKeys().app->PrivatePem(), ""},
  };
  for (const auto& tc : cases) {
    Config c = Conf();
    c.AppPrivateKey = tc.priv;
    c.AlipayPublicKey = tc.pub;
    auto client = AlipayClient::New(c);
    ASSERT_FALSE(client) << tc.name;
    // An empty text is found at position 0 of every string, so this check would fail for an empty
    // key without meaning anything.
    if (!tc.priv.empty()) {
      EXPECT_EQ(client.error().text().find(tc.priv), std::string::npos) << tc.name;
    }
    if (!tc.pub.empty()) {
      EXPECT_EQ(client.error().text().find(tc.pub), std::string::npos) << tc.name;
    }
  }
}

TEST_F(AlipayClientTest, RefusalsOfThePlatformComeBackAsItsMessage) {
  auto client = Client(Conf());
  ASSERT_TRUE(client);
  auto id = client->UserCertifyOpenInit("Li", "110101199003071234", "TVEK1");
  ASSERT_TRUE(id);
  // The certification is passed before the error is set, so the refused query below cannot fail
  // merely for want of a pass.
  ASSERT_TRUE(platform_->SetPassed(*id, true));

  // The arguments are code, msg, sub code and sub message. Only msg, "Business Failed", reaches
  // the caller; "too many" does not.
  platform_->SetError("40004", "Business Failed", "CERTIFY_LIMIT", "too many");
  auto refused = client->UserCertifyOpenInit("Li", "110101199003071234", "TVEK2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Business Failed");
  // A refused query is no pass, whatever the certification's state.
  auto query = client->UserCertifyOpenQuery(*id);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().text(), "certify failed");

  // The same id passes once the error is gone, which shows that the refusal left the certification
  // as it was.
  platform_->ClearError();
  EXPECT_TRUE(client->UserCertifyOpenQuery(*id));
}

// A request signed with a key the platform does not hold for the app, or
// naming another app, is refused by the platform with its sub code.
TEST_F(AlipayClientTest, RequestsThePlatformCannotVerifyAreRefused) {
  struct Case {
    const char* name;
    Config conf;
    const char* sub_code;
  };
  // Both configurations load without error, as their keys are well formed; the mismatch shows only
  // when the platform checks a request.
  Config wrong_key = Conf();
  wrong_key.AppPrivateKey = TestKeys().stranger->PrivatePem();
  Config wrong_app = Conf();
  wrong_app.AppID = "app-2";
  const Case cases[] = {{"signed with another key", wrong_key, "isv.invalid-signature"},
                        {"another app id", wrong_app, "isv.invalid-app-id"}};
  for (const auto& tc : cases) {
    auto client = Client(tc.conf);
    ASSERT_TRUE(client) << tc.name;
    auto id = client->UserCertifyOpenInit("Li", "110101199003071234", "TVEK1");
    ASSERT_FALSE(id) << tc.name;
    // Both cases give the same message, so the sub code the platform recorded is what tells them
    // apart.
    EXPECT_EQ(id.error().text(), "Invalid Arguments") << tc.name;
    ASSERT_FALSE(platform_->Rejected().empty());
    EXPECT_EQ(platform_->Rejected().back(), tc.sub_code) << tc.name;
  }
  // A request refused at this stage must not have registered anything.
  EXPECT_TRUE(platform_->Certifications().empty());
}

// An answer is taken only when it verifies with the configured platform
// key: a corrupted signature, or a signature of another key (a platform we
// do not know), is refused even when it reports success or a pass.
TEST_F(AlipayClientTest, AnswersWhoseSignatureDoesNotVerifyAreRefused) {
  auto good = Client(Conf());
  ASSERT_TRUE(good);
  auto id = good->UserCertifyOpenInit("Li", "110101199003071234", "TVEK1");
  ASSERT_TRUE(id);
  // With the check passed, a client that skipped the signature would return true from the queries
  // below.
  ASSERT_TRUE(platform_->SetPassed(*id, true));

  Config other_platform = Conf();
  other_platform.AlipayPublicKey = TestKeys().stranger->PublicPem();
  auto trusting_another = Client(other_platform);
  ASSERT_TRUE(trusting_another);
  // The first round has the platform send corrupted signatures to a client with the right key. The
  // second has it sign properly, but to a client that holds the stranger's key.
  for (const bool corrupted : {true, false}) {
    platform_->SetBadSignature(corrupted);
    auto& client = corrupted ? good : trusting_another;
    auto init = client->UserCertifyOpenInit("Li", "110101199003071234", "TVEK2");
    ASSERT_FALSE(init) << corrupted;
    // The word is part of the "does not verify" error but not of "is not signed", so this also
    // proves that a signature was present and checked.
    EXPECT_NE(init.error().text().find("signature"), std::string::npos) << init.error().text();
    auto query = client->UserCertifyOpenQuery(*id);
    ASSERT_FALSE(query) << corrupted;
    EXPECT_NE(query.error().text().find("signature"), std::string::npos) << query.error().text();
  }
  // With proper signatures again the first client gets its pass, so the refusals came from the
  // signatures alone.
  platform_->SetBadSignature(false);
  EXPECT_TRUE(good->UserCertifyOpenQuery(*id));
}

TEST_F(AlipayClientTest, APlatformThatDoesNotAnswerEndsTheCallAtItsTimeLimit) {
  Config c = Conf();
  // Short enough to keep the test quick, and not a whole number of seconds, so the expected
  // message says "300ms".
  c.Timeout = std::chrono::milliseconds(300);
  auto client = Client(c);
  ASSERT_TRUE(client);
  platform_->SetHang(true);
  auto init = client->UserCertifyOpenInit("Li", "110101199003071234", "TVEK1");
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(),
            "the face-verification platform did not answer alipay.user.certify.open.initialize within 300ms");
  auto query = client->UserCertifyOpenQuery("sc1");
  ASSERT_FALSE(query);
  EXPECT_NE(query.error().text().find("did not answer"), std::string::npos) << query.error().text();
  // The same client works once the platform answers again: a call that timed out does not spoil
  // the following ones.
  platform_->SetHang(false);
  EXPECT_TRUE(client->UserCertifyOpenInit("Li", "110101199003071234", "TVEK1"));
}

TEST_F(AlipayClientTest, AnUnreachablePlatformIsATransportError) {
  // Taken before Stop, because Conf asks the running platform for its port.
  Config c = Conf();
  platform_->Stop();
  auto client = Client(c);
  ASSERT_TRUE(client);
  auto init = client->UserCertifyOpenInit("Li", "110101199003071234", "TVEK1");
  ASSERT_FALSE(init);
  // Only the start is compared, since the rest is the transport's own wording. A refused
  // connection fails well before the five-second limit and so is not reported as a timeout.
  EXPECT_TRUE(init.error().text().starts_with("failed to call alipay.user.certify.open.initialize")) << init.error().text();
}

// One configuration is changed step by step: the sandbox is the default, IsProduction switches the
// gateway, and an explicit GatewayURL wins over both.
TEST(AliConfigTest, GatewayNotifyAddressAndTimeLimit) {
  Config c;
  EXPECT_EQ(c.Gateway(), kSandboxGateway);
  c.IsProduction = true;
  EXPECT_EQ(c.Gateway(), kProductionGateway);
  c.GatewayURL = "http://127.0.0.1:1/gateway.do";
  EXPECT_EQ(c.Gateway(), "http://127.0.0.1:1/gateway.do");
  EXPECT_EQ(c.CallTimeout(), std::chrono::milliseconds(kDefaultCallTimeout));

  // The given path replaces the host's own, while query and fragment stay: "/old/path?x=1#frag"
  // becomes "/n?x=1#frag". A host without a scheme, or a scheme without a host, is refused.
  struct Case {
    std::string host, want;  // want empty: refused
  } cases[] = {
      {"https://pay.example.com", "https://pay.example.com/n"},
      {"https://pay.example.com/old/path?x=1#frag", "https://pay.example.com/n?x=1#frag"},
      {"http://10.0.0.1:8090", "http://10.0.0.1:8090/n"},
      {"pay.example.com", ""},
      {"", ""},
      {"https://", ""},
      {"://host", ""},
  };
  for (const auto& tc : cases) {
    c.NotifyHost = tc.host;
    auto got = c.GenNotifyUrl("/n");
    if (tc.want.empty()) {
      ASSERT_FALSE(got) << tc.host;
      // The error repeats the configured text, so a bad setting can be recognised from the
      // message.
      EXPECT_EQ(got.error().text(), "invalid NotifyHost URL: " + tc.host);
    } else {
      ASSERT_TRUE(got) << tc.host;
      EXPECT_EQ(*got, tc.want);
    }
  }
}

}  // namespace
}  // namespace client_test
}  // namespace orvane::certify::ali
