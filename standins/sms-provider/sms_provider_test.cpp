// The SMS provider stand-in over real HTTP: what it accepts and records, and
// each way a call is refused (tampered, replayed, stale, unknown key,
// missing or unreadable parameters), and its admin routes.
#include "standins/sms-provider/sms_provider.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/infra/sms/rpc_signature.h"
#include "pkg/http/client.h"

namespace orvane::standins::sms::sms_provider_test {
namespace {

using Json = nlohmann::json;
using Params = std::map<std::string, std::string>;

// Shift is in seconds and the result is UTC with a literal Z, so Now(-3600) gives the time one
// hour ago.
std::string Now(int64_t shift = 0) {
  std::time_t t = std::time(nullptr) + shift;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

// Gives a complete but unsigned parameter set. The caller picks the nonce, because the provider
// refuses one it has already accepted.
Params Call(const std::string& nonce, const std::string& phone = "8613800000000") {
  return {{"AccessKeyId", "id"},          {"Action", "SendSms"},          {"Format", "JSON"},
          {"PhoneNumbers", phone},        {"SignName", "Orvane"},         {"SignatureMethod", "HMAC-SHA1"},
          {"SignatureNonce", nonce},      {"SignatureVersion", "1.0"},    {"TemplateCode", "SMS_1"},
          {"TemplateParam", R"({"code":"1"})"}, {"Timestamp", Now()},     {"Version", "2017-05-25"}};
}

// Takes the parameters by value, so the caller's set stays unsigned. The right side of the
// assignment is evaluated first, so Sign sees the map before the Signature key is added.
Params Signed(Params p, const std::string& method = "POST", const std::string& secret = "secret") {
  p["Signature"] = orvane::sms::Sign(secret, method, p);
  return p;
}

// The result serves both as a POST body and, after "/?", as a query string. Keys and values are
// both encoded, so an '&' or '=' inside a value cannot split it.
std::string Form(const Params& p) {
  std::string out;
  for (const auto& [k, v] : p) out += (out.empty() ? "" : "&") + orvane::sms::PercentEncode(k) + "=" + orvane::sms::PercentEncode(v);
  return out;
}

class SmsProviderTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which Do reads back from port(). A failed start ends
  // the test before its body runs.
  void SetUp() override { ASSERT_TRUE(provider_.Start("127.0.0.1", 0)); }

  // A transport error is recorded as a test failure and gives a default response, so the empty
  // result is not dereferenced.
  http::ClientResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    http::ClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(provider_.port()) + target;
    r.body = body;
    if (!body.empty()) r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    auto resp = client_.Do(Context::Background(), r);
    EXPECT_TRUE(resp) << resp.error().text();
    return resp ? *resp : http::ClientResponse{};
  }
  std::string Code(const http::ClientResponse& r) { return Json::parse(r.body, nullptr, false).value("Code", ""); }

  // This id and secret must match the AccessKeyId in Call and the default secret in Signed.
  SmsProvider provider_{{{"id", "secret"}}};
  http::Client client_;
};

TEST_F(SmsProviderTest, AcceptsSignedCallsByPostAndGet) {
  auto posted = Do("POST", "/", Form(Signed(Call("n1"))));
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(Code(posted), "OK") << posted.body;
  // The method is part of what is signed, so this call has to be signed for GET. It also needs its
  // own nonce.
  auto got = Do("GET", "/?" + Form(Signed(Call("n2", "8613900000000"), "GET")));
  EXPECT_EQ(Code(got), "OK") << got.body;

  auto listed = Json::parse(Do("GET", "/admin/messages").body);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["phoneNumbers"], "8613800000000");
  EXPECT_EQ(listed[0]["templateParam"], R"({"code":"1"})");
  EXPECT_EQ(listed[1]["phoneNumbers"], "8613900000000");
  EXPECT_EQ(Do("DELETE", "/admin/messages").status, 204);
  EXPECT_TRUE(provider_.Messages().empty());
}

TEST_F(SmsProviderTest, RefusesWhatIsNotProperlySigned) {
  // The number is changed after signing, so the signature still covers the old one.
  Params tampered = Signed(Call("t1"));
  tampered["PhoneNumbers"] = "8600000000000";
  Params unknown = Call("t4");
  // Changed before signing, so the signature fits the parameters and the key id is what gets
  // refused.
  unknown["AccessKeyId"] = "nobody";
  Params unsigned_call = Call("t5");
  Params get_signed_as_post = Signed(Call("t6"), "GET");
  // The signed rows use different nonces, so none of them can be refused as a replay of another.
  struct {
    const char* name;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"tampered", Form(tampered), 400, "SignatureDoesNotMatch"},
      {"wrong secret", Form(Signed(Call("t2"), "POST", "guess")), 400, "SignatureDoesNotMatch"},
      {"method not signed", Form(get_signed_as_post), 400, "SignatureDoesNotMatch"},
      {"stale", Form(Signed([] { auto p = Call("t3"); p["Timestamp"] = Now(-3600); return p; }())), 400,
       "InvalidTimeStamp.Expired"},
      {"unknown key", Form(Signed(unknown)), 404, "InvalidAccessKeyId.NotFound"},
      {"no signature", Form(unsigned_call), 400, "MissingParameter"},
      {"broken escape", "Action=%zz", 400, "InvalidParameter"},
      {"repeated parameter", Form(Signed(Call("t7"))) + "&PhoneNumbers=1", 400, "InvalidParameter"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.name << ": " << r.body;
  }
  // A replayed call: the nonce was used.
  const std::string once = Form(Signed(Call("r1")));
  EXPECT_EQ(Code(Do("POST", "/", once)), "OK");
  EXPECT_EQ(Code(Do("POST", "/", once)), "SignatureNonceUsed");

  // Of the calls in this test, just the first sending of r1 was accepted.
  EXPECT_EQ(provider_.Messages().size(), 1u);
  auto rejected = Json::parse(Do("GET", "/admin/rejected").body);
  // One entry per table row plus the replay: 8 + 1 = 9.
  EXPECT_EQ(rejected.size(), std::size(cases) + 1);
}

TEST_F(SmsProviderTest, AnswersTheErrorCodeItWasGiven) {
  EXPECT_EQ(Do("PUT", "/admin/error", R"({"code":"isv.MOBILE_NUMBER_ILLEGAL","message":"bad number"})").status, 204);
  auto r = Do("POST", "/", Form(Signed(Call("e1"))));
  EXPECT_EQ(r.status, 200);
  auto body = Json::parse(r.body);
  EXPECT_EQ(body["Code"], "isv.MOBILE_NUMBER_ILLEGAL");
  EXPECT_EQ(body["Message"], "bad number");
  // A correctly signed call that gets the configured error is not recorded as a message.
  EXPECT_TRUE(provider_.Messages().empty());
  EXPECT_EQ(Do("PUT", "/admin/error", "not json").status, 400);
  EXPECT_EQ(Do("DELETE", "/admin/error").status, 204);
  // After the DELETE the same kind of call succeeds again, without a restart.
  EXPECT_EQ(Code(Do("POST", "/", Form(Signed(Call("e2"))))), "OK");
  EXPECT_EQ(Do("GET", "/elsewhere").status, 404);
}

}  // namespace
}  // namespace orvane::standins::sms::sms_provider_test
