// The user API schema as clients see it: the service with its 22 methods and
// the 20 REST routes the gateway serves (bindings, precedence of overlapping
// templates, refusals), the field numbers and names of the wire contract, the
// enumeration, and the messages in their JSON and wire forms.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/protogen/v1alpha1/user/user.grpc.pb.h"
#include "api/protogen/v1alpha1/user/user.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/protojson/protojson.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::user_schema_test {
namespace {

namespace us = v1alpha1::user;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::ErrorMessage;
using testsupport::FieldSignature;
using testsupport::MessageJson;

// This one spelling feeds the pool lookup, the comparison with the generated class and the route
// fixture. The full method names and message names below spell the package out again, so a renamed
// package has to be followed there too.
constexpr const char* kService = "v1alpha1.user.Users";

// The lookup goes by name through the pool of schemas linked into the binary and yields null when
// the name is not registered, which is why the first test asserts the result before using it. The
// descriptor belongs to the pool, so callers must not delete it.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

TEST(UserSchema, ServiceMethodsInOrderWithTheirMessagesAndRoutes) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(us::Users::service_full_name(), std::string(kService));
  // Request and response are bare message names; the loop puts the package in front before
  // comparing. Several do not follow from the method name: GetUserByName answers with
  // GetUserResponse, and ListUserSubjects uses the singular ListUserSubjectRequest and
  // ListUserSubjectResponse.
  struct Method {
    const char* name;
    const char* request;
    const char* response;
    const char* verb;  // "" for the gRPC-only methods
    const char* path;  // after /apis/orvane.io/v1alpha1/
  };
  // Row i is compared with method i of the descriptor, so rows must stay in the order in which the
  // service declares its methods. A method inserted in the middle of the schema needs its row at
  // the same place, or every later row fails.
  const Method want[] = {
      {"ListUsers", "ListUsersRequest", "ListUsersResponse", "GET", "users"},
      {"CheckUser", "CheckUserRequest", "CheckUserResponse", "GET", "users/check/{username}"},
      {"CheckUserEmail", "CheckUserEmailRequest", "CheckUserEmailResponse", "GET", "users/check-user-email/{username}"},
      {"GetUser", "GetUserRequest", "GetUserResponse", "GET", "users/{id}"},
      {"GetUserByName", "GetUserByNameRequest", "GetUserResponse", "GET", "users/username/{username}"},
      {"CreateUser", "CreateUserRequest", "CreateUserResponse", "POST", "users"},
      {"CreateUserWithoutPassword", "CreateUserWithoutPasswordRequest", "CreateUserWithoutPasswordResponse", "POST",
       "users/without-password"},
      {"DeleteUser", "DeleteUserRequest", "DeleteUserResponse", "DELETE", "users/{id}"},
      {"UpdateUser", "UpdateUserRequest", "UpdateUserResponse", "PUT", "users/{id}"},
      {"SetUserPassword", "SetUserPasswordRequest", "SetUserPasswordResponse", "PUT", "users/{id}/password"},
      {"ResetUserMFA", "ResetUserMFARequest", "ResetUserMFAResponse", "DELETE", "users/{id}/mfa"},
      {"ListUserGroups", "ListUserGroupsRequest", "ListUserGroupsResponse", "GET", "users/{id}/groups"},
      {"ListUserRoles", "ListUserRolesRequest", "ListUserRolesResponse", "GET", "users/{id}/roles"},
      {"ListUserSubjects", "ListUserSubjectRequest", "ListUserSubjectResponse", "GET", "users/{id}/subjects"},
      {"UpdateUserRoles", "UpdateUserRolesRequest", "UpdateUserRolesResponse", "PUT", "users/{id}/roles"},
      {"ListUserAccessTokens", "ListUserAccessTokensRequest", "ListUserAccessTokensResponse", "GET",
       "users/{id}/accesstokens"},
      {"CreateUserAccessToken", "CreateUserAccessTokenRequest", "CreateUserAccessTokenResponse", "POST",
       "users/{id}/accesstoken"},
      {"DeleteUserAccessToken", "DeleteUserAccessTokenRequest", "DeleteUserAccessTokenResponse", "DELETE",
       "users/{id}/accesstokens/{aid}"},
      {"VerifyUserSSHPublicKey", "VerifyUserSSHPublicKeyRequest", "VerifyUserSSHPublicKeyResponse", "POST",
       "users/{username}/sshkeys/verify"},
      {"UpdateUserCertify", "UpdateUserCertifyRequest", "UpdateUserCertifyResponse", "PUT", "users/certify"},
      {"ListUsersSSHPublicKeys", "ListUsersSSHPublicKeysRequest", "ListUsersSSHPublicKeysResponse", "", ""},
      {"GetUserCertifyInfo", "GetUserCertifyInfoRequest", "GetUserCertifyInfoResponse", "", ""},
  };
  // This has to stop the test on a mismatch, since the loop runs to the descriptor's count and
  // indexes the table with it; a 23rd method would otherwise read past the last row.
  ASSERT_EQ(sd->method_count(), static_cast<int>(std::size(want)));
  std::map<std::string, int> verbs;
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    const Method& w = want[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(m->name(), w.name);
    // Every method is unary: one request message, one response message, no streams.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    EXPECT_EQ(m->input_type()->full_name(), std::string("v1alpha1.user.") + w.request);
    EXPECT_EQ(m->output_type()->full_name(), std::string("v1alpha1.user.") + w.response);
    EXPECT_EQ(rpc::FullMethodName(m), std::string("/v1alpha1.user.Users/") + w.name);
    // An empty verb marks a method that must carry no HTTP annotation at all. The continue also
    // keeps it out of the tally, which therefore counts REST routes and not methods.
    if (*w.verb == '\0') {
      EXPECT_FALSE(m->options().HasExtension(google::api::http));
      continue;
    }
    // GetExtension on an absent option gives a default rule with no pattern, so stopping here
    // reports the real cause instead of a row of mismatched verbs and paths.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    // With no additional bindings each annotated method has exactly one route. An empty
    // response_body means that the whole response message is the HTTP body, not one field of it.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    EXPECT_EQ(rule.response_body(), "");
    std::string verb, path;
    // The rule holds its path in a oneof, so the case that is set gives the verb and the matching
    // accessor gives the path. PATCH and custom patterns land in the default, where both strings
    // stay empty and the comparisons below fail as well. The accessor is delete_ because delete is
    // a C++ keyword.
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet: verb = "GET", path = rule.get(); break;
      case google::api::HttpRule::kPost: verb = "POST", path = rule.post(); break;
      case google::api::HttpRule::kPut: verb = "PUT", path = rule.put(); break;
      case google::api::HttpRule::kDelete: verb = "DELETE", path = rule.delete_(); break;
      default: ADD_FAILURE() << "unexpected verb";
    }
    EXPECT_EQ(verb, w.verb);
    EXPECT_EQ(path, std::string("/apis/orvane.io/v1alpha1/") + w.path);
    // The conditional binds loosest, so this reads as: for POST or PUT expect "*", otherwise
    // expect nothing. "*" maps the whole JSON body onto the request message; a GET or DELETE rule
    // names no body, which is why the route cases can send text that is not JSON with a DELETE.
    EXPECT_EQ(rule.body(), verb == "POST" || verb == "PUT" ? "*" : "");
    ++verbs[verb];
  }
  // 9 + 4 + 4 + 3 = 20 routes, which is the 22 methods less the two with an empty verb.
  EXPECT_EQ(verbs, (std::map<std::string, int>{{"GET", 9}, {"POST", 4}, {"PUT", 4}, {"DELETE", 3}}));
}

// The 50 messages in declaration order (their schema index) with every field.
TEST(UserSchema, MessagesInDeclarationOrderWithTheirFields) {
  // Each signature lists the fields as name=number:type, separated by spaces, with [] for repeated
  // fields and bare names for message types; a message without fields gives an empty string.
  // Numbers differ between similar messages: pagination is field 2 in ListUsersResponse but field
  // 1 in the groups, roles and subjects responses. The signature does not show the optional
  // keyword, so presence is checked separately in the loop.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ListUsersRequest", "search=1:string page_size=2:int32 page=3:int32"},
      {"ListUsersResponse", "items=1:[]GetUserResponse pagination=2:Pagination"},
      {"Pagination", "page=1:int32 page_size=2:int32 total=3:int32"},
      {"CheckUserRequest", "username=1:string"},
      {"CheckUserResponse", "existed=1:bool"},
      {"CheckUserEmailRequest", "username=1:string"},
      {"CheckUserEmailResponse", "existed=1:bool"},
      {"GetUserRequest", "id=1:string"},
      {"GetUserResponse",
       "id=1:string name=2:string email=3:string description=4:string firstname=5:string lastname=6:string "
       "source=7:string enabled=8:bool created_at=9:string updated_at=10:string last_login_at=11:string "
       "can_authorize=12:bool"},
      {"GetUserByNameRequest", "username=1:string"},
      {"CreateUserRequest", "name=1:string password=2:string description=3:string temporary=4:bool"},
      {"CreateUserResponse", "id=1:string"},
      {"CreateUserWithoutPasswordRequest", "name=1:string"},
      {"CreateUserWithoutPasswordResponse", "id=1:string"},
      {"DeleteUserRequest", "id=1:string"},
      {"DeleteUserResponse", ""},
      {"UpdateUserRequest",
       "id=1:string enabled=2:bool email=3:string description=4:string firstname=5:string lastname=6:string"},
      {"UpdateUserResponse", ""},
      {"SetUserPasswordRequest", "id=1:string password=2:string"},
      {"SetUserPasswordResponse", ""},
      {"Group", "id=1:string name=2:string"},
      {"ListUserGroupsRequest", "id=1:string search=2:string page=3:int32 page_size=4:int32"},
      {"ListUserGroupsResponse", "pagination=1:Pagination items=2:[]Group"},
      {"ListUserRolesRequest",
       "id=1:string search=2:string page=3:int32 page_size=4:int32 type=5:string authorized=6:bool"},
      {"ListUserRolesResponse", "pagination=1:Pagination authorized_count=2:uint32 items=3:[]RoleInfo"},
      {"RoleInfo",
       "name=1:string type=2:string description=3:string created_at=4:string updated_at=5:string authorized=6:bool"},
      {"ListUserSubjectRequest", "id=1:string search=2:string page=3:int32 page_size=4:int32"},
      {"ListUserSubjectResponse", "pagination=1:Pagination items=2:[]UserSubject"},
      {"UserSubject", "id=1:string type=2:string role_name=3:string subject_name=4:string"},
      {"UpdateUserRolesRequest", "id=1:string add_roles=2:[]string remove_roles=3:[]string"},
      {"UpdateUserRolesResponse", ""},
      {"ListUserAccessTokensRequest", "id=1:string"},
      {"ListUserAccessTokensResponse", "items=1:[]AccessToken"},
      {"AccessToken", "id=1:string name=2:string updated_at=3:string created_at=4:string expired_at=5:string"},
      {"CreateUserAccessTokenRequest", "id=1:string name=2:string expired_at=3:string"},
      {"CreateUserAccessTokenResponse", "id=1:string token=2:string"},
      {"DeleteUserAccessTokenRequest", "id=1:string aid=2:string"},
      {"DeleteUserAccessTokenResponse", ""},
      {"ResetUserMFARequest", "id=1:string"},
      {"ResetUserMFAResponse", ""},
      {"VerifyUserSSHPublicKeyRequest", "username=1:string public_key=2:bytes"},
      {"VerifyUserSSHPublicKeyResponse", ""},
      {"ListUsersSSHPublicKeysRequest", "user_ids=1:[]string"},
      {"ListUsersSSHPublicKeysResponse", "values=1:map<string,UserSSHKeys>"},
      {"UserSSHKeys", "values=1:[]SSHKey"},
      {"SSHKey",
       "name=1:string public_key=2:string created_at=3:string updated_at=4:string expired_at=5:string enabled=6:bool"},
      {"GetUserCertifyInfoRequest", "id=1:string"},
      {"GetUserCertifyInfoResponse", "certify_enabled=1:bool real_name=2:string id_card=3:string certify_at=4:string"},
      {"UpdateUserCertifyRequest", "user_id=1:string cert_name=2:string cert_no=3:string subject=4:CertifySubject"},
      {"UpdateUserCertifyResponse", ""},
  };
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.user");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
  // The count must hold before the three imports are read by index. The order compared is that of
  // the import statements, so sorting them differently in the schema fails here.
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "google/api/annotations.proto");
  EXPECT_EQ(file->dependency(1)->name(), "validate/validate.proto");
  EXPECT_EQ(file->dependency(2)->name(), "orvane/text.proto");
  // The loop reads want[i] for each message of the file, so the two lengths have to agree before
  // it starts. Nested types do not count here: the map's entry type belongs to its message and is
  // checked after the loop.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(d->full_name(), "v1alpha1.user." + d->name());
    EXPECT_EQ(d->index(), i);
    EXPECT_EQ(FieldSignature(d), want[i].second);
    // Flat but for the one map entry: no oneofs, enumerations or reserved
    // numbers. The update's texts are optional (an absent text is kept), and
    // each such field has its own synthetic oneof.
    const bool partial_update = d->name() == "UpdateUserRequest";
    // A map field is declared in the descriptor as a repeated nested entry message, which makes
    // the response holding the map the one message with a nested type.
    EXPECT_EQ(d->nested_type_count(), d->name() == "ListUsersSSHPublicKeysResponse" ? 1 : 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    // The two counts differ by the synthetic oneofs: real_oneof_decl_count leaves them out,
    // oneof_decl_count includes them. For UpdateUserRequest that gives 0 and 4, one each for
    // email, description, firstname and lastname. Its enabled field is a plain bool, so an update
    // that omits it arrives as false and cannot be told from one that sends false.
    EXPECT_EQ(d->real_oneof_decl_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), partial_update ? 4 : 0);
    EXPECT_EQ(d->reserved_range_count(), 0);
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      SCOPED_TRACE(fd->name());
      // Only a string field of the update with the optional keyword earns the exemption. Making
      // enabled optional would give a bool with presence, which is neither a message nor an exempt
      // text, so the next check would fail.
      const bool optional_text = partial_update && fd->has_optional_keyword() && fd->type() == FieldDescriptor::TYPE_STRING;
      // In proto3 a plain scalar cannot tell unset from zero, while a message field and an
      // optional field can. Scalars with presence outside the four update texts would change the
      // JSON, because an unset one is left out instead of being written with its default value.
      EXPECT_FALSE(fd->has_presence() && fd->type() != FieldDescriptor::TYPE_MESSAGE && !optional_text);
      // No field overrides its JSON name, so clients get the default spelling derived from the
      // schema name. Renaming a field in the schema therefore also renames its JSON key, even
      // though the wire number stays the same.
      EXPECT_FALSE(fd->has_json_name());
      // The proto3 JSON mapping writes 64-bit integers as quoted strings, so keeping them out
      // means that numeric fields appear as plain JSON numbers. Times are declared as strings
      // instead, such as created_at.
      EXPECT_NE(fd->cpp_type(), FieldDescriptor::CPPTYPE_INT64);
      EXPECT_NE(fd->cpp_type(), FieldDescriptor::CPPTYPE_UINT64);
    }
  }
  // The entry type takes its name from the field, values giving ValuesEntry, and its field numbers
  // are fixed by the map encoding: 1 for the key and 2 for the value. UserWire checks the same
  // numbers in bytes.
  const Descriptor* entry = us::ListUsersSSHPublicKeysResponse::descriptor()->nested_type(0);
  EXPECT_EQ(entry->full_name(), "v1alpha1.user.ListUsersSSHPublicKeysResponse.ValuesEntry");
  EXPECT_EQ(FieldSignature(entry), "key=1:string value=2:UserSSHKeys");
  // The names clients spell.
  struct {
    const Descriptor* d;
    const char* field;
    const char* json;
  } names[] = {
      {us::ListUsersRequest::descriptor(), "page_size", "pageSize"},
      {us::GetUserResponse::descriptor(), "last_login_at", "lastLoginAt"},
      {us::GetUserResponse::descriptor(), "can_authorize", "canAuthorize"},
      {us::ListUserRolesResponse::descriptor(), "authorized_count", "authorizedCount"},
      {us::UpdateUserRolesRequest::descriptor(), "remove_roles", "removeRoles"},
      {us::VerifyUserSSHPublicKeyRequest::descriptor(), "public_key", "publicKey"},
      {us::ListUsersSSHPublicKeysRequest::descriptor(), "user_ids", "userIds"},
      {us::GetUserCertifyInfoResponse::descriptor(), "id_card", "idCard"},
      {us::UpdateUserCertifyRequest::descriptor(), "cert_no", "certNo"},
  };
  // Fields are looked up by schema name and compared by JSON name: page_size drops its underscore
  // and capitalises the next letter, giving pageSize.
  for (const auto& n : names) EXPECT_EQ(n.d->FindFieldByName(n.field)->json_name(), n.json) << n.field;
}

// Both the names and the numbers matter to clients, since JSON accepts either form and the wire
// carries the number. Renaming a value breaks callers who send the name; renumbering it breaks
// stored or sent numbers.
TEST(UserSchema, CertifySubjectTable) {
  const EnumDescriptor* e = us::CertifySubject_descriptor();
  EXPECT_EQ(e->full_name(), "v1alpha1.user.CertifySubject");
  std::vector<std::string> got;
  // Values are read in declaration order and joined with their numbers, so one comparison catches
  // a renamed, renumbered, reordered or added value.
  for (int i = 0; i < e->value_count(); ++i) got.push_back(e->value(i)->name() + "=" + std::to_string(e->value(i)->number()));
  EXPECT_EQ(got, (std::vector<std::string>{"Individual=0", "Enterprise=1", "College=2"}));
  // A proto3 enum field that was never set reads as the value numbered 0, so a request that leaves
  // out its subject is taken as Individual.
  EXPECT_EQ(us::UpdateUserCertifyRequest().subject(), us::Individual);
  EXPECT_EQ(us::CertifySubject_Name(us::College), "College");
  us::CertifySubject v = us::Individual;
  EXPECT_TRUE(us::CertifySubject_Parse("Enterprise", &v));
  EXPECT_EQ(v, us::Enterprise);
  // Names are matched with their case, so the lower-case spelling is refused here, and the gateway
  // answers 400 for the same word in a body.
  EXPECT_FALSE(us::CertifySubject_Parse("enterprise", &v));
  // 3 is not declared, yet this says nothing about decoding: proto3 enums are open, and the cases
  // below show 7 and 9 passing through as numbers. A handler that needs a declared value has to
  // check for it.
  EXPECT_FALSE(us::CertifySubject_IsValid(3));
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

class UserRoutes : public testsupport::GatewayRoutesTest {
 protected:
  // The base is told which service to route. The tests use four things from it: Lookup to match a
  // verb and path, Serve to run a request, calls_ to see which methods were reached, and
  // fail_with_ to make a method refuse. GoogleTest builds a fresh fixture for each test, so calls
  // and failures do not leak between tests, only between the requests of one test.
  UserRoutes() : GatewayRoutesTest(kService) {}
};

// There is no slash at the end because the paths and templates appended to it begin with one.
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1";

TEST_F(UserRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;  // after the prefix
    const char* body;
    const char* method;
    const char* template_;  // after the prefix
    const char* request;    // the request the method got, as JSON
  };
  // The expected request is exact text: keys stand in field order and unset plain fields are
  // written with their zero value, so POST /users with an empty body still shows four keys. Only
  // the optional texts of UpdateUser are missing when unset. The rows also pin how values are
  // read, such as authorized=1 as true and authorized=F as false.
  const Case cases[] = {
      // Query string, by schema or JSON name; unknown names ignored.
      {"GET", "/users?search=al&page_size=10&page=2", "", "ListUsers", "/users",
       R"({"search":"al","pageSize":10,"page":2})"},
      {"GET", "/users?pageSize=5&foo=1", "", "ListUsers", "/users", R"({"search":"","pageSize":5,"page":0})"},
      // Path only: the query string is not read, not even a malformed one.
      {"GET", "/users/check/alice?username=bob&x=%zz", "", "CheckUser", "/users/check/{username}",
       R"({"username":"alice"})"},
      {"GET", "/users/check-user-email/a%40example.com", "", "CheckUserEmail", "/users/check-user-email/{username}",
       R"({"username":"a@example.com"})"},
      {"GET", "/users/u1?id=other&page=%zz", "", "GetUser", "/users/{id}", R"({"id":"u1"})"},
      {"GET", "/users/a%20b", "", "GetUser", "/users/{id}", R"({"id":"a b"})"},
      // One segment after users is an id, even a word the look-ups use.
      {"GET", "/users/check", "", "GetUser", "/users/{id}", R"({"id":"check"})"},
      {"GET", "/users/username", "", "GetUser", "/users/{id}", R"({"id":"username"})"},
      {"GET", "/users/username/alice", "", "GetUserByName", "/users/username/{username}", R"({"username":"alice"})"},
      // Whole body: unknown members ignored; an empty body is an empty message.
      {"POST", "/users?name=q", R"({"name":"n","password":"p","description":"d","temporary":true,"alias":1})",
       "CreateUser", "/users", R"({"name":"n","password":"p","description":"d","temporary":true})"},
      {"POST", "/users", "", "CreateUser", "/users", R"({"name":"","password":"","description":"","temporary":false})"},
      {"POST", "/users/without-password", R"({"name":"n"})", "CreateUserWithoutPassword", "/users/without-password",
       R"({"name":"n"})"},
      // A body on DELETE is not read.
      {"DELETE", "/users/u1?id=x", "this is not JSON", "DeleteUser", "/users/{id}", R"({"id":"u1"})"},
      // Body, then path: the path's id wins.
      {"PUT", "/users/u1",
       R"({"id":"other","enabled":true,"email":"e@x.io","description":"d","firstname":"f","lastname":"l"})",
       "UpdateUser", "/users/{id}",
       R"({"id":"u1","enabled":true,"email":"e@x.io","description":"d","firstname":"f","lastname":"l"})"},
      {"PUT", "/users/u1", "", "UpdateUser", "/users/{id}",
       // Texts the body leaves out stay unset: the update keeps them.
       R"({"id":"u1","enabled":false})"},
      {"PUT", "/users/u1/password", R"({"password":"p","id":"x"})", "SetUserPassword", "/users/{id}/password",
       R"({"id":"u1","password":"p"})"},
      {"DELETE", "/users/u1/mfa", "", "ResetUserMFA", "/users/{id}/mfa", R"({"id":"u1"})"},
      // Path, then query string: the query cannot set id, also not by a dotted name.
      {"GET", "/users/u1/groups?id=other&search=g&page=1&pageSize=5", "", "ListUserGroups", "/users/{id}/groups",
       R"({"id":"u1","search":"g","page":1,"pageSize":5})"},
      {"GET", "/users/u1/roles?id.x=1&type=system&authorized=1&page=1&page_size=10", "", "ListUserRoles",
       "/users/{id}/roles", R"({"id":"u1","search":"","page":1,"pageSize":10,"type":"system","authorized":true})"},
      {"GET", "/users/u1/roles?authorized=F", "", "ListUserRoles", "/users/{id}/roles",
       R"({"id":"u1","search":"","page":0,"pageSize":0,"type":"","authorized":false})"},
      {"GET", "/users/u1/subjects?search=s&page=2&page_size=3&id=x", "", "ListUserSubjects", "/users/{id}/subjects",
       R"({"id":"u1","search":"s","page":2,"pageSize":3})"},
      {"PUT", "/users/u1/roles", R"({"addRoles":["a","b"],"remove_roles":["c"]})", "UpdateUserRoles",
       "/users/{id}/roles", R"({"id":"u1","addRoles":["a","b"],"removeRoles":["c"]})"},
      {"GET", "/users/u1/accesstokens?id=x", "", "ListUserAccessTokens", "/users/{id}/accesstokens", R"({"id":"u1"})"},
      {"POST", "/users/u1/accesstoken", R"({"name":"t","expired_at":"100"})", "CreateUserAccessToken",
       "/users/{id}/accesstoken", R"({"id":"u1","name":"t","expiredAt":"100"})"},
      {"POST", "/users/u1/accesstoken", R"({"expiredAt":"200"})", "CreateUserAccessToken", "/users/{id}/accesstoken",
       R"({"id":"u1","name":"","expiredAt":"200"})"},
      {"DELETE", "/users/u1/accesstokens/a1?aid=x", "", "DeleteUserAccessToken", "/users/{id}/accesstokens/{aid}",
       R"({"id":"u1","aid":"a1"})"},
      // bytes travel as base64; the path's username wins over the body's.
      {"POST", "/users/alice/sshkeys/verify", R"({"username":"bob","publicKey":"AAAAC3NzaC1lZDI1NTE5"})",
       "VerifyUserSSHPublicKey", "/users/{username}/sshkeys/verify",
       R"({"username":"alice","publicKey":"AAAAC3NzaC1lZDI1NTE5"})"},
      {"POST", "/users/alice/sshkeys/verify", R"({"public_key":""})", "VerifyUserSSHPublicKey",
       "/users/{username}/sshkeys/verify", R"({"username":"alice","publicKey":""})"},
      // The user's id comes from the body; the subject by name or number.
      {"PUT", "/users/certify", R"({"userId":"u1","certName":"n","certNo":"1","subject":"Enterprise"})",
       "UpdateUserCertify", "/users/certify", R"({"userId":"u1","certName":"n","certNo":"1","subject":"Enterprise"})"},
      {"PUT", "/users/certify", R"({"user_id":"u1","cert_no":"2","subject":2})", "UpdateUserCertify", "/users/certify",
       R"({"userId":"u1","certName":"","certNo":"2","subject":"College"})"},
      {"PUT", "/users/certify", R"({"subject":7})", "UpdateUserCertify", "/users/certify",
       R"({"userId":"","certName":"","certNo":"","subject":7})"},
      // Overlaps: the route registered later wins, so these words cannot be
      // looked up as user names over REST.
      {"GET", "/users/check/roles", "", "ListUserRoles", "/users/{id}/roles",
       R"({"id":"check","search":"","page":0,"pageSize":0,"type":"","authorized":false})"},
      {"GET", "/users/username/groups", "", "ListUserGroups", "/users/{id}/groups",
       R"({"id":"username","search":"","page":0,"pageSize":0})"},
      {"GET", "/users/check-user-email/accesstokens", "", "ListUserAccessTokens", "/users/{id}/accesstokens",
       R"({"id":"check-user-email"})"},
      {"GET", "/users/check/subjects", "", "ListUserSubjects", "/users/{id}/subjects",
       R"({"id":"check","search":"","page":0,"pageSize":0})"},
      {"PUT", "/users/certify", "", "UpdateUserCertify", "/users/certify",
       R"({"userId":"","certName":"","certNo":"","subject":"Individual"})"},
  };
  // Counts the cases that got through to a single call, by method. Its size is the number of
  // different methods reached, so removing a method's last case fails the final check.
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // The route table matches on the path alone, so the query string is cut off first. Without a
    // question mark find returns npos and substr keeps the whole target. For
    // /users?pageSize=5&foo=1 the lookup sees only the prefix and /users.
    auto found = Lookup(c.verb, target.substr(0, target.find('?')));
    // The match is dereferenced on the next lines, so a missing route has to end the test here.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha1.user.Users/") + c.method);
    EXPECT_EQ(found->path_template, std::string(kPrefix) + c.template_);

    // Recorded calls pile up across requests of the same test. Without the clear, the second case
    // would find two calls and fail the check for exactly one.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.First("Content-Type"), "application/json");
    // Reading calls_[0] needs a recorded call. A failure with continue is used instead of a fatal
    // assertion so that the remaining cases still run and report.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    // The recorded name is the bare method name, unlike the full name with service and slashes
    // that the lookup returns.
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  EXPECT_EQ(reached.size(), 20u);
}

TEST_F(UserRoutes, ResponsesAreWrittenWhole) {
  // An empty response is an empty object; a user record has every key.
  http::Response r = Serve("DELETE", std::string(kPrefix) + "/users/u1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  r = Serve("GET", std::string(kPrefix) + "/users/u1");
  EXPECT_EQ(r.status, 200);
  // The method here answers with an empty GetUserResponse, and all 12 fields still appear as keys.
  // Clients can rely on each key being there, with "" or false for a value that is not set. The
  // two raw literals join into one string, the first ending with the comma after source.
  EXPECT_EQ(r.body,
            R"({"id":"","name":"","email":"","description":"","firstname":"","lastname":"","source":"",)"
            R"("enabled":false,"createdAt":"","updatedAt":"","lastLoginAt":"","canAuthorize":false})");
}

TEST_F(UserRoutes, BindingFailuresAnswer400WithoutCallingTheMethod) {
  // Each row fails while the request is being bound from the query, the body or the headers.
  // 2147483648 is one more than the largest int32, and a grpc-timeout of 1 has digits but no unit.
  // The query key pageSize=x is reported as page_size, so messages name the field by its schema
  // name whichever spelling was sent.
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    // Only the start of the message is compared, because its tail may carry the parser's own
    // wording. An empty prefix matches any message and leaves that row to the checks of status,
    // code and calls.
    const char* message_prefix;
    // The default of no headers lets the rows without a timeout leave this member out.
    std::vector<std::pair<std::string, std::string>> headers = {};
  } cases[] = {
      {"GET", "/users?page=1&page=2", "", "too many values for field \"page\": 1, 2"},
      {"GET", "/users?page=abc", "", "parsing field \"page\": "},
      {"GET", "/users?page_size=2147483648", "", "parsing field \"page_size\": "},
      {"GET", "/users?search.x=1", "", "invalid path: \"search\" is not a message"},
      {"GET", "/users?search=%zz", "", ""},
      {"GET", "/users/u1/groups?page=1&page=2", "", "too many values for field \"page\": 1, 2"},
      {"GET", "/users/u1/roles?authorized=yes", "", "parsing field \"authorized\": "},
      {"GET", "/users/u1/subjects?pageSize=x", "", "parsing field \"page_size\": "},
      {"POST", "/users", R"({"name":"n",)", ""},
      {"POST", "/users/alice/sshkeys/verify", R"({"publicKey":"not base64!"})", ""},
      {"PUT", "/users/certify", R"({"subject":"Person"})", ""},
      {"PUT", "/users/certify", R"({"subject":"enterprise"})", ""},
      {"PUT", "/users/u1/roles", R"({"addRoles":"a"})", ""},
      {"GET", "/users/u1", "", "invalid grpc-timeout: soon", {{"Grpc-Timeout", "soon"}}},
      {"DELETE", "/users/u1", "", "invalid grpc-timeout: 1", {{"Grpc-Timeout", "1"}}},
  };
  for (const auto& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target + " " + c.body);
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body, c.headers);
    EXPECT_EQ(r.status, 400);
    // 3 is the gRPC code INVALID_ARGUMENT, which the gateway turns into HTTP status 400. The body
    // is checked as text, so code must also be the first key.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_TRUE(ErrorMessage(r).starts_with(c.message_prefix)) << ErrorMessage(r);
    // The refusal has to come before the method runs: a handler must never see a request that was
    // only partly bound.
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(UserRoutes, MethodErrorsAndUnknownPathsPassThroughTheGateway) {
  // A handler's refusal reaches the REST caller unchanged.
  fail_with_ = rpc::StatusError(rpc::Code::kInvalidArgument,
                                "invalid ListUsersRequest.PageSize: value must be greater than or equal to 1");
  // A page_size of 0 is a valid int32, so binding succeeds and the refusal comes from the method.
  // This shows that range rules are not applied while binding, in contrast to the malformed values
  // of the previous test.
  http::Response r = Serve("GET", std::string(kPrefix) + "/users?page_size=0");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorMessage(r), "invalid ListUsersRequest.PageSize: value must be greater than or equal to 1");
  fail_with_ = rpc::StatusError(rpc::Code::kNotFound, "user not found");
  r = Serve("GET", std::string(kPrefix) + "/users/u1");
  // NOT_FOUND is gRPC code 5 and becomes HTTP 404, while the JSON body keeps the gRPC number.
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.starts_with(R"({"code":5,)")) << r.body;
  // With the failure still set, any method reached would answer with an error, and the checks
  // below for a status other than 200 would pass even for a path that is routed.
  fail_with_.reset();

  // No template, or a template only under another verb: no method is called.
  // The gRPC-only methods have no path at all.
  calls_.clear();
  // These rows sit close to real routes. GET on accesstokens/a1 fails because that template exists
  // only for DELETE, POST on accesstokens because that one exists only for GET, and a/b because
  // the second segment is a fixed word in each GET template with two segments after users.
  struct {
    const char* verb;
    const char* path;
  } unrouted[] = {
      {"GET", "/users/a/b"},
      {"GET", "/users/u1/accesstokens/a1"},
      {"POST", "/users/u1/accesstokens"},  // the create path is singular
      {"GET", "/users/u1/accesstoken"},
      {"PATCH", "/users/u1"},
      {"POST", "/users/u1"},
      {"GET", "/users/u1/sshkeys/verify"},
      {"GET", "/users/u1/sshkeys"},
      {"GET", "/users/u1/certify"},
      {"DELETE", "/users"},
  };
  for (const auto& u : unrouted) {
    SCOPED_TRACE(std::string(u.verb) + " " + u.path);
    EXPECT_FALSE(Lookup(u.verb, std::string(kPrefix) + u.path));
    // Only a status other than 200 is required, so the gateway may choose between answers such as
    // not found and method not allowed without breaking this test.
    EXPECT_NE(Serve(u.verb, std::string(kPrefix) + u.path).status, 200);
  }
  EXPECT_TRUE(calls_.empty());

  // A trailing slash leaves an empty last segment; it never lists users.
  r = Serve("GET", std::string(kPrefix) + "/users/");
  // Two outcomes are accepted: no call at all, in which case this loop does nothing, or GetUser
  // with an empty id. A call to ListUsers would fail. It relies on calls_ being empty before the
  // request, as checked just above.
  for (const auto& c : calls_) {
    EXPECT_EQ(c.method, "GetUser");
    EXPECT_EQ(c.request_json, R"({"id":""})");
  }
}

// ---------------------------------------------------------------------------
// JSON and wire forms of the messages

TEST(UserJson, ResponsesWriteEveryFieldUnderItsJsonName) {
  struct Case {
    const char* name;
    // Each row builds its message on demand and hands over ownership; the lambdas return pointers
    // to their own message type, which convert to the common base.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    // Null means that the text has no fixed order and is compared as parsed JSON instead.
    const char* json;
  };
  const Case cases[] = {
      {"list without pagination", [] { return std::make_unique<us::ListUsersResponse>(); },
       R"({"items":[],"pagination":null})"},
      {"list with zero pagination and one user",
       [] {
         auto m = std::make_unique<us::ListUsersResponse>();
         auto* u = m->add_items();
         u->set_id("u1");
         u->set_name("alice");
         u->set_enabled(true);
         u->set_created_at("1700000000000");
         u->set_updated_at("0");
         u->set_can_authorize(true);
         // Calling the mutable accessor creates the sub-message even though nothing is set in it.
         // That is the difference between "pagination":null in the row above and an object with
         // three zeros here.
         m->mutable_pagination();
         return m;
       },
       R"({"items":[{"id":"u1","name":"alice","email":"","description":"","firstname":"","lastname":"",)"
       R"("source":"","enabled":true,"createdAt":"1700000000000","updatedAt":"0","lastLoginAt":"",)"
       R"("canAuthorize":true}],"pagination":{"page":0,"pageSize":0,"total":0}})"},
      {"groups: pagination first", [] {
         auto m = std::make_unique<us::ListUserGroupsResponse>();
         m->add_items()->set_name("g");
         m->mutable_pagination()->set_total(1);
         return m;
       },
       R"({"pagination":{"page":0,"pageSize":0,"total":1},"items":[{"id":"","name":"g"}]})"},
      {"roles with the authorized count", [] {
         auto m = std::make_unique<us::ListUserRolesResponse>();
         m->set_authorized_count(2);
         m->add_items()->set_authorized(true);
         return m;
       },
       R"({"pagination":null,"authorizedCount":2,"items":[{"name":"","type":"","description":"","createdAt":"",)"
       R"("updatedAt":"","authorized":true}]})"},
      {"subjects", [] {
         auto m = std::make_unique<us::ListUserSubjectResponse>();
         auto* s = m->add_items();
         s->set_type("group");
         s->set_role_name("Admin");
         s->set_subject_name("ops");
         return m;
       },
       R"({"pagination":null,"items":[{"id":"","type":"group","roleName":"Admin","subjectName":"ops"}]})"},
      {"access tokens: updated before created", [] {
         auto m = std::make_unique<us::ListUserAccessTokensResponse>();
         auto* t = m->add_items();
         // The order of the setters has no effect on the output. Keys follow the declaration,
         // where updated_at is field 3 and created_at field 4.
         t->set_updated_at("2");
         t->set_created_at("1");
         return m;
       },
       R"({"items":[{"id":"","name":"","updatedAt":"2","createdAt":"1","expiredAt":""}]})"},
      {"created token", [] { return std::make_unique<us::CreateUserAccessTokenResponse>(); },
       R"({"id":"","token":""})"},
      {"keys of two users, one without keys", [] {
         auto m = std::make_unique<us::ListUsersSSHPublicKeysResponse>();
         auto& values = *m->mutable_values();
         auto* k = values["u1"].add_values();
         k->set_name("laptop");
         k->set_enabled(true);
         // Indexing the map inserts an empty entry, which is the whole purpose of this statement.
         // The user then appears with an empty list of keys instead of being left out.
         values["u2"];
         return m;
       },
       nullptr},  // map order is the implementation's: checked below
      {"certification switched off", [] { return std::make_unique<us::GetUserCertifyInfoResponse>(); },
       R"({"certifyEnabled":false,"realName":"","idCard":"","certifyAt":""})"},
      {"check responses", [] { return std::make_unique<us::CheckUserEmailResponse>(); }, R"({"existed":false})"},
      {"certify request: subject by name", [] { return std::make_unique<us::UpdateUserCertifyRequest>(); },
       R"({"userId":"","certName":"","certNo":"","subject":"Individual"})"},
      {"verify request: bytes as base64", [] {
         auto m = std::make_unique<us::VerifyUserSSHPublicKeyRequest>();
         // The length is given because the text begins with zero bytes, and a constructor taking
         // only the pointer would stop at the first and yield an empty string. Four bytes of
         // length, whose value 11 is the length of ssh-ed25519, plus those 11 characters make 15
         // bytes, which base64 turns into 20 characters without padding.
         m->set_public_key(std::string("\x00\x00\x00\x0bssh-ed25519", 15));
         return m;
       },
       R"({"username":"","publicKey":"AAAAC3NzaC1lZDI1NTE5"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary pointer lives until the end of this statement, so the message is still alive
    // while it is written out.
    std::string got = MessageJson(*c.make());
    if (c.json != nullptr) {
      // Comparing text instead of parsed values also fixes the order of the keys and shows that no
      // whitespace is added.
      EXPECT_EQ(got, c.json);
      continue;
    }
    // Parsed objects compare equal whatever order their keys came in, so u1 and u2 may be written
    // either way round.
    auto parsed = nlohmann::json::parse(got);
    EXPECT_EQ(parsed, nlohmann::json::parse(
                          R"({"values":{"u1":{"values":[{"name":"laptop","publicKey":"","createdAt":"","updatedAt":"",)"
                          R"("expiredAt":"","enabled":true}]},"u2":{"values":[]}}})"));
  }
  // Every empty response is an empty object.
  for (const auto* name : {"DeleteUserResponse", "UpdateUserResponse", "SetUserPasswordResponse",
                           "UpdateUserRolesResponse", "DeleteUserAccessTokenResponse", "ResetUserMFAResponse",
                           "VerifyUserSSHPublicKeyResponse", "UpdateUserCertifyResponse"}) {
    // The messages are found by name so that one loop can serve all eight types. The assertion
    // that follows guards the uses of the descriptor, for a misspelt or renamed message gives
    // null.
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(std::string("v1alpha1.user.") + name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->field_count(), 0) << name;
    // The prototype belongs to the factory and must not be freed; New makes a separate message
    // that the caller owns, hence the smart pointer.
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    EXPECT_EQ(MessageJson(*m), "{}") << name;
  }
}

TEST(UserJson, RequestBodiesDecode) {
  // One body mixes the JSON name addRoles with the schema name remove_roles, and both are filled.
  // The unknown member holds an object, which shows that a nested value is skipped as a whole.
  us::UpdateUserRolesRequest roles;
  ASSERT_TRUE(protojson::Unmarshal(R"({"addRoles":["a"],"remove_roles":["b","c"],"unknown":{"x":1}})", &roles));
  EXPECT_EQ(roles.add_roles_size(), 1);
  EXPECT_EQ(roles.remove_roles_size(), 2);

  us::UpdateUserCertifyRequest certify;
  ASSERT_TRUE(protojson::Unmarshal(R"({"subject":"Enterprise"})", &certify));
  EXPECT_EQ(certify.subject(), us::Enterprise);
  // The number 1 and the name Enterprise decode to the same value.
  ASSERT_TRUE(protojson::Unmarshal(R"({"subject":1})", &certify));
  EXPECT_EQ(certify.subject(), us::Enterprise);
  // An undeclared number survives for the handler to judge; an unknown name does not decode.
  ASSERT_TRUE(protojson::Unmarshal(R"({"subject":9})", &certify));
  // The cast allows a comparison with 9, for which the enumeration has no constant.
  EXPECT_EQ(static_cast<int>(certify.subject()), 9);
  EXPECT_FALSE(protojson::Unmarshal(R"({"subject":"Person"})", &certify));

  // The base64 word of an authorized-keys line is the wire form of the key.
  us::VerifyUserSSHPublicKeyRequest verify;
  ASSERT_TRUE(protojson::Unmarshal(R"({"publicKey":"AAAAC3NzaC1lZDI1NTE5"})", &verify));
  // Decoding gives back the same 15 bytes that the JSON test encodes, leading zeros included, so
  // the handler receives the binary key and not its base64 text.
  EXPECT_EQ(verify.public_key(), std::string("\x00\x00\x00\x0bssh-ed25519", 15));
}

// A field's tag is its number times 8 plus its wire type: 0 for varints, 2 for anything with a
// length. Names are not on the wire at all, so renumbering a field makes existing clients read the
// wrong one even when its name is unchanged.
TEST(UserWire, NumbersAreTheContract) {
  // Fields without presence are not written while they hold their default, so a user record with
  // nothing set takes no bytes, although its JSON has all its keys.
  EXPECT_EQ(us::GetUserResponse().SerializeAsString(), "");
  EXPECT_EQ(us::DeleteUserResponse().SerializeAsString(), "");

  us::ListUsersRequest list;
  list.set_page_size(10);
  list.set_page(2);
  // 0x10 is 2 * 8 + 0, followed by 10; 0x18 is 3 * 8 + 0, followed by 2. The fields are set in
  // number order here and written in that order, and the empty search takes no space.
  EXPECT_EQ(list.SerializeAsString(), std::string("\x10\x0a\x18\x02", 4));  // page_size 2, page 3

  us::Pagination page;
  page.set_total(7);
  EXPECT_EQ(page.SerializeAsString(), std::string("\x18\x07", 2));  // total is field 3 here

  us::GetUserResponse user;
  user.set_can_authorize(true);
  // 12 * 8 + 0 is 96, or 0x60. Field numbers up to 15 fit in a tag of one byte, so this record
  // still has room for three more of them.
  EXPECT_EQ(user.SerializeAsString(), std::string("\x60\x01", 2));  // field 12, varint

  us::ListUserGroupsResponse groups;
  groups.mutable_pagination();
  // 0x0a is 1 * 8 + 2 and the length is 0. A message field that is present is written even when it
  // is empty, so the receiver can tell it from an absent one.
  EXPECT_EQ(groups.SerializeAsString(), std::string("\x0a\x00", 2));  // pagination is field 1

  us::UpdateUserCertifyRequest certify;
  certify.set_subject(us::College);
  // 0x20 is 4 * 8 + 0 and College is 2. The default Individual would not be written at all.
  EXPECT_EQ(certify.SerializeAsString(), std::string("\x20\x02", 2));

  // The map travels as its entries: key 1, value 2.
  us::ListUsersSSHPublicKeysResponse keys;
  (*keys.mutable_values())["u"];
  // The outer tag 0x0a announces an entry of 5 bytes: 0x0a, 0x01 and the letter u for the key,
  // then 0x12 and 0x00 for an empty value. The value is written although nothing is set in it,
  // making 7 bytes in all.
  EXPECT_EQ(keys.SerializeAsString(), std::string("\x0a\x05\x0a\x01u\x12\x00", 7));

  // Reads through absent messages end in zero values.
  EXPECT_FALSE(us::ListUsersResponse().has_pagination());
  // The getter of an absent message returns a shared default instance, so chained reads need no
  // null check. Code that has to tell a missing pagination from one full of zeros must ask
  // has_pagination.
  EXPECT_EQ(us::ListUsersResponse().pagination().page_size(), 0);
  EXPECT_EQ(us::ListUsersSSHPublicKeysResponse().values().size(), 0u);
}

}  // namespace
}  // namespace orvane::user_schema_test
