// The group API schema as clients see it: the service and its 11 REST routes
// served by the gateway, the field numbers and names of the wire contract,
// and the messages in their JSON and wire forms.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/group/group.grpc.pb.h"
#include "api/protogen/v1alpha1/group/group.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/protojson/protojson.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::group_schema_test {
namespace {

namespace gr = v1alpha1::group;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::ErrorMessage;
using testsupport::FieldSignature;
using testsupport::MessageJson;

// Checks the group API in three ways: its descriptors against tables, its routes by serving
// requests in process through the gateway fixture, and its messages by turning them into JSON or
// wire bytes and back. The route tests read what the method received from calls_, which they clear
// before a request whose calls they count. Setting fail_with_ makes the method answer with an
// error until it is reset. The service name here feeds both the descriptor lookup and the fixture,
// so the two sides always look at the same service.
constexpr const char* kService = "v1alpha1.group.Group";

// Searches the descriptors linked into the binary and returns null when none has this name.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

TEST(GroupSchema, ServiceMethodsInOrderWithTheirMessages) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  // The name compiled into the gRPC class has to agree with the one in the descriptor pool.
  EXPECT_EQ(gr::Group::service_full_name(), std::string(kService));
  // method, request, response, verb, body
  const std::vector<std::vector<std::string>> want = {
      {"CreateGroup", "CreateGroupRequest", "CreateGroupResponse", "POST", "*"},
      {"ListGroups", "ListGroupsRequest", "ListGroupsResponse", "GET", ""},
      {"GetGroup", "GroupRequest", "GetGroupResponse", "GET", ""},
      {"DeleteGroup", "GroupRequest", "DeleteGroupResponse", "DELETE", ""},
      {"UpdateGroup", "UpdateGroupRequest", "UpdateGroupResponse", "PUT", "*"},
      {"GroupMembers", "GroupMembersRequest", "GroupMembersResponse", "GET", ""},
      {"AddUserToGroup", "AddUserToGroupRequest", "AddUserToGroupResponse", "POST", ""},
      {"DeleteUserFromGroup", "DeleteUserFromGroupRequest", "DeleteUserFromGroupResponse", "DELETE", ""},
      {"ListGroupRoles", "ListGroupRolesRequest", "ListGroupRolesResponse", "GET", ""},
      {"ListGroupSubjects", "ListGroupSubjectRequest", "ListGroupSubjectResponse", "GET", ""},
      {"UpdateGroupRoles", "UpdateGroupRolesRequest", "UpdateGroupRolesResponse", "PUT", "*"},
  };
  // The loop uses i for both the descriptor and the table, so a different count has to stop the
  // test before want is read out of range.
  ASSERT_EQ(sd->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < sd->method_count(); ++i) {
    // Methods come in declaration order, so moving one in the schema fails this test even though
    // its name on the wire stays the same.
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want[i][0]);
    // All methods are unary: one request, one response.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.group." + want[i][1]);
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.group." + want[i][2]);
    // This is the path form gRPC uses, for example /v1alpha1.group.Group/CreateGroup. The route
    // test below expects the same form in full_method.
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.group.Group/" + m->name());
    // Without this check a method lacking the annotation would yield an empty default rule, and
    // the failure would appear as an unexpected verb.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    // Each method has a single route; a second binding would add a URL that the tables here do not
    // cover.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    // An empty response_body means the whole response message becomes the JSON body, not one of
    // its fields.
    EXPECT_EQ(rule.response_body(), "");
    std::string verb;
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet: verb = "GET"; break;
      case google::api::HttpRule::kPost: verb = "POST"; break;
      case google::api::HttpRule::kPut: verb = "PUT"; break;
      case google::api::HttpRule::kDelete: verb = "DELETE"; break;
      // PATCH, a custom verb or no pattern at all ends here; verb stays empty, so the comparison
      // below fails as well.
      default: ADD_FAILURE() << "unexpected verb";
    }
    EXPECT_EQ(verb, want[i][3]);
    // A body of "*" fills the request from the whole JSON body, while an empty one means the body
    // is not used. AddUserToGroup is a POST with an empty body rule because both of its ids come
    // from the path.
    EXPECT_EQ(rule.body(), want[i][4]);
  }
}

// The messages in declaration order (their schema index) with every field.
TEST(GroupSchema, MessagesInDeclarationOrderWithTheirFields) {
  // Each signature lists name=number:type, with [] before the type of a repeated field. A message
  // without fields has an empty signature. User goes from description=4 to created_at=6, so the
  // gap at 5 is part of the expected contract.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"CreateGroupRequest", "name=1:string description=2:string"},
      {"CreateGroupResponse", "id=1:string"},
      {"ListGroupsRequest", "search=1:string page=2:int32 page_size=3:int32"},
      {"ListGroupsResponse", "pagination=1:Pagination items=2:[]GroupInfo"},
      {"Pagination", "page=1:int32 page_size=2:int32 total=3:int32"},
      {"GroupInfo",
       "id=1:string name=2:string user_count=3:uint32 description=4:string created_at=5:string can_authorize=6:bool"},
      {"GroupRequest", "id=1:string"},
      {"GetGroupResponse", "group=1:GroupInfo"},
      {"DeleteGroupResponse", ""},
      {"GroupMembersRequest", "id=1:string search=2:string page=3:int32 page_size=4:int32"},
      {"GroupMembersResponse", "pagination=1:Pagination items=2:[]User"},
      {"User", "id=1:string name=2:string email=3:string description=4:string created_at=6:string updated_at=7:string"},
      {"AddUserToGroupRequest", "id=1:string user_id=2:string"},
      {"AddUserToGroupResponse", ""},
      {"DeleteUserFromGroupRequest", "id=1:string user_id=2:string"},
      {"DeleteUserFromGroupResponse", ""},
      {"UpdateGroupRequest", "id=1:string name=2:string description=3:string"},
      {"UpdateGroupResponse", ""},
      {"ListGroupRolesRequest",
       "id=1:string search=2:string page=3:int32 page_size=4:int32 type=5:string authorized=6:bool"},
      {"ListGroupRolesResponse", "pagination=1:Pagination authorized_count=2:uint32 items=3:[]RoleInfo"},
      {"ListGroupSubjectRequest", "id=1:string search=2:string page=3:int32 page_size=4:int32"},
      {"ListGroupSubjectResponse", "pagination=1:Pagination items=2:[]GroupSubject"},
      {"GroupSubject", "id=1:string role_id=2:string type=3:string role_name=4:string subject_name=5:string"},
      {"UpdateGroupRolesRequest", "id=1:string add_roles=2:[]string remove_roles=3:[]string"},
      {"UpdateGroupRolesResponse", ""},
      {"RoleInfo",
       "name=1:string type=2:string description=3:string created_at=4:string updated_at=5:string authorized=6:bool"},
  };
  // Starting from the service gives the file that declares it, so the messages are checked in the
  // same file as the methods.
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.group");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
  // Nothing is shared with another API package.
  for (int i = 0; i < file->dependency_count(); ++i) {
    // Only imports below api/protogen/ are refused; those from elsewhere, such as the HTTP
    // annotations, may stay.
    EXPECT_FALSE(file->dependency(i)->name().starts_with("api/protogen/")) << file->dependency(i)->name();
  }
  // Guards the indexing of want by i, and makes a newly added message fail until it has a row in
  // the table.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(d->full_name(), "v1alpha1.group." + d->name());
    EXPECT_EQ(FieldSignature(d), want[i].second);
    EXPECT_EQ(d->nested_type_count(), 0);
    // An optional scalar in proto3 is stored as a synthetic oneof, so this count would also reveal
    // one.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    // The missing number 5 of User is therefore a plain gap in the numbering, not a declared
    // reserved range.
    EXPECT_EQ(d->reserved_range_count(), 0);
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      SCOPED_TRACE(fd->name());
      // Only embedded messages may track presence. For a scalar, unset and zero are the same, so a
      // request without page cannot be told from one with page 0.
      EXPECT_FALSE(fd->has_presence() && fd->type() != FieldDescriptor::TYPE_MESSAGE);
      // No field sets json_name by hand, so the JSON names follow the default rule: the underscore
      // goes and the next letter becomes upper case. The three checks after the loop show it on
      // add_roles, authorized_count and can_authorize.
      EXPECT_FALSE(fd->has_json_name());
    }
  }
  EXPECT_EQ(gr::UpdateGroupRolesRequest::descriptor()->FindFieldByName("add_roles")->json_name(), "addRoles");
  EXPECT_EQ(gr::ListGroupRolesResponse::descriptor()->FindFieldByName("authorized_count")->json_name(),
            "authorizedCount");
  EXPECT_EQ(gr::GroupInfo::descriptor()->FindFieldByName("can_authorize")->json_name(), "canAuthorize");
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

class GroupRoutes : public testsupport::GatewayRoutesTest {
 protected:
  // Binds the gateway fixture to the group service with text/plain as the content type. The JSON
  // bodies below are decoded all the same, and the answers are expected to be application/json.
  GroupRoutes() : GatewayRoutesTest(kService, {.content_type = "text/plain"}) {}
};

// The tables below hold only what follows this prefix; each target is the prefix plus the path of
// the case.
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1";

// Checks each case twice: Lookup shows which route matches the path, then Serve runs the request
// and the recorded call shows what binding made of it.
TEST_F(GroupRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;  // after the prefix
    const char* body;
    const char* method;
    const char* template_;  // after the prefix
    // Compared as exact text, so fields the client left out must appear with their zero values,
    // such as "pageSize":0 in the members case.
    const char* request;    // the request the method got, as JSON
  };
  // The broken escape %zz shows whether a route reads its query string: CreateGroup and GetGroup
  // accept it, while the members route answers 400 in the failure table further down. Query
  // parameters work under both spellings, page_size=10 and pageSize=-3, and a negative number is
  // bound as it stands. The path segment u%201 arrives decoded as "u 1". Duplicate entries in
  // add_roles are kept.
  const Case cases[] = {
      // Whole body; the query string is not read, unknown members are ignored.
      {"POST", "/groups?x=%zz", R"({"name":"g","description":"d","extra":[1]})", "CreateGroup", "/groups",
       R"({"name":"g","description":"d"})"},
      {"POST", "/groups", "", "CreateGroup", "/groups", R"({"name":"","description":""})"},
      {"GET", "/groups?search=dev&page=1&page_size=10&foo=1", "", "ListGroups", "/groups",
       R"({"search":"dev","page":1,"pageSize":10})"},
      {"GET", "/groups?pageSize=-3", "", "ListGroups", "/groups", R"({"search":"","page":0,"pageSize":-3})"},
      // Path only: neither the body nor the query string is read.
      {"GET", "/groups/g1?id=g2&x=%zz", "", "GetGroup", "/groups/{id}", R"({"id":"g1"})"},
      {"DELETE", "/groups/g1", "not JSON", "DeleteGroup", "/groups/{id}", R"({"id":"g1"})"},
      // Body, then path: the path's id wins.
      {"PUT", "/groups/g1", R"({"id":"g2","name":"x"})", "UpdateGroup", "/groups/{id}",
       R"({"id":"g1","name":"x","description":""})"},
      // Path, then query string through the filter {id}.
      {"GET", "/groups/g1/members?id=g2&page=2&search=u", "", "GroupMembers", "/groups/{id}/members",
       R"({"id":"g1","search":"u","page":2,"pageSize":0})"},
      // Two path variables and nothing else.
      {"POST", "/groups/g1/members/u1?id=x&user_id=y", "{not json", "AddUserToGroup", "/groups/{id}/members/{user_id}",
       R"({"id":"g1","userId":"u1"})"},
      {"DELETE", "/groups/g1/members/u%201", "", "DeleteUserFromGroup", "/groups/{id}/members/{user_id}",
       R"({"id":"g1","userId":"u 1"})"},
      {"GET", "/groups/g1/roles?type=system&authorized=true&page=1&pageSize=5", "", "ListGroupRoles",
       "/groups/{id}/roles",
       R"({"id":"g1","search":"","page":1,"pageSize":5,"type":"system","authorized":true})"},
      // The route takes any type; the handler's validation refuses it.
      {"GET", "/groups/g1/roles?type=admin&authorized=0", "", "ListGroupRoles", "/groups/{id}/roles",
       R"({"id":"g1","search":"","page":0,"pageSize":0,"type":"admin","authorized":false})"},
      {"GET", "/groups/g1/subjects?search=r&page=1&page_size=1&id=g9", "", "ListGroupSubjects",
       "/groups/{id}/subjects", R"({"id":"g1","search":"r","page":1,"pageSize":1})"},
      {"PUT", "/groups/g1/roles",
       R"({"id":"g2","add_roles":["a","a"],"removeRoles":["b"]})", "UpdateGroupRoles", "/groups/{id}/roles",
       R"({"id":"g1","addRoles":["a","a"],"removeRoles":["b"]})"},
  };
  // Counts the cases that got through to each method; a case that stops early adds nothing.
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // Routes are matched on the path alone. Without a question mark, find returns npos and substr
    // keeps the whole target.
    auto found = Lookup(c.verb, target.substr(0, target.find('?')));
    // found is dereferenced next, so a path without a route has to end the test here.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha1.group.Group/") + c.method);
    // The template keeps its placeholders: /groups/g1 has to report /groups/{id}, not the concrete
    // path.
    EXPECT_EQ(found->path_template, std::string(kPrefix) + c.template_);

    // Calls pile up in the fixture, so without clearing, the second case would see two.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.First("Content-Type"), "application/json");
    // Records the failure and moves on, so that calls_[0] is not read from an empty list and the
    // remaining cases still run.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // 14 cases cover 11 distinct methods, the number in the service table above; CreateGroup,
  // ListGroups and ListGroupRoles have two cases each. A method added to the service needs a case
  // here and a higher number.
  EXPECT_EQ(reached.size(), 11u);
}

TEST_F(GroupRoutes, EveryTruthValueSpellingOfAuthorized) {
  // Six spellings for each value: the digit, the single letter in both cases, and the word in
  // lower, upper and capitalized form. The next test shows that "yes" and an empty value are
  // errors, not false.
  const std::pair<const char*, bool> accepted[] = {{"1", true},      {"t", true},      {"T", true},
                                                   {"true", true},   {"TRUE", true},   {"True", true},
                                                   {"0", false},     {"f", false},     {"F", false},
                                                   {"false", false}, {"FALSE", false}, {"False", false}};
  for (const auto& [text, value] : accepted) {
    SCOPED_TRACE(text);
    calls_.clear();
    EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/groups/g1/roles?authorized=" + text).status, 200);
    // Has to stop the test when nothing was recorded, because calls_[0] is read next.
    ASSERT_EQ(calls_.size(), 1u);
    // Looks only for the one member, so the other fields of the request do not matter here.
    EXPECT_NE(calls_[0].request_json.find(value ? R"("authorized":true)" : R"("authorized":false)"),
              std::string::npos);
  }
}

// Each case fails while the request is being put together from path, query string and body, so the
// method must not run and the client gets an invalid-argument answer.
TEST_F(GroupRoutes, BindingFailuresAnswer400WithoutCallingTheMethod) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    // An empty prefix matches any message; such cases pin only the status and the code, not the
    // wording.
    const char* message_prefix;
  } cases[] = {
      {"GET", "/groups/g1/roles?authorized=yes", "", "parsing field \"authorized\": "},
      {"GET", "/groups/g1/roles?authorized=", "", "parsing field \"authorized\": "},
      {"GET", "/groups?page=x", "", "parsing field \"page\": "},
      {"GET", "/groups?page=1&page=2", "", "too many values for field \"page\": 1, 2"},
      {"GET", "/groups/g1/subjects?page_size=2147483648", "", "parsing field \"page_size\": "},
      {"GET", "/groups/g1/members?search=%zz", "", ""},
      {"GET", "/groups?search.x=1", "", "invalid path: \"search\" is not a message"},
      {"POST", "/groups", "{", ""},
      {"PUT", "/groups/g1", R"({"name":5})", ""},
      {"PUT", "/groups/g1/roles", R"({"addRoles":"a"})", ""},
  };
  // 2147483648 is one more than the largest int32, so it fails to parse instead of wrapping to a
  // negative size. Giving page twice is an error too, and the message lists both values, where
  // taking the first or last would hide the mistake. The name search.x asks for a member inside a
  // string field. Messages repeat the field name as the client spelled it.
  for (const auto& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 400);
    // Code 3 is INVALID_ARGUMENT in gRPC, which the gateway answers with HTTP status 400.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_TRUE(ErrorMessage(r).starts_with(c.message_prefix)) << ErrorMessage(r);
    // Shows that binding finishes before the method is called.
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(GroupRoutes, MethodErrorsPassThroughUnchanged) {
  // Has the form of a validation message, but here it is only a text to be carried through; the
  // fixture returns it without validating anything.
  const std::string text = "invalid ListGroupsRequest.Page: value must be greater than or equal to 1";
  // From here on the method answers with this error. The request below has no parameters and binds
  // without trouble, so the 400 comes from the method and not from binding.
  fail_with_ = rpc::StatusError(rpc::Code::kInvalidArgument, text);
  http::Response r = Serve("GET", std::string(kPrefix) + "/groups");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
  // Equality rather than a prefix: the gateway must neither add to the text nor shorten it.
  EXPECT_EQ(ErrorMessage(r), text);
  // The injected error has to go before the next requests, or it could be mistaken for their
  // result.
  fail_with_.reset();
  // Leaves the final check to cover the two requests below and not the one that was meant to reach
  // the method.
  calls_.clear();
  // A path known under other verbs answers 501, whereas a path that matches no route answers 404
  // as in the next line.
  EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/groups/g1/members/u1").status, 501);  // only POST and DELETE
  EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/groups/g1/unknown").status, 404);
  EXPECT_TRUE(calls_.empty());
}

// ---------------------------------------------------------------------------
// JSON and wire forms of the messages

TEST(GroupJson, ResponsesWriteEveryFieldUnderItsJsonName) {
  struct Case {
    const char* name;
    // Builds the message when its case runs. The lambdas return pointers to the concrete type,
    // which convert to the Message pointer declared here.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* json;
  };
  // An embedded message that was never set is written as null, an empty list as [], and scalars
  // are written even when zero or empty. A message without fields gives {}. Members follow
  // declaration order, and since the comparison is on exact text, a changed order fails too.
  const Case cases[] = {
      {"list without pagination", [] { return std::make_unique<gr::ListGroupsResponse>(); },
       R"({"pagination":null,"items":[]})"},
      {"get without group", [] { return std::make_unique<gr::GetGroupResponse>(); }, R"({"group":null})"},
      {"empty delete response", [] { return std::make_unique<gr::DeleteGroupResponse>(); }, "{}"},
      {"empty roles update response", [] { return std::make_unique<gr::UpdateGroupRolesResponse>(); }, "{}"},
      {"groups page",
       [] {
         auto m = std::make_unique<gr::ListGroupsResponse>();
         // The first mutable_pagination() call creates the embedded message, which turns the null
         // of the earlier case into an object; the later calls return the same one.
         m->mutable_pagination()->set_page(1);
         m->mutable_pagination()->set_page_size(10);
         m->mutable_pagination()->set_total(1);
         auto* g = m->add_items();
         g->set_id("g1");
         g->set_name("dev");
         // Above 2147483647, the int32 maximum, so it shows that the count is unsigned and is
         // written as a plain JSON number.
         g->set_user_count(4000000000u);
         g->set_created_at("1700000000");
         g->set_can_authorize(true);
         return m;
       },
       R"({"pagination":{"page":1,"pageSize":10,"total":1},"items":[{"id":"g1","name":"dev",)"
       R"("userCount":4000000000,"description":"","createdAt":"1700000000","canAuthorize":true}]})"},
      {"members page",
       [] {
         auto m = std::make_unique<gr::GroupMembersResponse>();
         auto* u = m->add_items();
         u->set_id("u1");
         // Timestamps are string fields, so the digits come out quoted and unchanged, 13 of them
         // here and 10 in the groups page.
         u->set_created_at("1700000000000");
         u->set_updated_at("0");
         return m;
       },
       R"({"pagination":null,"items":[{"id":"u1","name":"","email":"","description":"",)"
       R"("createdAt":"1700000000000","updatedAt":"0"}]})"},
      {"roles page",
       [] {
         auto m = std::make_unique<gr::ListGroupRolesResponse>();
         // The count lies beside pagination, not inside it, so it is written while pagination is
         // still null.
         m->set_authorized_count(2);
         auto* r = m->add_items();
         r->set_name("admin");
         r->set_type("internal");
         r->set_authorized(true);
         return m;
       },
       R"({"pagination":null,"authorizedCount":2,"items":[{"name":"admin","type":"internal","description":"",)"
       R"("createdAt":"","updatedAt":"","authorized":true}]})"},
      {"subjects page",
       [] {
         auto m = std::make_unique<gr::ListGroupSubjectResponse>();
         auto* s = m->add_items();
         s->set_id("g1");
         s->set_role_id("admin");
         s->set_type("group");
         s->set_role_name("admin");
         s->set_subject_name("dev");
         return m;
       },
       R"({"pagination":null,"items":[{"id":"g1","roleId":"admin","type":"group","roleName":"admin",)"
       R"("subjectName":"dev"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each factory is called once, and the temporary message lives until the comparison is done.
    EXPECT_EQ(MessageJson(*c.make()), c.json);
  }
}

TEST(GroupWire, ZeroValuesWriteNothingAndNumbersAreTheContract) {
  // proto3 leaves zero scalars off the wire, so an untouched message takes no bytes at all.
  EXPECT_EQ(gr::GroupInfo().SerializeAsString(), "");
  EXPECT_EQ(gr::DeleteGroupResponse().SerializeAsString(), "");

  gr::User user;
  user.set_created_at("1");
  // The tag is 6 * 8 + 2 = 50, or 0x32; then come the length 1 and the text. The literal is split
  // because the digit 1 would otherwise be read as part of the hex escape before it.
  EXPECT_EQ(user.SerializeAsString(), std::string("\x32\x01" "1", 3));  // field 6, length-delimited
  // A field 5 on input is not a declared field.
  gr::User decoded;
  // 0x0a is the tag of field 1 and 0x2a, or 5 * 8 + 2, that of field 5, each followed by one byte
  // of text. Parsing succeeds with the undeclared field, and the JSON below shows only the id.
  ASSERT_TRUE(decoded.ParseFromString(std::string("\x0a\x01u\x2a\x01x", 6)));
  EXPECT_EQ(MessageJson(decoded), R"({"id":"u","name":"","email":"","description":"","createdAt":"","updatedAt":""})");

  // This package's Pagination numbers page 1, page_size 2, total 3.
  gr::Pagination page;
  page.set_total(7);
  // 0x18 is 3 * 8 + 0, field 3 as a varint, followed by the value 7. The two zero fields before it
  // write nothing.
  EXPECT_EQ(page.SerializeAsString(), std::string("\x18\x07", 2));

  EXPECT_FALSE(gr::ListGroupsResponse().has_pagination());
  // Reading an unset embedded message gives the default instance, so no null check is needed;
  // has_pagination() is what tells it from one that was set.
  EXPECT_EQ(gr::ListGroupsResponse().pagination().total(), 0);
}

// Bodies may spell a field in either form, even both forms in one body, and members that match no
// field are skipped.
TEST(GroupJson, RequestBodiesDecode) {
  gr::UpdateGroupRolesRequest roles;
  ASSERT_TRUE(protojson::Unmarshal(R"({"addRoles":["a"],"remove_roles":["b","b"],"unknown":{}})", &roles));
  ASSERT_EQ(roles.add_roles_size(), 1);
  EXPECT_EQ(roles.add_roles(0), "a");
  ASSERT_EQ(roles.remove_roles_size(), 2);
  EXPECT_EQ(roles.remove_roles(1), "b");
  // Decodes into the message filled above. Two entries afterwards, not three, show that the list
  // was replaced and not appended to.
  ASSERT_TRUE(protojson::Unmarshal(R"({"add_roles":["x","x"]})", &roles));
  ASSERT_EQ(roles.add_roles_size(), 2);

  gr::ListGroupRolesRequest list;
  ASSERT_TRUE(protojson::Unmarshal(R"({"page_size":3,"authorized":true,"type":"custom"})", &list));
  EXPECT_EQ(list.page_size(), 3);
  EXPECT_TRUE(list.authorized());
  EXPECT_EQ(list.type(), "custom");
}

}  // namespace
}  // namespace orvane::group_schema_test
