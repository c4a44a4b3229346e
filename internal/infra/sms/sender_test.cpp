// The SMS channels: the provider's request signature against a vector worked
// out independently, the variables' JSON, the choice of sender, and the
// cloud channel against the provider stand-in (accepted, refused signature,
// provider error codes, provider down or silent).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/infra/log/capture_stderr.h"
#include "internal/infra/log/log.h"
#include "internal/infra/sms/cloud_sender.h"
#include "internal/infra/sms/rpc_signature.h"
#include "internal/infra/sms/sender.h"
#include "standins/sms-provider/sms_provider.h"

namespace orvane::sms {
namespace sender_test {
namespace {

using namespace std::chrono_literals;

// The nonce and the timestamp are constants here, which makes the signature reproducible. The
// values include a blank, quotes, "*", "~" and multi-byte characters, so that a slip in the
// encoding changes the expected text.
TEST(RpcSignature, MatchesAnIndependentlyComputedVector) {
  // Computed with Python's hmac and urllib.parse.quote(safe="-_.~").
  const std::map<std::string, std::string> params = {
      {"AccessKeyId", "testid"},
      {"Action", "SendSms"},
      {"Format", "JSON"},
      {"PhoneNumbers", "8613800000000"},
      {"SignName", "Orvane 平台"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", "45e25e9b-0a6f-4070-8c85-2956eda1b466"},
      {"SignatureVersion", "1.0"},
      {"TemplateCode", "SMS_1000"},
      {"TemplateParam", R"({"code":"123456","name":"a*b c~"})"},
      {"Timestamp", "2026-12-15T23:59:59Z"},
      {"Version", "2017-05-25"},
  };
  // The intermediate texts are checked before the signature, because a wrong signature alone would
  // not show which stage went wrong. Sorting is visible in the order of the names, and each
  // Chinese character becomes three %XX groups.
  EXPECT_EQ(CanonicalQuery(params),
            "AccessKeyId=testid&Action=SendSms&Format=JSON&PhoneNumbers=8613800000000&SignName=Orvane%20%E5%B9%B3%E5%8F"
            "%B0&SignatureMethod=HMAC-SHA1&SignatureNonce=45e25e9b-0a6f-4070-8c85-2956eda1b466&SignatureVersion=1.0&"
            "TemplateCode=SMS_1000&TemplateParam=%7B%22code%22%3A%22123456%22%2C%22name%22%3A%22a%2Ab%20c~%22%7D&"
            "Timestamp=2026-12-15T23%3A59%3A59Z&Version=2017-05-25");
  // Here the query has been encoded a second time: its "=" shows as %3D and its "&" as %26, while
  // the two "&" that separate method, path and query stay plain.
  EXPECT_TRUE(StringToSign("POST", params).starts_with("POST&%2F&AccessKeyId%3Dtestid%26Action%3DSendSms"));
  EXPECT_EQ(Sign("testsecret", "POST", params), "IJuwR1fEoe897Qlng5RD/Hp5C9K=");
  // The signature never signs itself.
  auto with_signature = params;
  with_signature["Signature"] = "anything";
  EXPECT_EQ(Sign("testsecret", "POST", with_signature), "IJuwR1fEoe897Qlng5RD/Hp5C9K=");
  // Same parameters, other key: the result has to depend on the secret.
  EXPECT_NE(Sign("othersecret", "POST", params), "IJuwR1fEoe897Qlng5RD/Hp5C9K=");
}

// "+" and the blank are separate cases because form encoding commonly writes a blank as "+"; here
// it has to be %20, and a real plus %2B. "é" shows that the encoding works on bytes: its two UTF-8
// bytes give two groups.
TEST(RpcSignature, PercentEncodingIsRfc3986) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"aZ09-_.~", "aZ09-_.~"}, {" ", "%20"}, {"*", "%2A"}, {"+", "%2B"},
               {"/", "%2F"},             {"é", "%C3%A9"}, {"=&", "%3D%26"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;
}

// The keys are given as z, a, m and must come out as a, m, z. The value of "a" ends in the three
// bytes of U+2028.
TEST(VarsJson, SortedKeysStringValuesAndHtmlEscapes) {
  auto json = VarsJson({{"z", "1"}, {"a", "<b>&\xe2\x80\xa8"}, {"m", "\"q\""}});
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json, R"({"a":"\u003cb\u003e\u0026\u2028","m":"\"q\"","z":"1"})");
  EXPECT_EQ(*VarsJson({}), "{}");
  // The byte 0xFF occurs in no valid UTF-8 text, so serialising must fail. Only the prefix is
  // compared, since the rest is the JSON library's wording.
  auto broken = VarsJson({{"k", "\xff"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("json marshal vars error: ")) << broken.error().text();
}

// Without cloud settings "dummy" still works, while "aliyun" reports the missing configuration.
TEST(GetSMSSender, ByChannelName) {
  config::SMSConfig none;
  EXPECT_TRUE(GetSMSSender("dummy", none));
  auto missing = GetSMSSender("aliyun", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "aliyun config is nil");
  // Other capitalisation and the empty name are refused like any unknown channel, and the name is
  // quoted back as it was given.
  for (const char* name : {"Aliyun", "DUMMY", ""}) {
    auto other = GetSMSSender(name, none);
    ASSERT_FALSE(other) << name;
    EXPECT_EQ(other.error().text(), std::string("channel ") + name + " not support");
  }
  config::SMSConfig with;
  // Only the building of a sender is checked; names under .invalid are reserved and resolve to no
  // host.
  with.aliyun = config::AliyunConfig{"sms.example.invalid", "id", "secret", "sign"};
  EXPECT_TRUE(GetSMSSender("aliyun", with));
}

// The names appear as "code username", the map's order joined with a blank, and the code's value
// must be absent from the captured log.
TEST(DummySender, LogsVariableNamesButNeverTheirValues) {
  log::testing::CaptureStderr capture;
  DummySender sender;
  EXPECT_TRUE(sender.SendTemplateMessage(Context::Background(), "8613800000000", "", {{"code", "493817"}, {"username", "ann"}}));
  capture.Restore();
  const std::string out = capture.Text();
  EXPECT_NE(out.find("dummy send template message: phone number: 8613800000000"), std::string::npos) << out;
  EXPECT_NE(out.find("vars: [code username]"), std::string::npos) << out;
  EXPECT_EQ(out.find("493817"), std::string::npos) << out;
}

// A bare host gains the scheme and a slash; a base URL that already ends in a slash must not gain
// a second one.
TEST(CloudSender, EndpointForms) {
  EXPECT_EQ(CloudSender({"dysms.example.com", "i", "s", "n"}).url(), "https://dysms.example.com/");
  EXPECT_EQ(CloudSender({"http://127.0.0.1:8080/", "i", "s", "n"}).url(), "http://127.0.0.1:8080/");
}

// Send fails before it touches the client, so nothing has to listen on that port.
TEST(CloudSender, RefusesFreeText) {
  CloudSender sender({"http://127.0.0.1:1", "i", "s", "n"});
  EXPECT_FALSE(sender.Send(Context::Background(), "1", "hello"));
}

// Runs a provider on the loopback address for each test; googletest builds a new fixture every
// time, so recorded messages and set errors do not carry over.
class CloudSenderWithProvider : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so Conf, which asks the provider for its port, may
  // be called only after this has succeeded.
  void SetUp() override { ASSERT_TRUE(provider_.Start("127.0.0.1", 0)); }
  config::AliyunConfig Conf(std::string secret = "key-secret") {
    return {"http://127.0.0.1:" + std::to_string(provider_.port()), "key-id", std::move(secret), "Orvane"};
  }
  // The account matches Conf's default secret; a test that passes another secret to Conf gets its
  // signature refused.
  standins::sms::SmsProvider provider_{{{"key-id", "key-secret"}}};
};

// Follows the values through the whole path: JSON, percent-encoding, signature check and the
// provider's decoding.
TEST_F(CloudSenderWithProvider, DeliversASignedSendSms) {
  CloudSender sender(Conf());
  auto sent = sender.SendTemplateMessage(Context::Background(), "8613800000000", "SMS_42",
                                         {{"code", "123456"}, {"name", "a&b c*"}});
  ASSERT_TRUE(sent) << sent.error().text();
  // A second call signs with a fresh nonce and is accepted as well.
  ASSERT_TRUE(sender.SendTemplateMessage(Context::Background(), "8613900000000", "SMS_42", {}));
  auto got = provider_.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].access_key_id, "key-id");
  EXPECT_EQ(got[0].phone_numbers, "8613800000000");
  EXPECT_EQ(got[0].sign_name, "Orvane");
  EXPECT_EQ(got[0].template_code, "SMS_42");
  EXPECT_EQ(got[0].template_param, R"({"code":"123456","name":"a\u0026b c*"})");
  // A message without variables still carries an empty JSON object, not an empty parameter.
  EXPECT_EQ(got[1].template_param, "{}");
  EXPECT_TRUE(provider_.Rejected().empty());
}

// Covers two sorts of refusal: one caused by the request's own signature, and one the provider is
// told to give to a correctly signed request.
TEST_F(CloudSenderWithProvider, ProviderCodesOtherThanOkFailTheSend) {
  // A wrong secret: the provider refuses the signature; the secret itself
  // appears in no error text.
  CloudSender wrong(Conf("not-the-secret"));
  auto refused = wrong.SendTemplateMessage(Context::Background(), "1", "SMS_1", {{"code", "1"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("send sms failed, send template message error,code: "
                                                 "SignatureDoesNotMatch, message: "))
      << refused.error().text();
  EXPECT_EQ(refused.error().text().find("not-the-secret"), std::string::npos);
  EXPECT_EQ(provider_.Rejected(), std::vector<std::string>{"SignatureDoesNotMatch"});

  // From here until ClearError the provider answers with this code, although the next sender uses
  // the right secret.
  provider_.SetError("isv.BUSINESS_LIMIT_CONTROL", "too many");
  CloudSender sender(Conf());
  auto limited = sender.SendTemplateMessage(Context::Background(), "1", "SMS_1", {{"code", "777"}});
  ASSERT_FALSE(limited);
  // The whole text is fixed here: SendTemplateMessage's prefix, then the code and message from the
  // answer, then the template and the variables from the request.
  EXPECT_EQ(limited.error().text(),
            R"(send sms failed, send template message error,code: isv.BUSINESS_LIMIT_CONTROL, message: too many, )"
            R"(template: SMS_1, vars: {"code":"777"})");
  // Neither refused call may have been recorded as a message.
  EXPECT_TRUE(provider_.Messages().empty());
  provider_.ClearError();
  // The same sender succeeds once the error is cleared, so a failed call leaves nothing behind
  // that blocks later ones.
  EXPECT_TRUE(sender.SendTemplateMessage(Context::Background(), "1", "SMS_1", {}));
}

// Uses plain sockets in place of the provider to produce two transport failures: a refused
// connection, and a connection that is never answered.
TEST(CloudSenderTransport, ProviderDownOrSilentFailsWithinTheCallersTime) {
  // Down: a port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind picks a free port. The socket never listens; it only finds a
  // port number that was free a moment ago.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // getsockname needs the buffer size on entry and writes the bound address into addr, which is
  // how the chosen port becomes known.
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is stored in network byte order and must be converted before it goes into the URL.
  const int port = ntohs(addr.sin_port);
  ::close(probe);
  CloudSender down({"http://127.0.0.1:" + std::to_string(port), "i", "s", "n"});
  auto refused = down.SendTemplateMessage(Context::Background(), "1", "SMS_1", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("send sms failed, ")) << refused.error().text();

  // Silent: the kernel accepts the connection into the backlog, nobody ever
  // answers; the caller's deadline ends the call.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // addr still holds the first port after getsockname; 0 asks the system to choose again.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening without ever calling accept is enough for the TCP handshake to finish, so the client
  // connects and then waits for a response.
  ASSERT_EQ(::listen(silent, 8), 0);
  len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  CloudSender hanging({"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "i", "s", "n"});
  // The 300 ms deadline is far below the sender's own 10 seconds and reaches the HTTP client
  // through the context. The socket is closed only after the call returns; closing it earlier
  // would turn the silence into a refused or reset connection.
  auto timed_out = hanging.SendTemplateMessage(Context::Background().WithTimeout(300ms), "1", "SMS_1", {});
  ::close(silent);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().text().starts_with("send sms failed, ")) << timed_out.error().text();
}

}  // namespace
}  // namespace sender_test
}  // namespace orvane::sms
