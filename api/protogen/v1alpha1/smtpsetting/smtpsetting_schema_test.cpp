// The SMTP setting API schema: its service with the three REST routes, the
// field numbers clients rely on, and the field rules with their exact texts.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <functional>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/smtpsetting/smtpsetting.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/validate/validate.h"

namespace orvane::smtpsetting_schema_test {
namespace {

namespace ss = v1alpha1::smtpsetting;
using google::protobuf::DescriptorPool;

// Compares the methods with the table by position, so their order in the .proto counts as well as
// their names, types and routes.
TEST(SmtpSettingSchema, ServiceMethodsAndRoutes) {
  const auto* sd = DescriptorPool::generated_pool()->FindServiceByName("v1alpha1.smtpsetting.SmtpSetting");
  ASSERT_NE(sd, nullptr);
  struct Want {
    const char* method;
    const char* input;
    const char* output;
    const char* verb;
    const char* path;
    const char* body;
  } want[] = {
      {"SetSmtpServer", "SetSmtpServerRequest", "SetSmtpServerResponse", "PUT", "/apis/orvane.io/v1alpha1/smtp-setting",
       "*"},
      {"GetSmtpServer", "GetSmtpServerRequest", "GetSmtpServerResponse", "GET", "/apis/orvane.io/v1alpha1/smtp-setting",
       ""},
      {"SmtpServerConnTest", "SmtpConnTestRequest", "SmtpConnTestResponse", "POST",
       "/apis/orvane.io/v1alpha1/smtp-setting/conn-test", "*"},
  };
  // Guards the loop: with any other count, method(i) and want[i] would not line up.
  ASSERT_EQ(sd->method_count(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto* m = sd->method(i);
    const Want& w = want[i];
    SCOPED_TRACE(w.method);
    EXPECT_EQ(m->name(), w.method);
    EXPECT_EQ(m->input_type()->name(), w.input);
    EXPECT_EQ(m->output_type()->name(), w.output);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    // A method without the option yields an empty rule. Its verb and path then stay "" and the
    // comparisons below fail instead of the test crashing.
    const auto& rule = m->options().GetExtension(google::api::http);
    std::string verb, path;
    // Brings the oneof into one verb and one path. A verb without a case here leaves both empty,
    // so a new kind of route needs its own case before the table can expect it.
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet: verb = "GET", path = rule.get(); break;
      case google::api::HttpRule::kPut: verb = "PUT", path = rule.put(); break;
      case google::api::HttpRule::kPost: verb = "POST", path = rule.post(); break;
      default: break;
    }
    EXPECT_EQ(verb, w.verb);
    EXPECT_EQ(path, w.path);
    EXPECT_EQ(rule.body(), w.body);
    // Further routes bound to the same method would not show up in the checks above.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
}

TEST(SmtpSettingSchema, FieldNumbersAndJsonNames) {
  auto fields = [](const google::protobuf::Descriptor* d) {
    std::vector<std::string> out;
    for (int i = 0; i < d->field_count(); ++i) {
      out.push_back(std::to_string(d->field(i)->number()) + ":" + d->field(i)->json_name());
    }
    return out;
  };
  // The set request and the get response share one list, so a setting added to one of them has to
  // be added to the other with the same number.
  const std::vector<std::string> settings = {"1:host", "2:port", "3:ssl", "4:starttls",
                                             "5:from", "6:user", "7:password"};
  EXPECT_EQ(fields(ss::SetSmtpServerRequest::descriptor()), settings);
  EXPECT_EQ(fields(ss::GetSmtpServerResponse::descriptor()), settings);
  // The numbers part from the settings after 5: user is 6 there but 8 here, and 6 is not used.
  // Bytes of one message can't be parsed as the other.
  EXPECT_EQ(fields(ss::SmtpConnTestRequest::descriptor()),
            (std::vector<std::string>{"1:host", "2:port", "3:ssl", "4:starttls", "5:from", "7:to", "8:user",
                                      "9:password"}));
  for (const auto* d : {ss::SetSmtpServerResponse::descriptor(), ss::GetSmtpServerRequest::descriptor(),
                        ss::SmtpConnTestResponse::descriptor()}) {
    EXPECT_EQ(d->field_count(), 0) << d->name();
  }
}

constexpr char kHost[] = "value must be a valid hostname, or ip address";
constexpr char kPort[] = "value must be greater than 0";
constexpr char kEmail[] = "value must be a valid email address";

// The smallest request that passes: the four ruled fields are set, while ssl, starttls, user and
// password stay at their defaults. Each case below changes one field of it, so an expected failure
// has a single source.
ss::SmtpConnTestRequest ValidTest() {
  ss::SmtpConnTestRequest r;
  r.set_host("smtp.example.org");
  r.set_port(587);
  r.set_from("noreply@example.org");
  r.set_to("ann@example.org");
  return r;
}

std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

TEST(SmtpSettingValidation, ConnTestRequestRules) {
  const std::string p = "invalid SmtpConnTestRequest.";
  // Strings on both sides of the limits: a host part may have 63 characters but not 64, and 65 is
  // one more than the 64 allowed before the @ of an address.
  const std::string a63(63, 'a'), a64(64, 'a'), l65(65, 'x');
  // `change` edits the request in place. The lambdas that use a63, a64 or l65 capture them by
  // reference, which holds because the table lives in the same scope.
  struct Case {
    const char* name;
    std::function<void(ss::SmtpConnTestRequest&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"ipv4 host", [](auto& r) { r.set_host("192.0.2.7"); }, ""},
      {"ipv6 host", [](auto& r) { r.set_host("2001:db8::1"); }, ""},
      {"host in capitals with a trailing dot", [](auto& r) { r.set_host("SMTP.Example.ORG."); }, ""},
      {"host part of 63", [&](auto& r) { r.set_host(a63 + ".org"); }, ""},
      {"display name before the sender", [](auto& r) { r.set_from("Platform <noreply@example.org>"); }, ""},
      {"empty host", [](auto& r) { r.set_host(""); }, p + "Host: " + kHost},
      {"host with an underscore", [](auto& r) { r.set_host("smtp_1.example.org"); }, p + "Host: " + kHost},
      {"host part of 64", [&](auto& r) { r.set_host(a64 + ".org"); }, p + "Host: " + kHost},
      {"port 0", [](auto& r) { r.set_port(0); }, p + "Port: " + kPort},
      {"negative port", [](auto& r) { r.set_port(-25); }, p + "Port: " + kPort},
      {"recipient domain begins with a hyphen", [](auto& r) { r.set_to("ann@-example.org"); },
       p + "To: " + kEmail + " | caused by: hostname parts cannot begin with hyphens"},
      {"local part of 65", [&](auto& r) { r.set_from(l65 + "@example.org"); },
       p + "From: " + kEmail + " | caused by: email address local phrase cannot exceed 64 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one change does not carry over into the next.
    auto r = ValidTest();
    c.change(r);
    // An e-mail failure has a second part after " | caused by: " with the specific reason; host
    // and port failures end with the rule's text.
    EXPECT_EQ(Text(validate::ValidateAll(&r)), c.want);
  }

  // Nothing set: four failures in field order (the e-mail causes are the
  // address parser's).
  ss::SmtpConnTestRequest empty;
  auto all = validate::ValidateAll(&empty);
  ASSERT_FALSE(all);
  const auto* multi = all.error().payload<validate::MultiError>();
  ASSERT_NE(multi, nullptr);
  std::vector<std::string> fields;
  // Reduces each record to its field name, which checks number and order of the failures without
  // their texts.
  for (const auto& e : multi->AllErrors()) fields.push_back(e.payload<validate::ValidationError>()->Field());
  EXPECT_EQ(fields, (std::vector<std::string>{"Host", "Port", "From", "To"}));
  // Compares the beginning only, up to "From: ", because what follows includes the address
  // parser's wording for an empty address.
  EXPECT_TRUE(Text(all).starts_with(p + "Host: " + kHost + "; " + p + "Port: " + kPort + "; " + p + "From: "))
      << Text(all);
}

TEST(SmtpSettingValidation, SetRequestRulesAndTheUnruledMessages) {
  ss::SetSmtpServerRequest empty;
  auto all = validate::ValidateAll(&empty);
  ASSERT_FALSE(all);
  const auto* multi = all.error().payload<validate::MultiError>();
  ASSERT_NE(multi, nullptr);
  // Three records rather than the four of the connection test, since this request has no
  // recipient.
  ASSERT_EQ(multi->AllErrors().size(), 3u);
  // The expected text ends at the sender's rule; the parser's cause after it is left open.
  EXPECT_TRUE(Text(all).starts_with("invalid SetSmtpServerRequest.Host: " + std::string(kHost) +
                                    "; invalid SetSmtpServerRequest.Port: " + kPort +
                                    "; invalid SetSmtpServerRequest.From: " + kEmail))
      << Text(all);

  // An IP address is accepted as host here too, and the three ruled fields are enough to pass.
  ss::SetSmtpServerRequest ok;
  ok.set_host("127.0.0.1");
  ok.set_port(25);
  ok.set_from("noreply@example.org");
  EXPECT_EQ(Text(validate::ValidateAll(&ok)), "");  // user and password carry no rule

  ss::GetSmtpServerResponse response;  // declares no rules, whatever it holds
  // In either request a port of -1 would fail the rule that it be greater than 0.
  response.set_port(-1);
  EXPECT_EQ(Text(validate::ValidateAll(&response)), "");
}

}  // namespace
}  // namespace orvane::smtpsetting_schema_test
