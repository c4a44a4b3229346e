// The SMS API schema: one REST route (SendTemplateSms has none), the field
// numbers, JSON names and scene values clients rely on, how bodies decode,
// and the request rules with their exact texts.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "api/protogen/v1alpha1/sms/sms.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/protojson/protojson.h"
#include "pkg/validate/validate.h"

namespace orvane::sms_schema_test {
namespace {

namespace sp = v1alpha1::sms;
using google::protobuf::DescriptorPool;

// Gives "number:jsonName" for each field in declaration order, so one comparison pins the wire
// number, the JSON name and the order together.
std::vector<std::string> Fields(const google::protobuf::Descriptor* d) {
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(std::to_string(d->field(i)->number()) + ":" + d->field(i)->json_name());
  return out;
}

TEST(SmsSchema, OnlyTheVerificationCodeHasARoute) {
  // The generated pool finds the service by its full proto name, package included.
  const auto* sd = DescriptorPool::generated_pool()->FindServiceByName("v1alpha1.sms.Sms");
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->method_count(), 2);
  const auto* send = sd->FindMethodByName("SendVerificationCode");
  ASSERT_NE(send, nullptr);
  const auto& rule = send->options().GetExtension(google::api::http);
  // The verb is a oneof, so post() would return an empty string if the route used another verb.
  EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kPost);
  EXPECT_EQ(rule.post(), "/apis/orvane.io/v1alpha1/sms/verification");
  EXPECT_EQ(rule.body(), "*");
  const auto* tmpl = sd->FindMethodByName("SendTemplateSms");
  ASSERT_NE(tmpl, nullptr);
  // Asks for presence, because GetExtension on a method without the option would just return an
  // empty rule.
  EXPECT_FALSE(tmpl->options().HasExtension(google::api::http));
  EXPECT_FALSE(send->client_streaming() || send->server_streaming() || tmpl->client_streaming() ||
               tmpl->server_streaming());
}

TEST(SmsSchema, FieldsAndScenes) {
  EXPECT_EQ(Fields(sp::SendVerificationCodeRequest::descriptor()),
            (std::vector<std::string>{"1:phone", "2:countryCode", "3:scene"}));
  EXPECT_EQ(Fields(sp::SendTemplateSmsRequest::descriptor()),
            (std::vector<std::string>{"1:userId", "2:templateCode", "3:templateVars", "4:username"}));
  // field() takes a position, not a field number: index 2 is templateVars, whose number is 3.
  EXPECT_TRUE(sp::SendTemplateSmsRequest::descriptor()->field(2)->is_map());
  EXPECT_EQ(sp::SendVerificationCodeResponse::descriptor()->field_count(), 0);
  EXPECT_EQ(sp::SendTemplateSmsResponse::descriptor()->field_count(), 0);
  EXPECT_EQ(sp::Scene_Name(sp::Login), "Login");
  EXPECT_EQ(sp::Scene_Name(sp::Register), "Register");
  EXPECT_EQ(sp::Scene_Name(sp::ChangePhone), "ChangePhone");
  EXPECT_EQ(static_cast<int>(sp::ChangePhone), 2);
}

TEST(SmsSchema, BodiesDecodeLeniently) {
  // `scene` is compared for bodies that decode; in the failing rows it is a filler.
  struct {
    const char* body;
    bool ok;
    sp::Scene scene;
  } cases[] = {
      {R"({"phone":"1","countryCode":"86","scene":"ChangePhone"})", true, sp::ChangePhone},
      {R"({"phone":"1","country_code":"86","scene":2})", true, sp::ChangePhone},
      {R"({"phone":"1","countryCode":"86"})", true, sp::Login},
      {R"({"phone":"1","unknown":{"x":1}})", true, sp::Login},
      {R"({})", true, sp::Login},
      {R"({"scene":"Nowhere"})", false, sp::Login},
      {R"({"phone":1})", false, sp::Login},
      {R"(not json)", false, sp::Login},
  };
  // The rows show that camelCase and snake_case keys both work, that a scene may be a name or a
  // number, that unknown keys are skipped and that a missing scene reads as Login. An unknown
  // scene name or a number for the phone is refused.
  for (const auto& c : cases) {
    sp::SendVerificationCodeRequest req;
    auto r = protojson::Unmarshal(c.body, &req);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(req.scene(), c.scene) << c.body;
    }
  }
}

TEST(SmsSchema, PhoneAndCountryCodeCountCharactersNotBytes) {
  // wide(63) is 189 bytes long but 63 characters, so it passes a limit of 63 only if characters
  // are counted.
  auto wide = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xe5\x90\x8d";  // one character, three bytes
    return s;
  };
  constexpr const char* kRule = "value length must be between 1 and 63 runes, inclusive";
  sp::SendVerificationCodeRequest req;
  req.set_phone(wide(63));
  req.set_country_code("86");
  EXPECT_TRUE(validate::ValidateAll(&req));
  // The country code set above stays valid, so the one expected record is about the phone.
  req.set_phone(wide(64));
  auto long_phone = validate::ValidateAll(&req);
  ASSERT_FALSE(long_phone);
  EXPECT_EQ(long_phone.error().text(), std::string("invalid SendVerificationCodeRequest.Phone: ") + kRule);

  // Empty strings have 0 characters, below the minimum of 1, so both fields fail and are reported
  // in field order.
  sp::SendVerificationCodeRequest empty;
  auto both = validate::ValidateAll(&empty);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), std::string("invalid SendVerificationCodeRequest.Phone: ") + kRule +
                                     "; invalid SendVerificationCodeRequest.CountryCode: " + kRule);
  // Passes with nothing set, not even a user or a template code.
  sp::SendTemplateSmsRequest any;  // no rules
  EXPECT_TRUE(validate::ValidateAll(&any));
}

}  // namespace
}  // namespace orvane::sms_schema_test
