// The current-user API schema as clients see it: the service with its 18
// methods and REST routes as the gateway serves them (bindings, the integer
// path variable, the one query filter, refusals), the field numbers and names
// of the wire contract, the three enumerations, and the messages in their
// JSON and wire forms.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/protogen/v1alpha1/currentuser/currentuser.grpc.pb.h"
#include "api/protogen/v1alpha1/currentuser/currentuser.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/protojson/protojson.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::currentuser_schema_test {
namespace {

namespace cu = v1alpha1::currentuser;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::EnumTable;
using testsupport::ErrorMessage;
using testsupport::FieldSignature;
using testsupport::MessageJson;

// Holds the current-user contract in four views: descriptors against tables, requests sent through
// a gateway in process, messages as JSON, and messages as wire bytes. The route tests share their
// base fixture's state: Serve runs a request, calls_ records what reached a method, and fail_with_
// forces an error until it is reset. Tests clear calls_ before the requests whose calls they
// count. Rows of the descriptor tables are matched by position, so the order of declarations is
// part of what is checked.
constexpr const char* kService = "v1alpha1.currentuser.Account";

// Null when the generated code for the service is not linked in or the name differs; the first
// test asserts against that.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

TEST(CurrentUserSchema, ServiceMethodsInOrderWithTheirRoutes) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(cu::Account::service_full_name(), std::string(kService));
  struct Method {
    const char* name;
    const char* verb;
    const char* path;  // after /apis/orvane.io/v1alpha1/current-user
  };
  // Row i describes method i. GetUser has an empty path because it is served at the prefix itself,
  // and certify carries two methods, told apart by verb alone.
  const Method want[] = {
      {"UpdateEmail", "PUT", "/email"},
      {"UpdatePassword", "PUT", "/password"},
      {"UpdateLanguage", "PUT", "/language"},
      {"GetUser", "GET", ""},
      {"ListAccessTokens", "GET", "/accesstokens"},
      {"CreateAccessToken", "POST", "/accesstoken"},
      {"DeleteAccessToken", "DELETE", "/accesstokens/{id}"},
      {"GetGlobalPermissions", "GET", "/global-permissions"},
      {"PasswordDescription", "GET", "/password-description"},
      {"SetCurrentUserPassword", "PUT", "/set-password"},
      {"CreateSSHKey", "POST", "/sshkeys"},
      {"UpdateSSHKey", "PUT", "/sshkeys/{sshkey_id}"},
      {"DeleteSSHKey", "DELETE", "/sshkeys/{sshkey_id}"},
      {"ListSSHKeys", "GET", "/sshkeys"},
      {"GetCertifyInfo", "GET", "/certify"},
      {"CertifyInit", "POST", "/certify"},
      {"CertifyCheck", "POST", "/certify/check"},
      {"UpdatePhone", "PUT", "/phone"},
  };
  // Fatal, since a service with more methods than rows would make the loop read past the end of
  // want.
  ASSERT_EQ(sd->method_count(), static_cast<int>(std::size(want)));
  // Tally by verb, compared as a whole after the loop.
  std::map<std::string, int> verbs;
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    const Method& w = want[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(m->name(), w.name);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.currentuser." + m->name() + "Request");
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.currentuser." + m->name() + "Response");
    EXPECT_EQ(rpc::FullMethodName(m), std::string("/v1alpha1.currentuser.Account/") + w.name);
    // An absent option would read as a default rule without a path, so its presence is asserted
    // before it is used.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    EXPECT_EQ(rule.response_body(), "");
    std::string verb, path;
    // The path sits in a different member for each verb, and pattern_case tells which one is set.
    // Any other pattern, PATCH for instance, is reported and leaves verb and path empty, so the
    // comparisons below fail too.
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet: verb = "GET", path = rule.get(); break;
      case google::api::HttpRule::kPost: verb = "POST", path = rule.post(); break;
      case google::api::HttpRule::kPut: verb = "PUT", path = rule.put(); break;
      // The accessor ends in an underscore because delete is a C++ keyword.
      case google::api::HttpRule::kDelete: verb = "DELETE", path = rule.delete_(); break;
      default: ADD_FAILURE() << "unexpected verb";
    }
    EXPECT_EQ(verb, w.verb);
    EXPECT_EQ(path, std::string("/apis/orvane.io/v1alpha1/current-user") + w.path);
    // The conditional binds last, so this reads as (POST or PUT) ? "*" : "". POST /certify must
    // therefore take the body while GET /certify must not.
    EXPECT_EQ(rule.body(), verb == "POST" || verb == "PUT" ? "*" : "");
    ++verbs[verb];
  }
  // 6 + 4 + 6 + 2 gives the 18 methods.
  EXPECT_EQ(verbs, (std::map<std::string, int>{{"GET", 6}, {"POST", 4}, {"PUT", 6}, {"DELETE", 2}}));
}

TEST(CurrentUserSchema, MessagesInDeclarationOrderWithTheirFields) {
  // The numbers are what tells fields of one type apart on the wire. SSHKey has updated_at=4
  // before created_at=5, both strings: swapping them would still decode, with the two times
  // exchanged.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"UpdateEmailRequest", "email=1:string"},
      {"UpdateEmailResponse", ""},
      {"UpdatePasswordRequest", "password=1:string old_password=2:string"},
      {"UpdatePasswordResponse", ""},
      {"UpdateLanguageRequest", "locale=1:string"},
      {"UpdateLanguageResponse", ""},
      {"GetUserRequest", ""},
      {"GetUserResponse",
       "uid=1:string username=2:string email=3:string locale=4:string source=5:string phone_number=6:string"},
      {"ListAccessTokensRequest", ""},
      {"ListAccessTokensResponse", "items=1:[]AccessToken"},
      {"AccessToken", "id=1:string name=2:string updated_at=3:string created_at=4:string expired_at=5:string"},
      {"CreateAccessTokenRequest", "name=1:string expired_at=2:string"},
      {"CreateAccessTokenResponse", "id=1:string token=2:string"},
      {"DeleteAccessTokenRequest", "id=1:string"},
      {"DeleteAccessTokenResponse", ""},
      {"PasswordDescriptionRequest", ""},
      {"PasswordDescriptionResponse", "allow_modify=1:bool empty_password=2:bool"},
      {"SetCurrentUserPasswordRequest", "old_password=1:string new_password=2:string"},
      {"SetCurrentUserPasswordResponse", ""},
      {"GetGlobalPermissionsRequest", ""},
      {"GetGlobalPermissionsResponse", "permissions=1:[]GlobalPermission"},
      {"CreateSSHKeyRequest", "ssh_key_name=2:string public_key=3:string expired_at=4:string"},
      {"CreateSSHKeyResponse", ""},
      {"UpdateSSHKeyRequest", "sshkey_id=2:int32 ssh_key_name=3:string public_key=4:string"},
      {"UpdateSSHKeyResponse", ""},
      {"DeleteSSHKeyRequest", "id=1:string sshkey_id=2:int32"},
      {"DeleteSSHKeyResponse", ""},
      {"ListSSHKeysRequest", ""},
      {"ListSSHKeysResponse", "items=1:[]SSHKey"},
      {"SSHKey",
       "id=1:int32 ssh_key_name=2:string public_key=3:string updated_at=4:string created_at=5:string "
       "expired_at=6:string"},
      {"GetCertifyInfoRequest", ""},
      {"GetCertifyInfoResponse", "cert_name=1:string cert_no=2:string cert_time=3:string subject=4:CertifySubject"},
      {"CertifyInitRequest", "cert_name=1:string cert_no=2:string cert_type=3:CertifyType"},
      {"CertifyInitResponse", "cert_order=1:string qr_code=2:string"},
      {"CertifyCheckRequest", "cert_order=1:string"},
      {"CertifyCheckResponse", "passed=1:bool"},
      {"UpdatePhoneRequest", "phone=1:string country_code=2:string verification_code=3:string"},
      {"UpdatePhoneResponse", ""},
  };
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.currentuser");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->enum_type_count(), 3);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
  // Fatal because the next three lines index the imports; their order is fixed too.
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "google/api/annotations.proto");
  EXPECT_EQ(file->dependency(1)->name(), "validate/validate.proto");
  EXPECT_EQ(file->dependency(2)->name(), "orvane/text.proto");
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  // Sum over the messages, compared once the loop is done.
  int fields = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(d->full_name(), "v1alpha1.currentuser." + d->name());
    EXPECT_EQ(d->index(), i);
    EXPECT_EQ(FieldSignature(d), want[i].second);
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_EQ(d->reserved_range_count(), 0);
    fields += d->field_count();
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      // Nested inside the message's trace, so a failure names both the message and the field.
      SCOPED_TRACE(fd->name());
      // Rejects scalars declared optional: in proto3 those alone would have presence. A singular
      // message field such as GetCertifyInfoResponse.subject would differ only if it were a
      // message, but it is an enumeration and so must have none.
      EXPECT_FALSE(fd->has_presence() && fd->type() != FieldDescriptor::TYPE_MESSAGE);
      // JSON names are left to protobuf's own derivation, never written by hand in the schema.
      EXPECT_FALSE(fd->has_json_name());
      EXPECT_FALSE(fd->is_map());
    }
  }
  // 54, and the old password a password change must show.
  EXPECT_EQ(fields, 55);
  // The names clients spell.
  struct {
    const Descriptor* d;
    const char* field;
    const char* json;
  } names[] = {
      {cu::GetUserResponse::descriptor(), "phone_number", "phoneNumber"},
      {cu::UpdateSSHKeyRequest::descriptor(), "sshkey_id", "sshkeyId"},
      {cu::UpdateSSHKeyRequest::descriptor(), "ssh_key_name", "sshKeyName"},
      {cu::PasswordDescriptionResponse::descriptor(), "allow_modify", "allowModify"},
      {cu::SetCurrentUserPasswordRequest::descriptor(), "new_password", "newPassword"},
      {cu::CertifyInitResponse::descriptor(), "qr_code", "qrCode"},
      {cu::UpdatePhoneRequest::descriptor(), "verification_code", "verificationCode"},
  };
  // The derived name depends on where the underscores are: sshkey_id gives sshkeyId, but
  // ssh_key_name gives sshKeyName. Renaming a field between the two styles would change the key
  // that clients read.
  for (const auto& n : names) EXPECT_EQ(n.d->FindFieldByName(n.field)->json_name(), n.json) << n.field;
  // The permission list is packed on the wire.
  EXPECT_TRUE(cu::GetGlobalPermissionsResponse::descriptor()->FindFieldByName("permissions")->is_packed());
}

TEST(CurrentUserSchema, EnumerationTables) {
  using V = std::vector<std::string>;
  // The descriptors are indexed below, so the count must hold first.
  const FileDescriptor* file = Service()->file();
  ASSERT_EQ(file->enum_type_count(), 3);
  EXPECT_EQ(file->enum_type(0), cu::GlobalPermission_descriptor());
  EXPECT_EQ(file->enum_type(1), cu::CertifySubject_descriptor());
  EXPECT_EQ(file->enum_type(2), cu::CertifyType_descriptor());
  // The table is complete, gaps included: 13 to 16 and 29 to 31 have no name. Numbers travel on
  // the wire and names appear in JSON, so changing either one breaks a different kind of client.
  EXPECT_EQ(EnumTable(cu::GlobalPermission_descriptor()),
            (V{"Unknown=0",
               "ListUser=1",
               "CreateUser=2",
               "UpdateUser=3",
               "DeleteUser=4",
               "AuthorizeUser=5",
               "ListGroup=6",
               "CreateGroup=7",
               "UpdateGroup=8",
               "DeleteGroup=9",
               "UpdateGroupUser=10",
               "AuthorizeGroup=11",
               "GetRole=12",
               "GetIdp=17",
               "CreateIdp=18",
               "UpdateIdp=19",
               "DeleteIdp=20",
               "GetAudit=21",
               "DeleteAudit=22",
               "GetSecurityPolicy=23",
               "UpdateSecurityPolicy=24",
               "GetSMTP=25",
               "UpdateSMTP=26",
               "GetAppearance=27",
               "UpdateAppearance=28",
               "GetWorkspace=32",
               "GetAboutPlatform=33",
               "DeleteRole=34",
               "UpdateRole=35",
               "CreateRole=36",
               "AccountingAndBilling=37",
               "ReportManagement=38",
               "GetClient=39",
               "DeleteClient=40",
               "UpdateClient=41",
               "CreateClient=42",
               "EditCluster=43",
               "GetAccountingBilling=44",
               "UpdateAccountingBilling=45",
               "GetReportManagement=46",
               "UpdateReportManagement=47",
               "GetBillingSetting=48",
               "UpdateBillingSetting=49"}));
  // The value at 0 is what an unset field reads as, hence Individual for a response without a
  // subject.
  EXPECT_EQ(EnumTable(cu::CertifySubject_descriptor()), (V{"Individual=0", "Enterprise=1", "College=2"}));
  EXPECT_EQ(EnumTable(cu::CertifyType_descriptor()), (V{"AliPay=0", "WeChat=1"}));
  // The channel text of an order is the value's name; the default is AliPay.
  EXPECT_EQ(cu::CertifyType_Name(cu::CertifyInitRequest().cert_type()), "AliPay");
  EXPECT_EQ(cu::CertifyType_Name(cu::WeChat), "WeChat");
  // Undeclared, yet a request can carry it: proto3 enumerations are open, and the route test below
  // passes certType 7 through to the method.
  EXPECT_FALSE(cu::CertifyType_IsValid(7));
  // 13 lies in the gap after GetRole=12.
  EXPECT_FALSE(cu::GlobalPermission_IsValid(13));
  // One past the last value, UpdateBillingSetting=49.
  EXPECT_FALSE(cu::GlobalPermission_IsValid(50));
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

class CurrentUserRoutes : public testsupport::GatewayRoutesTest {
 protected:
  CurrentUserRoutes() : GatewayRoutesTest(kService) {}
};

// A case path is appended as it stands. It may be empty or start with '?', as for GetUser, which
// lives at this prefix.
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1/current-user";

// Sends at least one request to each method and compares the request it received as complete JSON,
// so a field filled from the wrong source shows up as well as a missing one.
TEST_F(CurrentUserRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;  // after the prefix
    const char* body;
    const char* method;
    const char* request;  // the request the method got, as JSON
  };
  // Worked numbers for the key id: 0x1F is 1*16+15 = 31, a leading 0 means octal so 012 is 1*8+2 =
  // 10, 0o17 is 8+7 = 15, 0b101 is 4+1 = 5, and the underscore in 1_000 is skipped. The two
  // longest ids are the ends of int32. A query that names sshkey_id is passed over, so
  // /sshkeys/7?sshkey_id=9 stays 7.
  const Case cases[] = {
      // Body routes: unknown members ignored, an empty body is an empty
      // message, the query string is not read.
      {"PUT", "/email?email=q&x=%zz", R"({"email":"a@example.com","other":[1]})", "UpdateEmail",
       R"({"email":"a@example.com"})"},
      {"PUT", "/email", "", "UpdateEmail", R"({"email":""})"},
      {"PUT", "/password", R"({"password":"p","old_password":"o"})", "UpdatePassword",
       R"({"password":"p","oldPassword":"o"})"},
      {"PUT", "/language", R"({"locale":"zh-CN"})", "UpdateLanguage", R"({"locale":"zh-CN"})"},
      // GET routes take nothing from the request.
      {"GET", "?uid=x&y=%zz", "", "GetUser", "{}"},
      {"GET", "/accesstokens?id=1", "", "ListAccessTokens", "{}"},
      {"POST", "/accesstoken", R"({"name":"ci","expired_at":"1700000000000"})", "CreateAccessToken",
       R"({"name":"ci","expiredAt":"1700000000000"})"},
      // Any single segment is the id, unchecked; the query is not read.
      {"DELETE", "/accesstokens/not-a-uuid?id=other", "", "DeleteAccessToken", R"({"id":"not-a-uuid"})"},
      {"GET", "/global-permissions", "", "GetGlobalPermissions", "{}"},
      {"GET", "/password-description", "", "PasswordDescription", "{}"},
      {"PUT", "/set-password", R"({"old_password":"o","newPassword":"n"})", "SetCurrentUserPassword",
       R"({"oldPassword":"o","newPassword":"n"})"},
      {"POST", "/sshkeys", R"({"ssh_key_name":"k","publicKey":"ssh-ed25519 AAAA","expiredAt":"0"})", "CreateSSHKey",
       R"({"sshKeyName":"k","publicKey":"ssh-ed25519 AAAA","expiredAt":"0"})"},
      // The path's key number is written over the body's.
      {"PUT", "/sshkeys/5", R"({"sshkeyId":9,"sshKeyName":"k","public_key":"p"})", "UpdateSSHKey",
       R"({"sshkeyId":5,"sshKeyName":"k","publicKey":"p"})"},
      {"PUT", "/sshkeys/0x1F", "", "UpdateSSHKey", R"({"sshkeyId":31,"sshKeyName":"","publicKey":""})"},
      // The key number takes its base from its prefix; the query fills id only.
      {"DELETE", "/sshkeys/0x1F?id=abc", "", "DeleteSSHKey", R"({"id":"abc","sshkeyId":31})"},
      {"DELETE", "/sshkeys/012", "", "DeleteSSHKey", R"({"id":"","sshkeyId":10})"},
      {"DELETE", "/sshkeys/0o17", "", "DeleteSSHKey", R"({"id":"","sshkeyId":15})"},
      {"DELETE", "/sshkeys/0b101", "", "DeleteSSHKey", R"({"id":"","sshkeyId":5})"},
      {"DELETE", "/sshkeys/1_000", "", "DeleteSSHKey", R"({"id":"","sshkeyId":1000})"},
      {"DELETE", "/sshkeys/-2147483648", "", "DeleteSSHKey", R"({"id":"","sshkeyId":-2147483648})"},
      {"DELETE", "/sshkeys/2147483647", "", "DeleteSSHKey", R"({"id":"","sshkeyId":2147483647})"},
      {"DELETE", "/sshkeys/7?sshkey_id=9&sshkeyId=9&sshkey_id.x=1", "", "DeleteSSHKey",
       R"({"id":"","sshkeyId":7})"},
      {"DELETE", "/sshkeys/7?foo=bar", "", "DeleteSSHKey", R"({"id":"","sshkeyId":7})"},
      {"GET", "/sshkeys", "", "ListSSHKeys", "{}"},
      {"GET", "/certify", "", "GetCertifyInfo", "{}"},
      {"POST", "/certify", R"({"certName":"n","cert_no":"1","certType":"WeChat"})", "CertifyInit",
       R"({"certName":"n","certNo":"1","certType":"WeChat"})"},
      {"POST", "/certify", R"({"certType":7})", "CertifyInit", R"({"certName":"","certNo":"","certType":7})"},
      {"POST", "/certify", "", "CertifyInit", R"({"certName":"","certNo":"","certType":"AliPay"})"},
      {"POST", "/certify/check?certOrder=q", R"({"cert_order":"o1"})", "CertifyCheck", R"({"certOrder":"o1"})"},
      {"PUT", "/phone", R"({"phone":"138","country_code":"+86","verification_code":"123456"})", "UpdatePhone",
       R"({"phone":"138","countryCode":"+86","verificationCode":"123456"})"},
      {"PUT", "/phone", R"({"phone":"138","countryCode":"+86","verificationCode":"123456"})", "UpdatePhone",
       R"({"phone":"138","countryCode":"+86","verificationCode":"123456"})"},
  };
  // Counts the cases that went through, by method.
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // Routes are looked up by path, so the query is cut off; when there is none, find gives npos
    // and the whole target remains.
    auto found = Lookup(c.verb, target.substr(0, target.find('?')));
    // Fatal, as the result is dereferenced next.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha1.currentuser.Account/") + c.method);

    // Removes the calls of the case before, so that exactly one is expected below.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.First("Content-Type"), "application/json");
    // A wrong number of calls is recorded as a failure and the loop goes on, so one broken route
    // does not hide the others.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // Equals the number of methods in the service. Several cases for one method count once, and a
  // case left by continue adds nothing.
  EXPECT_EQ(reached.size(), 18u);
}

// Whatever the source of the bad value, path, query, body or header, the answer has the same shape
// and the method is not called.
TEST_F(CurrentUserRoutes, BindingFailuresAnswer400WithoutCallingTheMethod) {
  // The path rows sit just outside what the accepting test covers: 2147483648 and -2147483649 are
  // one beyond either end of int32, 08 is taken as octal though 8 is no octal digit, and 1.5 is no
  // integer. Among the bodies, "Alipay" fails because enumeration names are matched by case and
  // the declared one is AliPay.
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    const char* message;  // exact when it ends without '*', else a prefix
    // Defaults to no headers, so only the row about the Grpc-Timeout header, whose value is not a
    // duration, has to fill it.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Must occur anywhere in the message. The empty default is found at position 0 and so passes.
    const char* contains = "";
  } cases[] = {
      // The parser's text names the input and whether its syntax or its range failed.
      {"DELETE", "/sshkeys/2147483648", "", "type mismatch, parameter: sshkey_id, error: *",
       {}, "\"2147483648\": value out of range"},
      {"DELETE", "/sshkeys/abc", "", "type mismatch, parameter: sshkey_id, error: *", {}, "\"abc\": invalid syntax"},
      {"DELETE", "/sshkeys/-2147483649", "", "type mismatch, parameter: sshkey_id, error: *"},
      {"PUT", "/sshkeys/08", R"({"sshKeyName":"k"})", "type mismatch, parameter: sshkey_id, error: *"},
      {"PUT", "/sshkeys/1.5", "", "type mismatch, parameter: sshkey_id, error: *"},
      {"DELETE", "/sshkeys/7?id=a&id=b", "", "too many values for field \"id\": a, b"},
      {"DELETE", "/sshkeys/7?id=%zz", "", "*"},
      {"PUT", "/email", "not JSON", "*"},
      {"PUT", "/email", R"({"email":)", "*"},
      {"PUT", "/sshkeys/5", R"({"sshkeyId":"x"})", "*"},
      {"POST", "/certify", R"({"certType":"Alipay"})", "*"},
      {"GET", "/sshkeys", "", "invalid grpc-timeout: later", {{"Grpc-Timeout", "later"}}},
  };
  for (const auto& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target + " " + c.body);
    // Keeps an earlier case's call from being taken for one of this case.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body, c.headers);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    // Copied into a string for ends_with and substr. A bare "*" becomes an empty prefix, which any
    // message starts with; such rows check the status and code only.
    std::string want = c.message;
    if (want.ends_with('*')) {
      EXPECT_TRUE(ErrorMessage(r).starts_with(want.substr(0, want.size() - 1))) << ErrorMessage(r);
    } else {
      // Without the asterisk the whole text must match, as for the two values of id listed in the
      // order they came.
      EXPECT_EQ(ErrorMessage(r), want);
    }
    EXPECT_NE(ErrorMessage(r).find(c.contains), std::string::npos) << ErrorMessage(r);
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(CurrentUserRoutes, ResponsesAndPassThrough) {
  // Empty responses are empty objects, DELETE included.
  for (const auto& [verb, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/sshkeys/1"}, {"DELETE", "/accesstokens/a"}, {"PUT", "/email"}, {"POST", "/sshkeys"}}) {
    // No body is given, which the PUT and POST routes take as an empty message.
    http::Response r = Serve(verb, std::string(kPrefix) + path);
    EXPECT_EQ(r.status, 200) << verb << " " << path;
    EXPECT_EQ(r.body, "{}") << verb << " " << path;
  }
  http::Response r = Serve("GET", std::string(kPrefix) + "/accesstokens");
  // An empty list is written as [], not left out, so clients can iterate over it without a check.
  EXPECT_EQ(r.body, R"({"items":[]})");
  r = Serve("GET", std::string(kPrefix) + "/certify");
  // Unset texts are empty strings, and the enumeration at 0 is written by its name.
  EXPECT_EQ(r.body, R"({"certName":"","certNo":"","certTime":"","subject":"Individual"})");

  // A handler's refusal reaches the caller unchanged.
  fail_with_ = rpc::StatusError(rpc::Code::kInvalidArgument,
                                "invalid UpdatePhoneRequest.Phone: value length must be at least 1 runes");
  // The empty object binds without trouble, so the 400 comes from the method's answer and not from
  // decoding.
  r = Serve("PUT", std::string(kPrefix) + "/phone", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorMessage(r), "invalid UpdatePhoneRequest.Phone: value length must be at least 1 runes");
  // From here on methods answer normally again, and a request that wrongly found a route would
  // show as a 200.
  fail_with_.reset();

  // Paths and verbs without a route never reach a method.
  calls_.clear();
  // Mixes known paths under a verb they do not have, such as PUT /certify, with paths that have no
  // route at all, such as /accesstoken/a and /unknown.
  struct {
    const char* verb;
    const char* path;
  } unrouted[] = {
      {"POST", "/accesstokens"},  // the create path is singular
      {"GET", "/accesstoken"},
      {"DELETE", "/accesstoken/a"},
      {"GET", "/accesstokens/a"},
      {"GET", "/sshkeys/1"},
      {"PUT", "/certify"},
      {"GET", "/certify/check"},
      {"DELETE", "/sshkeys"},
      {"PATCH", "/email"},
      {"GET", "/email"},
      {"GET", "/unknown"},
  };
  for (const auto& u : unrouted) {
    SCOPED_TRACE(std::string(u.verb) + " " + u.path);
    // The route lookup and the served request are checked separately, since a request could be
    // answered without a route of this service.
    EXPECT_FALSE(Lookup(u.verb, std::string(kPrefix) + u.path));
    // Only success is ruled out; the exact status is not part of this check.
    EXPECT_NE(Serve(u.verb, std::string(kPrefix) + u.path).status, 200);
  }
  // Checked once for the whole table: a single call from any row would remain in the list.
  EXPECT_TRUE(calls_.empty());
}

// ---------------------------------------------------------------------------
// JSON and wire forms of the messages

TEST(CurrentUserJson, ResponsesWriteEveryFieldUnderItsJsonName) {
  // The expected text is the entire object, so a missing default, an extra key or a changed order
  // fails.
  struct Case {
    const char* name;
    // Called once in the loop below. Each lambda returns its own message type, converted to the
    // base class pointer.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* json;
  };
  const Case cases[] = {
      {"profile without e-mail", [] {
         auto m = std::make_unique<cu::GetUserResponse>();
         m->set_uid("u1");
         m->set_username("alice");
         // Only two fields were set; the other four must still appear as empty strings.
         return m;
       },
       R"({"uid":"u1","username":"alice","email":"","locale":"","source":"","phoneNumber":""})"},
      {"no permissions", [] { return std::make_unique<cu::GetGlobalPermissionsResponse>(); },
       R"({"permissions":[]})"},
      {"permissions by name, an undeclared one by number", [] {
         auto m = std::make_unique<cu::GetGlobalPermissionsResponse>();
         m->add_permissions(cu::ListUser);
         m->add_permissions(cu::UpdateBillingSetting);
         // The cast keeps a number the enumeration does not declare. It has no name to print, so
         // JSON shows the bare 13 among the names instead of failing or dropping it.
         m->add_permissions(static_cast<cu::GlobalPermission>(13));
         return m;
       },
       R"({"permissions":["ListUser","UpdateBillingSetting",13]})"},
      {"token without expiry", [] {
         auto m = std::make_unique<cu::ListAccessTokensResponse>();
         auto* t = m->add_items();
         t->set_id("123e4567-e89b-12d3-a456-426614174000");
         // The two times get different values so that an exchange of the fields would show. They
         // are texts and appear quoted.
         t->set_updated_at("2");
         t->set_created_at("1");
         return m;
       },
       R"({"items":[{"id":"123e4567-e89b-12d3-a456-426614174000","name":"","updatedAt":"2","createdAt":"1",)"
       R"("expiredAt":""}]})"},
      {"SSH key: number id, updated before created", [] {
         auto m = std::make_unique<cu::ListSSHKeysResponse>();
         auto* k = m->add_items();
         // An int32, so JSON has a bare 3, where an access token's id is a quoted string.
         k->set_id(3);
         k->set_ssh_key_name("laptop");
         return m;
       },
       R"({"items":[{"id":3,"sshKeyName":"laptop","publicKey":"","updatedAt":"","createdAt":"","expiredAt":""}]})"},
      {"password description", [] { return std::make_unique<cu::PasswordDescriptionResponse>(); },
       R"({"allowModify":false,"emptyPassword":false})"},
      {"certification order", [] { return std::make_unique<cu::CertifyInitResponse>(); },
       R"({"certOrder":"","qrCode":""})"},
      {"certification check", [] { return std::make_unique<cu::CertifyCheckResponse>(); }, R"({"passed":false})"},
      {"created token", [] { return std::make_unique<cu::CreateAccessTokenResponse>(); }, R"({"id":"","token":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageJson(*c.make()), c.json);
  }
  // The 15 messages without fields are empty objects.
  int empty = 0;
  const FileDescriptor* file = Service()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // Messages with fields are covered by the cases above or by the route tests.
    if (d->field_count() != 0) continue;
    ++empty;
    // The message is created from its descriptor alone, without naming its type. New() hands
    // ownership to the caller, so the pointer goes straight into a unique_ptr.
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    EXPECT_EQ(MessageJson(*m), "{}") << d->name();
  }
  // Guards the loop itself: were the filter to skip too much, the comparisons inside would not run
  // and could not fail.
  EXPECT_EQ(empty, 15);
}

TEST(CurrentUserJson, RequestBodiesDecode) {
  cu::CertifyInitRequest init;
  // The declared name cert_type is accepted as well as the derived certType used below.
  ASSERT_TRUE(protojson::Unmarshal(R"({"cert_type":"WeChat"})", &init));
  EXPECT_EQ(init.cert_type(), cu::WeChat);
  ASSERT_TRUE(protojson::Unmarshal(R"({"certType":7})", &init));
  // The number is stored though no value is declared for it, replacing WeChat from the decode
  // before.
  EXPECT_EQ(static_cast<int>(init.cert_type()), 7);
  // A name can be resolved only through the declared values, so an unknown one is an error where
  // an unknown number is not.
  EXPECT_FALSE(protojson::Unmarshal(R"({"certType":"Card"})", &init));

  cu::UpdateSSHKeyRequest update;
  // The members come in the reverse of the field order, which makes no difference to decoding.
  ASSERT_TRUE(protojson::Unmarshal(R"({"ssh_key_name":"a","sshkey_id":4})", &update));
  EXPECT_EQ(update.ssh_key_name(), "a");
  EXPECT_EQ(update.sshkey_id(), 4);
  cu::CreateSSHKeyRequest create;
  // CreateSSHKeyRequest has no id, so that member is ignored and the decode still succeeds.
  ASSERT_TRUE(protojson::Unmarshal(R"({"sshKeyName":"b","id":1})", &create));
  EXPECT_EQ(create.ssh_key_name(), "b");
}

// Each field starts with a tag byte of number * 8 + wire type, where type 0 is a varint and type 2
// a length followed by that many bytes. Renumbering a field changes these bytes even if its name
// stays.
TEST(CurrentUserWire, NumbersAreTheContract) {
  // The SSH-key requests start at field 2.
  cu::CreateSSHKeyRequest create;
  create.set_ssh_key_name("k");
  // 0x12 is 2 * 8 + 2, field 2 with a length; then the length 1 and the letter k.
  EXPECT_EQ(create.SerializeAsString(), std::string("\x12\x01k", 3));
  cu::UpdateSSHKeyRequest update;
  update.set_sshkey_id(5);
  update.set_ssh_key_name("k");
  // 0x10 is 2 * 8 + 0, field 2 as a varint holding 5. 0x1a is 3 * 8 + 2, field 3 with a length of
  // 1, then k.
  EXPECT_EQ(update.SerializeAsString(), std::string("\x10\x05\x1a\x01k", 5));
  // updated_at is field 4 of SSHKey.
  cu::SSHKey key;
  key.set_updated_at("1");
  // 0x22 is 4 * 8 + 2. The digit is written as \x31 because a plain 1 right after \x01 would be
  // read as part of that escape.
  EXPECT_EQ(key.SerializeAsString(), std::string("\x22\x01\x31", 3));
  // Packed permissions; none writes nothing.
  cu::GetGlobalPermissionsResponse perms;
  // An empty repeated field leaves no tag behind, so a user without permissions gives zero bytes.
  EXPECT_EQ(perms.SerializeAsString(), "");
  perms.add_permissions(cu::ListUser);
  perms.add_permissions(cu::GetIdp);
  // 0x0a is 1 * 8 + 2: one tag and one length for the whole list, then 1 for ListUser and 0x11 =
  // 17 for GetIdp. Unpacked, each value would carry a tag of its own.
  EXPECT_EQ(perms.SerializeAsString(), std::string("\x0a\x02\x01\x11", 4));
  // The value at 0 is not written on the wire, so a reader that finds no subject takes it as
  // Individual.
  EXPECT_EQ(cu::GetCertifyInfoResponse().subject(), cu::Individual);
}

}  // namespace
}  // namespace orvane::currentuser_schema_test
