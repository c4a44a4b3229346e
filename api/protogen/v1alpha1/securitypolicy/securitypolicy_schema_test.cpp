// The security-policy API schema as clients see it: the service and its 16
// REST routes served by the gateway, the field numbers and names of the wire
// contract, the password-rule enumeration, and the messages in JSON.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/securitypolicy/securitypolicy.grpc.pb.h"
#include "api/protogen/v1alpha1/securitypolicy/securitypolicy.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::securitypolicy_schema_test {
namespace {

namespace sp = v1alpha1::securitypolicy;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::ErrorMessage;
using testsupport::FieldSignature;
using testsupport::MessageJson;

// Used for the descriptor lookup, the comparison with the generated service name and the route
// fixture, so the three cannot drift apart.
constexpr const char* kService = "v1alpha1.securitypolicy.SecurityPolicy";
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1/securitypolicy";

// Gives null when the service is not in the generated pool. The first test asserts on that; the
// message test below dereferences the result directly.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

// Each Get is a GET without body, each Set a PUT with the whole body, pairwise
// on one path.
TEST(SecurityPolicySchema, ServiceMethodsInOrderWithTheirMessagesAndRoutes) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sp::SecurityPolicy::service_full_name(), std::string(kService));
  // One entry covers a Get and the Set after it, so the order must be the declaration order of the
  // service. Method i belongs to want[i / 2]: method 9 is odd and falls on entry 4, giving
  // SetUserSessionLimit on /sessionlimit/user.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PasswordPolicy", "/password"},
      {"AccountLockoutPolicy", "/accountlockout"},
      {"LogoutPolicy", "/logout"},
      {"SessionTimeout", "/sessiontimeout"},
      {"UserSessionLimit", "/sessionlimit/user"},
      {"SystemSessionLimit", "/sessionlimit/system"},
      {"TimeSessionLimit", "/sessionlimit/time"},
      {"MFA", "/mfa"},
  };
  // Fatal on purpose: eight entries cover the indexes 0 to 15, and a further method would read
  // past the end of want.
  ASSERT_EQ(sd->method_count(), 16);
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    const bool get = i % 2 == 0;
    const auto& [subject, path] = want[i / 2];
    EXPECT_EQ(m->name(), (get ? "Get" : "Set") + subject);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.securitypolicy." + m->name() + "Request");
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.securitypolicy." + m->name() + "Response");
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.securitypolicy.SecurityPolicy/" + m->name());
    // Without the extension GetExtension would return a default rule and the checks below would
    // fail with less telling messages, so its absence stops the test here.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    if (get) {
      EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kGet);
      EXPECT_EQ(rule.get(), kPrefix + path);
      EXPECT_EQ(rule.body(), "");
    } else {
      EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kPut);
      EXPECT_EQ(rule.put(), kPrefix + path);
      // The star binds the whole JSON body to the request message, which leaves no field for the
      // query string to fill. The route test relies on this with /accountlockout?enabled=true.
      EXPECT_EQ(rule.body(), "*");
    }
    EXPECT_EQ(rule.response_body(), "");
    // Additional bindings would open further paths to the same method that the table above does
    // not list.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
}

TEST(SecurityPolicySchema, MessagesInDeclarationOrderWithTheirFields) {
  // The three shared signatures are used for a Get response and the matching Set request, so a
  // field changed on one side only fails. The form is name=number:type, separated by blanks, with
  // [] before the type of a repeated field.
  const std::string lockout =
      "enabled=1:bool max_login_failures=2:int32 max_failures_wait_seconds=3:int32 failure_reset_seconds=4:int32";
  const std::string limit = "enabled=1:bool number=2:int32";
  const std::string window = "enabled=1:bool start=2:string end=3:string";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PasswordPolicyInfo", "type=1:PasswordPolicyType value=2:string"},
      {"GetPasswordPolicyRequest", ""},
      {"GetPasswordPolicyResponse", "items=1:[]PasswordPolicyInfo"},
      {"SetPasswordPolicyRequest", "items=1:[]PasswordPolicyInfo"},
      {"SetPasswordPolicyResponse", ""},
      {"GetAccountLockoutPolicyRequest", ""},
      {"GetAccountLockoutPolicyResponse", lockout},
      {"SetAccountLockoutPolicyRequest", lockout},
      {"SetAccountLockoutPolicyResponse", ""},
      {"GetLogoutPolicyRequest", ""},
      {"GetLogoutPolicyResponse", "enabled=1:bool"},
      {"SetLogoutPolicyRequest", "enabled=1:bool"},
      {"SetLogoutPolicyResponse", ""},
      {"GetSessionTimeoutRequest", ""},
      {"GetSessionTimeoutResponse", "timeout_seconds=1:int32"},
      {"SetSessionTimeoutRequest", "timeout_seconds=1:int32"},
      {"SetSessionTimeoutResponse", ""},
      {"GetUserSessionLimitRequest", ""},
      {"GetUserSessionLimitResponse", limit},
      {"SetUserSessionLimitRequest", limit},
      {"SetUserSessionLimitResponse", ""},
      {"GetSystemSessionLimitRequest", ""},
      {"GetSystemSessionLimitResponse", limit},
      {"SetSystemSessionLimitRequest", limit},
      {"SetSystemSessionLimitResponse", ""},
      {"GetTimeSessionLimitRequest", ""},
      {"GetTimeSessionLimitResponse", window},
      {"SetTimeSessionLimitRequest", window},
      {"SetTimeSessionLimitResponse", ""},
      {"GetMFARequest", ""},
      {"GetMFAResponse", "enabled=1:bool"},
      {"SetMFARequest", "enabled=1:bool"},
      {"SetMFAResponse", ""},
  };
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.securitypolicy");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->extension_count(), 0);
  // Fatal because the loop indexes want by message position. A new message needs a row at the
  // place where it is declared, not at the end.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    // Compares names, numbers and types in one string, so renumbering a field fails even if its
    // name and type stay the same.
    EXPECT_EQ(FieldSignature(d), want[i].second);
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      // No field tracks whether it was set, so a receiver cannot tell an omitted number from 0 or
      // an omitted flag from false. Marking a field optional would change that and fail here.
      EXPECT_FALSE(fd->has_presence()) << fd->name();
      // No field overrides its JSON name, so the default lowerCamelCase form applies. The two
      // checks after the loop show it on names with several words.
      EXPECT_FALSE(fd->has_json_name()) << fd->name();
    }
  }
  EXPECT_EQ(sp::SetAccountLockoutPolicyRequest::descriptor()->FindFieldByName("max_failures_wait_seconds")->json_name(),
            "maxFailuresWaitSeconds");
  EXPECT_EQ(sp::SetSessionTimeoutRequest::descriptor()->FindFieldByName("timeout_seconds")->json_name(),
            "timeoutSeconds");
}

TEST(SecurityPolicySchema, PasswordPolicyTypeTable) {
  const EnumDescriptor* e = sp::PasswordPolicyType_descriptor();
  EXPECT_EQ(e->full_name(), "v1alpha1.securitypolicy.PasswordPolicyType");
  const std::vector<std::string> want = {"MinimumLengthLabel",       "NotRecentlyUsedLabel",     "NotUsernameLabel",
                                         "NotEmailLabel",            "DigitsLabel",              "UppercaseCharactersLabel",
                                         "LowercaseCharactersLabel", "SpecialCharactersLabel",   "ExpirePasswordLabel"};
  ASSERT_EQ(e->value_count(), static_cast<int>(want.size()));
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->name(), want[i]);
    // Numbers must run from 0 without gaps in table order, giving 0 to 8 for the nine values. The
    // checks below take 9 and -1 as the nearest numbers outside.
    EXPECT_EQ(e->value(i)->number(), i);
  }
  EXPECT_FALSE(sp::PasswordPolicyType_IsValid(9));
  EXPECT_FALSE(sp::PasswordPolicyType_IsValid(-1));
  sp::PasswordPolicyType v{};
  EXPECT_TRUE(sp::PasswordPolicyType_Parse("ExpirePasswordLabel", &v));
  EXPECT_EQ(v, sp::ExpirePasswordLabel);
  // Parsing a value name is case-sensitive: the same word with a small first letter is rejected.
  EXPECT_FALSE(sp::PasswordPolicyType_Parse("expirePasswordLabel", &v));
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

class SecurityPolicyRoutes : public testsupport::GatewayRoutesTest {
 protected:
  // Hands the service name to the base fixture, which supplies Lookup, Serve, the recorded calls_
  // and the fail_with_ error used by the tests below.
  SecurityPolicyRoutes() : GatewayRoutesTest(kService) {}
};

TEST_F(SecurityPolicyRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;  // after the prefix
    const char* body;
    const char* method;
    const char* request;  // the request the method got, as JSON
  };
  // There are 17 rows for 16 methods, as PUT /password comes twice, with a body and without. For
  // the lockout row the query says enabled=true and the body false; the expected request has
  // false, so the query is ignored. Its body mixes snake_case and camelCase names, while the
  // expected JSON is camelCase throughout.
  const Case cases[] = {
      // GET routes have nothing to bind: not even a malformed query is read.
      {"GET", "/password?x=%zz", "", "GetPasswordPolicy", "{}"},
      // Enumerations by name or number, an undeclared number kept; names of
      // either spelling; unknown members dropped.
      {"PUT", "/password",
       R"({"items":[{"type":"DigitsLabel","value":"2"},{"type":8,"value":"90"},{"type":42}],"extra":true})",
       "SetPasswordPolicy",
       R"({"items":[{"type":"DigitsLabel","value":"2"},{"type":"ExpirePasswordLabel","value":"90"},)"
       R"({"type":42,"value":""}]})"},
      {"PUT", "/password", "", "SetPasswordPolicy", R"({"items":[]})"},
      {"GET", "/accountlockout", "", "GetAccountLockoutPolicy", "{}"},
      {"PUT", "/accountlockout?enabled=true",
       R"({"enabled":false,"max_login_failures":3,"maxFailuresWaitSeconds":60,"failure_reset_seconds":-1})",
       "SetAccountLockoutPolicy",
       R"({"enabled":false,"maxLoginFailures":3,"maxFailuresWaitSeconds":60,"failureResetSeconds":-1})"},
      {"GET", "/logout", "", "GetLogoutPolicy", "{}"},
      {"PUT", "/logout", R"({"enabled":true})", "SetLogoutPolicy", R"({"enabled":true})"},
      {"GET", "/sessiontimeout", "", "GetSessionTimeout", "{}"},
      {"PUT", "/sessiontimeout", R"({"timeout_seconds":3600})", "SetSessionTimeout", R"({"timeoutSeconds":3600})"},
      {"GET", "/sessionlimit/user", "", "GetUserSessionLimit", "{}"},
      {"PUT", "/sessionlimit/user", R"({"enabled":true,"number":2})", "SetUserSessionLimit",
       R"({"enabled":true,"number":2})"},
      {"GET", "/sessionlimit/system", "", "GetSystemSessionLimit", "{}"},
      {"PUT", "/sessionlimit/system", "{}", "SetSystemSessionLimit", R"({"enabled":false,"number":0})"},
      {"GET", "/sessionlimit/time", "", "GetTimeSessionLimit", "{}"},
      {"PUT", "/sessionlimit/time", R"({"enabled":true,"start":"1700000000000","end":"1700003600000"})",
       "SetTimeSessionLimit", R"({"enabled":true,"start":"1700000000000","end":"1700003600000"})"},
      {"GET", "/mfa", "", "GetMFA", "{}"},
      {"PUT", "/mfa", R"({"enabled":true})", "SetMFA", R"({"enabled":true})"},
  };
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // Lookup takes the path alone, so the query is cut off. Without a question mark find returns
    // npos and substr keeps the whole target.
    auto found = Lookup(c.verb, target.substr(0, target.find('?')));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha1.securitypolicy.SecurityPolicy/") + c.method);

    // Emptied before each request so that the count below belongs to this row alone.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    // Reported without leaving the test, so the other routes are still tried. The continue keeps
    // calls_[0] from being read when no call was recorded.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // The map is keyed by method name, so this counts distinct methods and the second PUT /password
  // does not add to it. A method without a row in the table would leave it short of 16.
  EXPECT_EQ(reached.size(), 16u);
}

TEST_F(SecurityPolicyRoutes, UndecodableBodiesAnswer400WithoutCallingTheMethod) {
  // The bodies fail for different reasons: an unknown enumeration name, an object where a list
  // belongs, a list where an object belongs, a wrong type, and text that is not JSON. 2147483648
  // is one more than the largest int32, and 1.5 has a fraction that an integer field cannot hold.
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/password", R"({"items":[{"type":"Digits","value":"1"}]})"},  // a name outside the table
      {"/password", R"({"items":{"type":"DigitsLabel"}})"},
      {"/accountlockout", "[]"},
      {"/sessiontimeout", R"({"timeoutSeconds":2147483648})"},
      {"/sessiontimeout", R"({"timeoutSeconds":1.5})"},
      {"/logout", R"({"enabled":"yes"})"},
      {"/mfa", "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    calls_.clear();
    http::Response r = Serve("PUT", std::string(kPrefix) + c.path, c.body);
    EXPECT_EQ(r.status, 400);
    // Code 3 is INVALID_ARGUMENT in gRPC, which the gateway answers with HTTP 400. Only the start
    // of the body is fixed here, since the message after it depends on the decoder.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_NE(ErrorMessage(r), "");
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(SecurityPolicyRoutes, MethodErrorsAndPathsWithoutARoute) {
  // Makes the method itself fail. The body sent next decodes without trouble, so the 400 comes
  // from the method's status and not from decoding, and its message must arrive word for word.
  fail_with_ = rpc::StatusError(rpc::Code::kInvalidArgument,
                                "invalid SetSessionTimeoutRequest.TimeoutSeconds: value must be greater than or equal to 3600");
  http::Response r = Serve("PUT", std::string(kPrefix) + "/sessiontimeout", R"({"timeoutSeconds":600})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
  EXPECT_EQ(ErrorMessage(r), "invalid SetSessionTimeoutRequest.TimeoutSeconds: value must be greater than or equal to 3600");
  // If the error stayed set, a path below that wrongly reached a method would answer with it
  // instead of 200, and the status check would not notice.
  fail_with_.reset();

  // Drops whatever the failing request recorded, so that the final check for no calls speaks only
  // of the paths below.
  calls_.clear();
  // Near misses of real routes: a wrong verb on a known path, the bare prefix, a path that stops
  // one segment early or goes one too far, and a capital letter, since matching is case-sensitive.
  struct {
    const char* verb;
    const char* path;
  } none[] = {{"POST", "/password"}, {"DELETE", "/mfa"},        {"GET", "/sessionlimit"},
              {"PUT", "/sessionlimit"}, {"GET", ""},            {"GET", "/sessionlimit/user/x"},
              {"PATCH", "/logout"},  {"GET", "/Password"}};
  for (const auto& c : none) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.path);
    EXPECT_FALSE(Lookup(c.verb, std::string(kPrefix) + c.path));
    // Asks only that the answer is not a success; the exact status is left open.
    EXPECT_NE(Serve(c.verb, std::string(kPrefix) + c.path).status, 200);
  }
  EXPECT_TRUE(calls_.empty());
}

// ---------------------------------------------------------------------------
// JSON forms

TEST(SecurityPolicyJson, ResponsesWriteEveryFieldUnderItsJsonName) {
  struct Case {
    const char* name;
    // A factory is used because a unique_ptr could not be copied out of the braced list into the
    // array. Each lambda returns its concrete type, which converts to a pointer to the base class.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* json;
  };
  const Case cases[] = {
      {"logout policy off is not an empty object", [] { return std::make_unique<sp::GetLogoutPolicyResponse>(); },
       R"({"enabled":false})"},
      {"no password rules", [] { return std::make_unique<sp::GetPasswordPolicyResponse>(); }, R"({"items":[]})"},
      {"password rules: enumeration by name, zero included, undeclared by number",
       [] {
         auto m = std::make_unique<sp::GetPasswordPolicyResponse>();
         // The type is left unset and so is 0, which is a declared value. It must be written as
         // "MinimumLengthLabel" and not be left out as a default.
         m->add_items()->set_value("8");
         auto* digits = m->add_items();
         digits->set_type(sp::SpecialCharactersLabel);
         digits->set_value("1");
         // The table ends at 8, so 12 has no name and is written as a bare number. The value was
         // never set and still appears as an empty string.
         m->add_items()->set_type(static_cast<sp::PasswordPolicyType>(12));
         return m;
       },
       R"({"items":[{"type":"MinimumLengthLabel","value":"8"},{"type":"SpecialCharactersLabel","value":"1"},)"
       R"({"type":12,"value":""}]})"},
      {"lockout at zero", [] { return std::make_unique<sp::GetAccountLockoutPolicyResponse>(); },
       R"({"enabled":false,"maxLoginFailures":0,"maxFailuresWaitSeconds":0,"failureResetSeconds":0})"},
      {"session timeout", [] { return std::make_unique<sp::GetSessionTimeoutResponse>(); }, R"({"timeoutSeconds":0})"},
      {"user limit", [] { return std::make_unique<sp::GetUserSessionLimitResponse>(); },
       R"({"enabled":false,"number":0})"},
      {"time window", [] { return std::make_unique<sp::GetTimeSessionLimitResponse>(); },
       R"({"enabled":false,"start":"","end":""})"},
      {"mfa", [] { return std::make_unique<sp::GetMFAResponse>(); }, R"({"enabled":false})"},
      {"a Set response", [] { return std::make_unique<sp::SetAccountLockoutPolicyResponse>(); }, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, so the order of the fields and the absence of blanks count too. The
    // temporary message lives until the end of the statement, long enough for MessageJson to read
    // it.
    EXPECT_EQ(MessageJson(*c.make()), c.json);
  }
}

}  // namespace
}  // namespace orvane::securitypolicy_schema_test
