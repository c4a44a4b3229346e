// The role API schema as clients see it: the service and its 13 REST routes
// served by the gateway, the field numbers and names of the wire contract,
// the enumerations, and the messages in their JSON and wire forms.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/role/role.grpc.pb.h"
#include "api/protogen/v1alpha1/role/role.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/protojson/protojson.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::role_schema_test {
namespace {

namespace rl = v1alpha1::role;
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

// The full name as package plus service; the descriptor lookup, the generated class check and the
// gateway fixture all use it.
constexpr const char* kService = "v1alpha1.role.Role";

// Looks the service up in the generated pool on each call and gives null if it is not linked in.
// Only the first test checks for that; the others use the pointer at once.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

TEST(RoleSchema, ServiceMethodsInOrderWithTheirMessages) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  // Ties the generated gRPC class to the same name by which the descriptor was found.
  EXPECT_EQ(rl::Role::service_full_name(), std::string(kService));
  // Workspace members come before folder members, the reverse of their messages.
  const std::vector<std::string> want = {
      "ListAllPermissions",   "ListRoles",           "GetRole",
      "CreateRole",           "UpdateRole",          "DeleteRole",
      "ListFolderRoleNames",  "ListWorkspaceRoleNames", "ListMembersByPlatformRole",
      "ListMembersWorkspacesByWorkspaceRole", "ListMembersFoldersByFolderRole", "CheckRoleName",
      "GetRoleMemberCount"};
  std::vector<std::string> got;
  // Counts the methods per verb; a missing key starts at zero when it is first incremented.
  std::map<std::string, int> verbs;
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    got.push_back(m->name());
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    // Message names follow from the method name: GetRole takes v1alpha1.role.GetRoleRequest and
    // returns v1alpha1.role.GetRoleResponse. A method that borrows another's message fails here.
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.role." + m->name() + "Request");
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.role." + m->name() + "Response");
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.role.Role/" + m->name());
    // Without this check a method lacking the option would yield an empty rule, and the failure
    // would be reported less clearly as an unexpected verb.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    // An empty response_body means that the whole response message, not one of its fields, becomes
    // the HTTP body.
    EXPECT_EQ(rule.response_body(), "");
    // The pattern is a oneof, so exactly one case applies. PATCH, a custom verb or no pattern at
    // all lands in default and fails the test.
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet: ++verbs["GET"]; break;
      case google::api::HttpRule::kPost: ++verbs["POST"]; break;
      case google::api::HttpRule::kPut: ++verbs["PUT"]; break;
      case google::api::HttpRule::kDelete: ++verbs["DELETE"]; break;
      default: ADD_FAILURE() << "unexpected verb";
    }
    // POST and PUT must bind the whole body with "*". GET and DELETE must bind none, which is why
    // a DELETE body is ignored in the route test below.
    const bool has_body =
        rule.pattern_case() == google::api::HttpRule::kPost || rule.pattern_case() == google::api::HttpRule::kPut;
    EXPECT_EQ(rule.body(), has_body ? "*" : "");
  }
  // The names are compared as complete lists after the loop, so an inserted or moved method shows
  // both orders at once.
  EXPECT_EQ(got, want);
  // 10 + 1 + 1 + 1 gives the 13 methods; a method changed from one verb to another shifts two of
  // the counts.
  EXPECT_EQ(verbs, (std::map<std::string, int>{{"GET", 10}, {"POST", 1}, {"PUT", 1}, {"DELETE", 1}}));
}

// The messages in declaration order (their schema index) with every field:
// numbers, gaps and uneven orders are the wire contract.
TEST(RoleSchema, MessagesInDeclarationOrderWithTheirFields) {
  // Fields read name=number:type in declaration order. CreateRoleRequest goes from 1 to 3,
  // UpdateRoleRequest from 2 to 4, and GetRoleMemberCountResponse starts at 2. The paging fields
  // differ too: ListRolesRequest has page_size=2 and page=3, while the name and member lists have
  // page=1 and page_size=2.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ListAllPermissionsRequest", ""},
      {"ListAllPermissionsResponse", "qproduct_perms=1:[]QProductAllPermissions"},
      {"QProduct", "qproduct=1:string localized_name=2:string"},
      {"QProductAllPermissions", "qproduct=1:QProduct authscope_perms=2:[]AuthScopeAllPermissions"},
      {"AuthScopeAllPermissions", "auth_scope=1:AuthScope category_perms=2:[]CategoryAllPermissions"},
      {"Category", "name=1:string localized_name=2:string"},
      {"CategoryAllPermissions", "category=1:Category resource_perms=2:[]ResourceAllPermissions"},
      {"ResourceType", "name=1:string localized_name=2:string"},
      {"ResourceAllPermissions", "resource_type=1:ResourceType actions=2:[]ResourceActionWithDependency"},
      {"ResourceAction", "name=1:string localized_name=2:string tips=3:[]string"},
      {"ResourceActionWithDependency", "action=1:ResourceAction depend_perms=2:[]Permission"},
      {"Permission", "action=1:string resource_type=2:string qproduct=3:string"},
      {"RoleInfo",
       "name=1:string type=2:globalRoleType description=3:string scope=4:AuthScope created_at=5:string "
       "updated_at=6:string"},
      {"ListRolesRequest",
       "search=1:string page_size=2:int32 page=3:int32 role_type=4:QueryRoleType scope=5:QueryAuthScope"},
      {"ListRolesResponse", "items=1:[]RoleInfo pagination=2:Pagination"},
      {"Pagination", "total=1:int32 page=2:int32 page_size=3:int32"},
      {"GetRoleRequest", "name=1:string"},
      {"GetRoleResponse",
       "name=1:string type=2:globalRoleType description=3:string scope=4:AuthScope created_at=5:string "
       "updated_at=6:string qproduct_perms=7:[]QProductPermissions"},
      {"QProductPermissions", "qproduct=1:QProduct category_perms=2:[]CategoryPermissions"},
      {"CategoryPermissions", "category=1:Category resource_perms=2:[]ResourcePermissions"},
      {"ResourcePermissions", "resource_type=1:ResourceType actions=2:[]ResourceAction"},
      {"CreateRoleRequest", "name=1:string description=3:string scope=4:AuthScope perms=5:[]Permission"},
      {"CreateRoleResponse", ""},
      {"UpdateRoleRequest", "name=1:string description=2:string perms=4:[]Permission"},
      {"UpdateRoleResponse", ""},
      {"DeleteRoleRequest", "name=1:string"},
      {"DeleteRoleResponse", ""},
      {"RoleName", "name=1:string auth_scope=2:AuthScope description=3:string"},
      {"ListFolderRoleNamesRequest", "page=1:int32 page_size=2:int32 search=3:string"},
      {"ListFolderRoleNamesResponse", "items=1:[]RoleName pagination=2:Pagination"},
      {"ListWorkspaceRoleNamesRequest", "page=1:int32 page_size=2:int32 search=3:string"},
      {"ListWorkspaceRoleNamesResponse", "items=1:[]RoleName pagination=2:Pagination"},
      {"ListMembersByPlatformRoleRequest", "page=1:int32 page_size=2:int32 name=3:string search=4:string"},
      {"ListMembersByPlatformRoleResponse", "items=1:[]Member pagination=2:Pagination"},
      {"Member", "id=1:string name=2:string type=3:string"},
      {"ListMembersFoldersByFolderRoleRequest", "page=1:int32 page_size=2:int32 name=3:string search=4:string"},
      {"ListMembersFoldersByFolderRoleResponse", "items=1:[]MemberFolder pagination=2:Pagination"},
      {"MemberFolder",
       "member_name=1:string member_type=2:string folder_id=3:int32 folder_alias=4:string member_id=5:string"},
      {"ListMembersWorkspacesByWorkspaceRoleRequest", "page=1:int32 page_size=2:int32 name=3:string search=4:string"},
      {"ListMembersWorkspacesByWorkspaceRoleResponse", "items=1:[]MemberWorkspace pagination=2:Pagination"},
      {"MemberWorkspace",
       "member_name=1:string member_type=2:string workspace_id=3:int32 workspace_alias=4:string member_id=5:string"},
      {"CheckRoleNameRequest", "name=1:string"},
      {"CheckRoleNameResponse", "exist=1:bool"},
      {"GetRoleMemberCountRequest", "name=1:string"},
      {"GetRoleMemberCountResponse", "user_count=2:int32 group_count=3:int32"},
  };
  // The file is reached through its service, so the checks cover whatever file declares the role
  // service.
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.role");
  // The syntax decides how the rest behaves: in proto3 plain scalars have no presence and
  // enumerations accept undeclared numbers, which later tests depend on.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->enum_type_count(), 4);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
  // Fatal, because the loop indexes want by message position.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(d->full_name(), "v1alpha1.role." + d->name());
    EXPECT_EQ(d->index(), i);
    EXPECT_EQ(FieldSignature(d), want[i].second);
    // Flat: nothing nested, no oneofs, maps or reserved numbers.
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    // An optional scalar in proto3 is stored as a oneof of its own and counted here, so zero also
    // rules out optional fields.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_EQ(d->reserved_range_count(), 0);
    EXPECT_EQ(d->reserved_name_count(), 0);
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      SCOPED_TRACE(fd->name());
      // Scalars without presence; JSON names are the derived lower camel case.
      EXPECT_FALSE(fd->has_presence() && fd->type() != FieldDescriptor::TYPE_MESSAGE);
      // True only for a field whose JSON name is spelled out in the schema, so false means that
      // the name is derived from the field name.
      EXPECT_FALSE(fd->has_json_name());
      // Protobuf's JSON form writes 64-bit integers as quoted strings. With none in the schema,
      // its integers reach clients as plain JSON numbers.
      EXPECT_NE(fd->cpp_type(), FieldDescriptor::CPPTYPE_INT64);
      EXPECT_NE(fd->cpp_type(), FieldDescriptor::CPPTYPE_UINT64);
    }
  }
  // The irregular names as clients spell them.
  EXPECT_EQ(rl::QProductAllPermissions::descriptor()->FindFieldByName("authscope_perms")->json_name(), "authscopePerms");
  // The underscore makes the difference: auth_scope becomes authScope, while authscope_perms, with
  // no underscore inside its first word, becomes authscopePerms.
  EXPECT_EQ(rl::AuthScopeAllPermissions::descriptor()->FindFieldByName("auth_scope")->json_name(), "authScope");
  EXPECT_EQ(rl::ResourceActionWithDependency::descriptor()->FindFieldByName("depend_perms")->json_name(), "dependPerms");
  EXPECT_EQ(rl::GetRoleMemberCountResponse::descriptor()->FindFieldByName("group_count")->json_name(), "groupCount");
}

// Pins the order, names and numbers of the four enumerations, then the generated functions that
// turn names into numbers and back.
TEST(RoleSchema, EnumerationTablesAndLookups) {
  using V = std::vector<std::string>;
  const FileDescriptor* file = Service()->file();
  // Fatal, since the next lines fetch enumerations 0 to 3 by index.
  ASSERT_EQ(file->enum_type_count(), 4);
  EXPECT_EQ(file->enum_type(0), rl::AuthScope_descriptor());
  EXPECT_EQ(file->enum_type(1), rl::QueryAuthScope_descriptor());
  EXPECT_EQ(file->enum_type(2), rl::globalRoleType_descriptor());
  EXPECT_EQ(file->enum_type(3), rl::QueryRoleType_descriptor());
  EXPECT_EQ(EnumTable(rl::AuthScope_descriptor()), (V{"platform=0", "folder=1", "workspace=2"}));
  // The query enumeration puts "all" at 0 and so shifts the scopes by one: workspace is 2 in
  // AuthScope but query_workspace is 3 here. A plain cast between the two would turn platform into
  // query_all_auth_scope, so values have to be mapped.
  EXPECT_EQ(EnumTable(rl::QueryAuthScope_descriptor()),
            (V{"query_all_auth_scope=0", "query_platform=1", "query_folder=2", "query_workspace=3"}));
  EXPECT_EQ(rl::globalRoleType_descriptor()->full_name(), "v1alpha1.role.globalRoleType");
  EXPECT_EQ(EnumTable(rl::globalRoleType_descriptor()), (V{"system=0", "custom=1"}));
  // The same shift applies to role types: custom is 1 as a stored type and query_custom is 2 as a
  // filter.
  EXPECT_EQ(EnumTable(rl::QueryRoleType_descriptor()), (V{"query_all_role_type=0", "query_system=1", "query_custom=2"}));

  // Name to number: exact and case-sensitive, as the stored scope texts are read.
  struct {
    const char* text;
    bool found;
    // Compared only when found is true; the {} in the failing rows merely fills the place.
    rl::AuthScope value;
  } parse[] = {{"platform", true, rl::platform}, {"workspace", true, rl::workspace}, {"Platform", false, {}},
               {"", false, {}},                  {"query_platform", false, {}}};
  for (const auto& c : parse) {
    SCOPED_TRACE(c.text);
    // Starts at folder, a value that no successful row expects, so a parse that reported success
    // without writing the result would be caught.
    rl::AuthScope v = rl::folder;
    EXPECT_EQ(rl::AuthScope_Parse(c.text, &v), c.found);
    if (c.found) {
      EXPECT_EQ(v, c.value);
    }
  }
  // Number to name: a declared number only, as the handler tests a new role's scope.
  EXPECT_TRUE(rl::AuthScope_IsValid(1));
  EXPECT_EQ(rl::AuthScope_Name(rl::folder), "folder");
  // 3 lies just past workspace = 2. It is a declared number in QueryAuthScope, so a query value
  // passed on unmapped would be refused here.
  EXPECT_FALSE(rl::AuthScope_IsValid(3));
  EXPECT_FALSE(rl::AuthScope_IsValid(-1));
  EXPECT_EQ(rl::QueryRoleType_Name(rl::query_custom), "query_custom");
  EXPECT_EQ(rl::globalRoleType_Name(rl::custom), "custom");
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

class RoleRoutes : public testsupport::GatewayRoutesTest {
 protected:
  // Passes the service name and a text/plain content type to the shared fixture. The routes must
  // still answer in application/json, as the first test of this class checks.
  RoleRoutes() : GatewayRoutesTest(kService, {.content_type = "text/plain"}) {}
};

// Common start of the role paths; the tables below leave it out and the loops put it back.
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1";

// Each row is checked twice: Lookup shows which method and template the path selects, then Serve
// sends the request and the recorded call shows what was bound.
TEST_F(RoleRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;  // after the prefix
    const char* body;
    const char* method;
    const char* template_;  // after the prefix
    const char* request;    // the request the method got, as JSON
  };
  // Further points in the rows: an unknown query key such as foo=1 is ignored, role_type 2 and
  // scope 3 arrive as query_custom and query_workspace, and pageSize=-1 is bound as it stands, so
  // range checks are not the gateway's work. Folder%20Admin is decoded to "Folder Admin". The
  // number 7 for a scope in a body is accepted and written back as 7.
  const Case cases[] = {
      // Nothing bound: even a malformed query string is not read.
      {"GET", "/permissions?x=%zz", "", "ListAllPermissions", "/permissions", "{}"},
      // Query string: schema and JSON names, enumerations by name or number.
      {"GET", "/roles?search=adm&page_size=10&page=2&role_type=query_custom&scope=query_folder", "", "ListRoles",
       "/roles", R"({"search":"adm","pageSize":10,"page":2,"roleType":"query_custom","scope":"query_folder"})"},
      {"GET", "/roles?pageSize=5&roleType=2&scope=3&foo=1", "", "ListRoles", "/roles",
       R"({"search":"","pageSize":5,"page":0,"roleType":"query_custom","scope":"query_workspace"})"},
      // Path only: the query string is not read.
      {"GET", "/roles/admin?name=other&page=%zz", "", "GetRole", "/roles/{name}", R"({"name":"admin"})"},
      // One segment after roles is a role name, even a reserved-looking one.
      {"GET", "/roles/check-role-name", "", "GetRole", "/roles/{name}", R"({"name":"check-role-name"})"},
      {"GET", "/roles/role-member-count", "", "GetRole", "/roles/{name}", R"({"name":"role-member-count"})"},
      // Whole body; unknown members ignored, schema and JSON names alike.
      {"POST", "/roles?name=q",
       R"({"name":"r1","description":"d","scope":"folder","alias":"ignored",)"
       R"("perms":[{"action":"get","resource_type":"workspace","qproduct":"orvane"},)"
       R"({"action":"get","resourceType":"workspace","qproduct":"orvane"}]})",
       "CreateRole", "/roles",
       R"({"name":"r1","description":"d","scope":"folder","perms":[)"
       R"({"action":"get","resourceType":"workspace","qproduct":"orvane"},)"
       R"({"action":"get","resourceType":"workspace","qproduct":"orvane"}]})"},
      {"POST", "/roles", "", "CreateRole", "/roles", R"({"name":"","description":"","scope":"platform","perms":[]})"},
      {"POST", "/roles", R"({"scope":7})", "CreateRole", "/roles",
       R"({"name":"","description":"","scope":7,"perms":[]})"},
      // Body, then path: the path's name wins.
      {"PUT", "/roles/a", R"({"name":"b","description":"new","perms":[]})", "UpdateRole", "/roles/{name}",
       R"({"name":"a","description":"new","perms":[]})"},
      {"DELETE", "/roles/a?name=b", "this is not JSON", "DeleteRole", "/roles/{name}", R"({"name":"a"})"},
      {"GET", "/folderrolenames?page=1&page_size=20&search=f", "", "ListFolderRoleNames", "/folderrolenames",
       R"({"page":1,"pageSize":20,"search":"f"})"},
      {"GET", "/workspacerolenames?pageSize=-1", "", "ListWorkspaceRoleNames", "/workspacerolenames",
       R"({"page":0,"pageSize":-1,"search":""})"},
      // Path, then query string: the query cannot change the path's name.
      {"GET", "/platformroles/admin/members?name=other&page=2&search=u", "", "ListMembersByPlatformRole",
       "/platformroles/{name}/members", R"({"page":2,"pageSize":0,"name":"admin","search":"u"})"},
      {"GET", "/workspaceroles/ws-admin/members-workspaces?page_size=3", "", "ListMembersWorkspacesByWorkspaceRole",
       "/workspaceroles/{name}/members-workspaces", R"({"page":0,"pageSize":3,"name":"ws-admin","search":""})"},
      {"GET", "/folderroles/Folder%20Admin/members-folders?page=1", "", "ListMembersFoldersByFolderRole",
       "/folderroles/{name}/members-folders", R"({"page":1,"pageSize":0,"name":"Folder Admin","search":""})"},
      {"GET", "/roles/check-role-name/x?x=%zz", "", "CheckRoleName", "/roles/check-role-name/{name}",
       R"({"name":"x"})"},
      {"GET", "/roles/role-member-count/x", "", "GetRoleMemberCount", "/roles/role-member-count/{name}",
       R"({"name":"x"})"},
  };
  // Counts calls per method. GetRole and CreateRole have three rows each and ListRoles two, so 18
  // rows make 13 keys.
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // Lookup is given the path without its query. When there is no '?', find returns npos and
    // substr keeps the whole target.
    auto found = Lookup(c.verb, target.substr(0, target.find('?')));
    // Fatal, because found is dereferenced in the next lines.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha1.role.Role/") + c.method);
    EXPECT_EQ(found->path_template, std::string(kPrefix) + c.template_);

    // The fixture lives for the whole loop; without clearing, the second row would see two calls.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.First("Content-Type"), "application/json");
    // Not a fatal check, so that the remaining rows still run; the continue keeps calls_[0] from
    // being read when the list is empty.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    // A comparison of texts, so the order of the members and the presence of zero values count,
    // not just the values that were sent.
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // The map has one key for each method that was reached, so 13 means that no method of the
  // service was left without a working route.
  EXPECT_EQ(reached.size(), 13u);
}

// These inputs fail while the request is being built from query string or body, so the client gets
// the error and the method sees nothing.
TEST_F(RoleRoutes, BindingFailuresAnswer400WithoutCallingTheMethod) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    // An empty prefix matches whatever message comes back, so those rows check just the status,
    // the code and that no call was made.
    const char* message_prefix;
  } cases[] = {
      {"GET", "/roles?role_type=7", "", "parsing field \"role_type\": \"7\" is not a valid value"},
      {"GET", "/roles?scope=query_all", "", "parsing field \"scope\": \"query_all\" is not a valid value"},
      {"GET", "/roles?page=abc", "", "parsing field \"page\": "},
      {"GET", "/roles?page=2147483648", "", "parsing field \"page\": "},
      {"GET", "/roles?page=1&page=2", "", "too many values for field \"page\": 1, 2"},
      {"GET", "/roles?search=%zz", "", ""},
      {"GET", "/folderrolenames?page.x=1", "", "invalid path: \"page\" is not a message"},
      {"GET", "/platformroles/admin/members?page=x", "", "parsing field \"page\": "},
      // Value names match exactly.
      {"POST", "/roles", R"({"scope":"Platform"})", ""},
      {"POST", "/roles", R"({"name":"r1",)", ""},
      {"PUT", "/roles/a", R"({"perms":{"action":"get"}})", ""},
  };
  for (const auto& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // Drops calls from earlier rows, so that an empty list at the end speaks for this request
    // alone.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 400);
    // 3 is the gRPC code InvalidArgument, the partner of HTTP 400. Matching from the start also
    // requires code to be the first member of the error body.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_TRUE(ErrorMessage(r).starts_with(c.message_prefix)) << ErrorMessage(r);
    EXPECT_TRUE(calls_.empty());
  }
}

// First an error raised by the method itself, then requests that must not reach any method.
TEST_F(RoleRoutes, MethodErrorsAndUnknownPathsPassThroughTheGateway) {
  // Makes the method answer with this error. It stays in force until it is reset, for later
  // requests as well.
  fail_with_ = rpc::StatusError(rpc::Code::kNotFound, "role \"x\" not found");
  http::Response r = Serve("GET", std::string(kPrefix) + "/roles/x");
  // The code NotFound becomes HTTP 404, while the body keeps the gRPC number 5 and the message
  // unchanged.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorMessage(r), "role \"x\" not found");
  EXPECT_TRUE(r.body.starts_with(R"({"code":5,)")) << r.body;
  // Needed before the next requests: with the error still set, a 404 could come from the method
  // and would say nothing about the routing.
  fail_with_.reset();

  // Two segments after roles that are not one of the look-ups, and a verb
  // without a route on a role path.
  calls_.clear();
  EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/roles/a/b").status, 404);
  // Just a refusal is required for a verb without a route on this path; the exact status is left
  // open.
  EXPECT_NE(Serve("PATCH", std::string(kPrefix) + "/roles/a").status, 200);
  EXPECT_NE(Serve("POST", std::string(kPrefix) + "/roles/a").status, 200);
  EXPECT_TRUE(calls_.empty());
}

// ---------------------------------------------------------------------------
// JSON and wire forms of the messages

TEST(RoleJson, ResponsesWriteEveryFieldUnderItsJsonName) {
  struct Case {
    const char* name;
    // A function rather than a ready message, so each row builds its own object when it runs; the
    // unique_ptr of the concrete type converts to one of the base Message.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* json;
  };
  // Three kinds of unset field appear in the rows: a scalar is written as its zero value, a list
  // as [], and a single message as null.
  const Case cases[] = {
      {"zero role info: enumerations by their zero names", [] { return std::make_unique<rl::RoleInfo>(); },
       R"({"name":"","type":"system","description":"","scope":"platform","createdAt":"","updatedAt":""})"},
      {"list without pagination", [] { return std::make_unique<rl::ListRolesResponse>(); },
       R"({"items":[],"pagination":null})"},
      {"member count without field 1", [] { return std::make_unique<rl::GetRoleMemberCountResponse>(); },
       R"({"userCount":0,"groupCount":0})"},
      {"empty create response", [] { return std::make_unique<rl::CreateRoleResponse>(); }, "{}"},
      {"empty update response", [] { return std::make_unique<rl::UpdateRoleResponse>(); }, "{}"},
      {"empty delete response", [] { return std::make_unique<rl::DeleteRoleResponse>(); }, "{}"},
      {"empty catalogue request", [] { return std::make_unique<rl::ListAllPermissionsRequest>(); }, "{}"},
      {"undeclared scope number as a number",
       [] {
         auto m = std::make_unique<rl::RoleName>();
         m->set_name("r");
         // The cast makes a number that AuthScope does not declare. Proto3 keeps such a value, and
         // with no name to print the JSON shows 3 itself.
         m->set_auth_scope(static_cast<rl::AuthScope>(3));
         return m;
       },
       R"({"name":"r","authScope":3,"description":""})"},
      {"catalogue, five levels",
       [] {
         // Each add_ or mutable_ call returns a pointer into its parent, so the whole tree is
         // owned by m and freed with it. The levels are product, scope, category, resource and
         // action.
         auto m = std::make_unique<rl::ListAllPermissionsResponse>();
         auto* product = m->add_qproduct_perms();
         // mutable_qproduct() creates the inner message on first use; without the call the JSON
         // would have null in its place, as in the role case below.
         product->mutable_qproduct()->set_qproduct("orvane");
         auto* scope = product->add_authscope_perms();
         scope->set_auth_scope(rl::workspace);
         auto* category = scope->add_category_perms();
         category->mutable_category()->set_name("ws");
         auto* resource = category->add_resource_perms();
         resource->mutable_resource_type()->set_name("workspace");
         auto* action = resource->add_actions();
         // The action's name sits one message deeper than the entry, because the entry pairs the
         // action with the permissions it depends on.
         action->mutable_action()->set_name("orvane.workspace.update");
         action->mutable_action()->add_tips("tip");
         auto* dep = action->add_depend_perms();
         dep->set_action("get");
         dep->set_resource_type("workspace");
         dep->set_qproduct("orvane");
         return m;
       },
       R"({"qproductPerms":[{"qproduct":{"qproduct":"orvane","localizedName":""},"authscopePerms":[)"
       R"({"authScope":"workspace","categoryPerms":[{"category":{"name":"ws","localizedName":""},"resourcePerms":[)"
       R"({"resourceType":{"name":"workspace","localizedName":""},"actions":[)"
       R"({"action":{"name":"orvane.workspace.update","localizedName":"","tips":["tip"]},)"
       R"("dependPerms":[{"action":"get","resourceType":"workspace","qproduct":"orvane"}]}]}]}]}]}]})"},
      {"role with four-level permissions",
       [] {
         // This tree has no scope level, because a role has one scope of its own; the catalogue
         // above groups by scope inside each product.
         auto m = std::make_unique<rl::GetRoleResponse>();
         m->set_name("r");
         m->set_type(rl::custom);
         m->set_scope(rl::folder);
         m->set_created_at("0");
         m->set_updated_at("1700000000000");
         auto* product = m->add_qproduct_perms();
         // Neither the product nor the category is given its own description, just children, so
         // both appear as null around a filled list.
         auto* category = product->add_category_perms();
         // Adds a resource and an action in one chain. Here an action is the plain ResourceAction,
         // so the name is set directly, and the untouched resource_type is written as null.
         category->add_resource_perms()->add_actions()->set_name("orvane.folder.get");
         return m;
       },
       R"({"name":"r","type":"custom","description":"","scope":"folder","createdAt":"0",)"
       R"("updatedAt":"1700000000000","qproductPerms":[{"qproduct":null,"categoryPerms":[{"category":null,)"
       R"("resourcePerms":[{"resourceType":null,"actions":[{"name":"orvane.folder.get","localizedName":"",)"
       R"("tips":[]}]}]}]}]})"},
      {"folder members with member id last",
       [] {
         // folder_alias is never set but still written, between folderId and memberId, because
         // members follow the declared fields and not the order of the setters.
         auto m = std::make_unique<rl::ListMembersFoldersByFolderRoleResponse>();
         auto* item = m->add_items();
         item->set_member_name("u");
         item->set_member_type("user");
         item->set_folder_id(3);
         item->set_member_id("id1");
         // Setting one member creates the pagination, so it is written as an object with page and
         // pageSize at 0 instead of null.
         m->mutable_pagination()->set_total(1);
         return m;
       },
       R"({"items":[{"memberName":"u","memberType":"user","folderId":3,"folderAlias":"","memberId":"id1"}],)"
       R"("pagination":{"total":1,"page":0,"pageSize":0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary unique_ptr lives until the end of the full expression, so the message still
    // exists while MessageJson reads it.
    EXPECT_EQ(MessageJson(*c.make()), c.json);
  }
}

// Field numbers on the wire: zero values write nothing, the gaps stay gaps.
TEST(RoleWire, ZeroValuesWriteNothingAndNumbersAreTheContract) {
  // On the wire a zero scalar is simply absent, unlike in the JSON form, so a message of zero
  // values has no bytes at all.
  EXPECT_EQ(rl::RoleInfo().SerializeAsString(), "");
  EXPECT_EQ(rl::GetRoleMemberCountResponse().SerializeAsString(), "");
  EXPECT_EQ(rl::CreateRoleResponse().SerializeAsString(), "");
  EXPECT_EQ(rl::ListAllPermissionsRequest().SerializeAsString(), "");

  rl::GetRoleMemberCountResponse count;
  count.set_user_count(5);
  // A key byte is the field number times 8 plus the wire type: 2 * 8 + 0 = 0x10, followed by the
  // value 5.
  EXPECT_EQ(count.SerializeAsString(), std::string("\x10\x05", 2));  // field 2, varint

  rl::ListRolesRequest list;
  // page is set first, yet page_size comes first in the bytes, since fields are written by number:
  // 0x10 0x0a is field 2 with 10, and 0x18 0x02 is field 3 with 2.
  list.set_page(2);
  list.set_page_size(10);
  EXPECT_EQ(list.SerializeAsString(), std::string("\x10\x0a\x18\x02", 4));  // page_size 2, page 3

  // Input carrying the missing numbers decodes to the declared fields alone.
  rl::CreateRoleRequest create;
  // 0x0a and 0x12 are fields 1 and 2 as one-byte texts, and 0x20 0x01 is field 4 with the number
  // 1, which is folder. Parsing succeeds despite the unknown field 2, and its "x" must not turn up
  // as the description, which has number 3.
  ASSERT_TRUE(create.ParseFromString(std::string("\x0a\x01r\x12\x01x\x20\x01", 8)));  // 1, 2 (no such field), 4
  EXPECT_EQ(create.name(), "r");
  EXPECT_EQ(create.scope(), rl::folder);
  EXPECT_EQ(MessageJson(create), R"({"name":"r","description":"","scope":"folder","perms":[]})");
  rl::UpdateRoleRequest update;
  // 0x1a is field 3 with a length, 3 * 8 + 2. Description has number 2 in this message, so the "x"
  // is again dropped from the JSON and description stays empty.
  ASSERT_TRUE(update.ParseFromString(std::string("\x0a\x01r\x1a\x01x", 6)));  // 1, 3 (no such field)
  EXPECT_EQ(MessageJson(update), R"({"name":"r","description":"","perms":[]})");

  // The role API's Pagination read as the group API's would misplace values:
  // the same JSON keys, other numbers.
  rl::Pagination page;
  page.set_total(7);
  // 0x08 is 1 * 8 + 0, so 7 is read back as the total only by a message that also has it at number
  // 1.
  EXPECT_EQ(page.SerializeAsString(), std::string("\x08\x07", 2));  // total is field 1

  // Getters through absent messages end in zero values.
  EXPECT_FALSE(rl::ListRolesResponse().has_pagination());
  // Reading an absent message gives its default instance and creates nothing, so no null check is
  // needed before total(); has_pagination() is the way to tell absent from zero.
  EXPECT_EQ(rl::ListRolesResponse().pagination().total(), 0);
  // Platform is the zero value and the field has no presence, so a request that leaves out the
  // scope looks the same as one that asks for platform.
  EXPECT_EQ(rl::CreateRoleRequest().scope(), rl::platform);
  EXPECT_EQ(rl::CreateRoleRequest().perms_size(), 0);
}

// Decodes JSON text straight into the messages, without the gateway, so a failure here points to
// the decoder and not to the routing.
TEST(RoleJson, RequestBodiesDecode) {
  rl::CreateRoleRequest create;
  // One body mixes a scope given by number, both spellings of resource_type and an undeclared
  // member. The unknown alias does not make the decoding fail.
  ASSERT_TRUE(protojson::Unmarshal(
      R"({"name":"r","scope":2,"perms":[{"resourceType":"a"},{"resource_type":"a"}],"alias":"x"})", &create));
  EXPECT_EQ(create.scope(), rl::workspace);
  // Fatal, as the two entries are then read by index.
  ASSERT_EQ(create.perms_size(), 2);
  EXPECT_EQ(create.perms(0).resource_type(), "a");
  EXPECT_EQ(create.perms(1).resource_type(), "a");

  // An undeclared number is kept for the handler to refuse; an unknown name is not.
  ASSERT_TRUE(protojson::Unmarshal(R"({"scope":7})", &create));
  EXPECT_EQ(static_cast<int>(create.scope()), 7);
  EXPECT_FALSE(rl::AuthScope_IsValid(create.scope()));
  EXPECT_FALSE(protojson::Unmarshal(R"({"scope":"Platform"})", &create));
  // The name belongs to QueryAuthScope; names are looked up in the field's own enumeration, so it
  // is unknown here.
  EXPECT_FALSE(protojson::Unmarshal(R"({"scope":"query_platform"})", &create));

  rl::ListRolesRequest list;
  // Schema and JSON names may be mixed in one object: role_type is the schema's spelling and
  // pageSize the JSON one.
  ASSERT_TRUE(protojson::Unmarshal(R"({"role_type":"query_system","pageSize":3})", &list));
  EXPECT_EQ(list.role_type(), rl::query_system);
  EXPECT_EQ(list.page_size(), 3);
}

}  // namespace
}  // namespace orvane::role_schema_test
