// The workspace API schema as clients see it: the service and its 35 REST
// routes served by the gateway, and the messages in their JSON and wire forms.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/workspace/workspace.grpc.pb.h"
#include "api/protogen/v1alpha1/workspace/workspace.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/protojson/protojson.h"
#include "pkg/rpc/method_table.h"
#include "test/support/schema_test_support.h"

namespace orvane::workspace_schema_test {
namespace {

namespace ws = v1alpha1::workspace;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::EnumTable;
using testsupport::ErrorMessage;
using testsupport::MessageJson;

// Checks the workspace API from three sides: generated descriptors are walked for the shape of the
// schema, HTTP requests are sent through an in-process gateway, and messages are converted to JSON
// and wire bytes. The route tests share one fixture, where Lookup resolves a verb and path, Serve
// runs the request and calls_ records what the method received. Since calls_ keeps growing, a test
// clears it before each request whose calls it inspects. Successful JSON is compared as whole
// text, which also pins member order and the writing of zero values.
constexpr const char* kService = "v1alpha1.workspace.Workspace";

// Gives null when the name is not registered. The first test asserts on that, while the shape test
// dereferences the result directly. The descriptor belongs to the pool and must not be freed.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

TEST(WorkspaceSchema, ServiceMethodsAndTheirMessages) {
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  // The std::string makes this a comparison of contents; two plain character pointers would be
  // compared by address.
  EXPECT_EQ(ws::Workspace::service_full_name(), std::string(kService));
  // The verb tally at the end has to add up to the same number: 20 + 8 + 5 + 2 = 35.
  ASSERT_EQ(sd->method_count(), 35);
  std::map<std::string, int> verbs;
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    // Each method has a request and a response type of its own, named after it: ListFolders takes
    // ListFoldersRequest and returns ListFoldersResponse. Sharing a message between two methods
    // fails here.
    EXPECT_EQ(m->input_type()->full_name(), "v1alpha1.workspace." + m->name() + "Request");
    EXPECT_EQ(m->output_type()->full_name(), "v1alpha1.workspace." + m->name() + "Response");
    EXPECT_EQ(rpc::FullMethodName(m), "/v1alpha1.workspace.Workspace/" + m->name());
    // Reading the extension when it is absent would give a default rule with no pattern, so its
    // presence is asserted first.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    // One route per method is what lets the route table below cover the service with one row per
    // method.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    // The pattern is a oneof, so a PATCH, a custom verb or a rule without any pattern ends in the
    // default branch and fails.
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet: ++verbs["GET"]; break;
      case google::api::HttpRule::kPost: ++verbs["POST"]; break;
      case google::api::HttpRule::kPut: ++verbs["PUT"]; break;
      case google::api::HttpRule::kDelete: ++verbs["DELETE"]; break;
      default: ADD_FAILURE() << "unexpected verb";
    }
    // Every route that has a body takes the whole message; GET and DELETE have none.
    if (rule.pattern_case() == google::api::HttpRule::kPost || rule.pattern_case() == google::api::HttpRule::kPut) {
      // With "*" the query string binds nothing: the route table posts "/workspaces?alias=q" and
      // the method still gets the alias from the body.
      EXPECT_EQ(rule.body(), "*");
    } else {
      EXPECT_EQ(rule.body(), "");
    }
  }
  EXPECT_EQ(verbs, (std::map<std::string, int>{{"GET", 20}, {"POST", 8}, {"PUT", 5}, {"DELETE", 2}}));
}

// Applies the same conditions to every message and field of the file, so a newly added message has
// to keep them too. The exact counts make any added or removed message, enumeration or map field
// show up as well.
TEST(WorkspaceSchema, MessagesAreFlatWithImplicitPresenceAndCamelJsonNames) {
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha1.workspace");
  EXPECT_EQ(file->message_type_count(), 83);
  EXPECT_EQ(file->enum_type_count(), 5);
  EXPECT_EQ(file->extension_count(), 0);
  int maps = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_EQ(d->reserved_range_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    // A map field makes protobuf generate a nested entry type, so those are the only nested types
    // accepted.
    for (int n = 0; n < d->nested_type_count(); ++n) EXPECT_TRUE(d->nested_type(n)->options().map_entry());
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      SCOPED_TRACE(fd->name());
      // Message fields always track presence and are left out of the check. For singular scalars
      // and enumerations the absence of presence means that an unset value and a zero one cannot
      // be told apart.
      EXPECT_FALSE(fd->has_presence() && fd->type() != FieldDescriptor::TYPE_MESSAGE);
      // No field overrides its JSON name in the schema, so each one must equal the name derived
      // below.
      EXPECT_FALSE(fd->has_json_name());
      std::string camel;
      bool upper = false;
      // An underscore is dropped and raises the next character: parent_folder_id becomes
      // parentFolderId, and a name without underscores, such as qproduct, stays as it is.
      for (char c : fd->name()) {
        if (c == '_') {
          upper = true;
        } else {
          // toupper is undefined for negative values, hence the cast to unsigned char before the
          // call.
          camel += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
          upper = false;
        }
      }
      EXPECT_EQ(fd->json_name(), camel);
      if (fd->is_map()) {
        ++maps;
        EXPECT_EQ(fd->message_type()->map_key()->type(), FieldDescriptor::TYPE_STRING);
        EXPECT_EQ(fd->message_type()->map_value()->type(), FieldDescriptor::TYPE_STRING);
      }
      // Repeated enumerations travel as one length-delimited block. Repeated strings cannot be
      // packed, which is why the check looks at enumeration fields only.
      if (fd->is_repeated() && fd->enum_type() != nullptr) {
        EXPECT_TRUE(fd->is_packed());
      }
      // The expected value is itself a condition: the name field of FolderInfo and of
      // CreateFolderRequest must be deprecated, and every other field must not be.
      EXPECT_EQ(fd->options().deprecated(), fd->name() == "name" && (d->name() == "FolderInfo" ||
                                                                     d->name() == "CreateFolderRequest"));
    }
  }
  EXPECT_EQ(maps, 6);
  // The unsigned type matters for large counts; the JSON test below stores 4000000000, which int32
  // could not hold.
  EXPECT_EQ(ws::Group::descriptor()->FindFieldByName("user_count")->type(), FieldDescriptor::TYPE_UINT32);
  // Protobuf names a map's entry type after its field, so quota_hard gives QuotaHardEntry. This
  // confirms that the field is a map and not a repeated message of some other name.
  EXPECT_EQ(ws::BindSharedResourceAndSetQuotaHardToWorkspaceRequest::descriptor()
                ->FindFieldByName("quota_hard")->message_type()->name(),
            "QuotaHardEntry");
  // Gaps in the numbering are part of the wire contract.
  EXPECT_EQ(ws::WorkspacesResourceInfo::descriptor()->FindFieldByNumber(3), nullptr);
  // The field keeps its number 9 although 3 is unused. Closing such a gap by renumbering would
  // make existing encoded data decode into the wrong fields.
  EXPECT_EQ(ws::WorkspacesResourceInfo::descriptor()->FindFieldByName("cluster_status")->number(), 9);
  EXPECT_EQ(ws::CreateWorkspaceRequest::descriptor()->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(ws::AuthorizeRequest::descriptor()->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(ws::AuthorizeRequest::descriptor()->FindFieldByName("role_names")->number(), 6);
}

TEST(WorkspaceSchema, EnumerationTables) {
  using V = std::vector<std::string>;
  // Each entry is "name=number" in table order, so a rename, a new number, a reordering or an
  // added value all fail. Both halves matter to clients: JSON writes the name, the wire form
  // carries the number.
  EXPECT_EQ(EnumTable(ws::FolderPermission_descriptor()),
            (V{"Unknown=0", "CreateFolder=1", "UpdateFolder=2", "GetFolder=3", "DeleteFolder=4", "AuthorizeFolder=5",
               "CreateWorkspace=6", "UpdateWorkspace=7", "GetWorkspace=8", "DeleteWorkspace=9", "AuthorizeWorkspace=10",
               "ResourceBindingWorkspace=11", "UpdateResourceQuotaWorkspace=12"}));
  // Zero is an ordinary member here, not an "unknown" marker, so an unset field of this type reads
  // as requestsCpu. The two resource tables below also start with a real value.
  EXPECT_EQ(EnumTable(ws::QuotaType_descriptor()),
            (V{"requestsCpu=0", "limitsCpu=1", "requestsMemory=2", "limitsMemory=3", "persistentvolumeclaims=4",
               "requestsStorage=5"}));
  EXPECT_EQ(EnumTable(ws::WorkspaceResourceTypeEnum_descriptor()),
            (V{"cluster=0", "shared_cluster=1", "cluster_namespace=2", "mesh=3", "mesh_namespace=4", "fentilor=5",
               "fentilor_namespace=6"}));
  EXPECT_EQ(EnumTable(ws::WorkspaceResourceKindEnum_descriptor()),
            (V{"resource_group=0", "shared_resource=1", "registry=2", "dravinel_registry=3", "dravinel_project=4"}));
  // Here zero does mean unknown, and it is what an item without a cluster status shows in the JSON
  // test below.
  EXPECT_EQ(EnumTable(ws::ClusterStatus_descriptor()), (V{"StatusUnknown=0", "StatusRunning=1", "StatusNotRunning=2"}));

  // Name lookup as the handler uses it for resource kinds: unknown names give nothing.
  ws::WorkspaceResourceKindEnum kind{};
  // The lookup takes the exact declared spelling. The hyphenated form further down is not mapped
  // to the underscored one, although the request fields for resource types are plain strings in
  // which "cluster-namespace" passes unchanged.
  EXPECT_TRUE(ws::WorkspaceResourceKindEnum_Parse("dravinel_project", &kind));
  EXPECT_EQ(kind, ws::dravinel_project);
  EXPECT_FALSE(ws::WorkspaceResourceKindEnum_Parse("dravinel-project", &kind));
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

class WorkspaceRoutes : public testsupport::GatewayRoutesTest {
 protected:
  // Hands the base the service whose routes are tested and "text/plain" as content type; the
  // answers are still expected as application/json.
  WorkspaceRoutes() : GatewayRoutesTest(kService, {.content_type = "text/plain"}) {}
};

// Shared by request paths and route templates, which the tables therefore give without it.
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha1";

// Each row is checked twice: Lookup must find the method and its template, then Serve must deliver
// exactly one call with the expected request. The second check shows how path, query and body are
// merged, which a lookup alone would not reveal.
TEST_F(WorkspaceRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;  // after the prefix
    // Also empty for one PUT: unbind-resource without a body still reaches its method, with the id
    // from the path and every other field at zero.
    const char* body;
    const char* method;
    // The trailing underscore is needed because template is a reserved word in C++.
    const char* template_;  // after the prefix
    // Zero values are written out, so "page":0 in a row means that the parameter was not given.
    const char* request;    // the request the method got, as JSON
  };
  // The path value wins over the others: workspace_id=7 and workspaceId=8 in the query, or 9 in a
  // body, still give 5. Query parameters work under schema and JSON names, and unknown ones are
  // ignored. On a list field, resource_type=cluster&resourceType=mesh gives two elements, whereas
  // "cluster,mesh" stays a single element because commas do not split. Unknown body members are
  // dropped as well.
  const Case cases[] = {
      {"GET", "/workspaces?page=2&pageSize=10", "", "ListWorkspaces", "/workspaces", R"({"page":2,"pageSize":10})"},
      {"GET", "/workspaces/5/exclusiveresources?page_size=3&resourceName=n&resource_type=cluster", "",
       "ListExclusiveResourcesByWorkspace", "/workspaces/{workspace_id}/exclusiveresources",
       R"({"page":0,"pageSize":3,"workspaceId":5,"resourceName":"n","resourceType":"cluster"})"},
      {"GET", "/workspaces/5/sharedresources?resource_name=n&workspace_id=7&workspaceId=8", "",
       "ListSharedResourcesByWorkspace", "/workspaces/{workspace_id}/sharedresources",
       R"({"page":0,"pageSize":0,"workspaceId":5,"resourceName":"n"})"},
      {"GET", "/workspaces/5/available-exclusiveresources?resource_type=cluster&resourceType=mesh&resourceScope=c1",
       "", "ListAvailableExclusiveResourcesByWorkspace", "/workspaces/{workspace_id}/available-exclusiveresources",
       R"({"page":0,"pageSize":0,"workspaceId":5,"resourceName":"","resourceType":["cluster","mesh"],"resourceScope":"c1"})"},
      {"GET", "/workspaces/5/available-sharedresources?resource_type=cluster,mesh", "",
       "ListAvailableSharedResourcesByWorkspace", "/workspaces/{workspace_id}/available-sharedresources",
       R"({"page":0,"pageSize":0,"workspaceId":5,"resourceName":"","resourceType":["cluster,mesh"]})"},
      {"POST", "/workspaces/5/bind-exclusiveresource?resource_name=q",
       R"({"resourceName":"ns1","resource_type":"cluster-namespace","resourceScope":"c1","qproduct":"kpanda"})",
       "BindExclusiveResourceToWorkspace", "/workspaces/{workspace_id}/bind-exclusiveresource",
       R"({"workspaceId":5,"resourceName":"ns1","resourceType":"cluster-namespace","resourceScope":"c1","qproduct":"kpanda"})"},
      {"POST", "/workspaces/5/bind-sharedresource", R"({"workspaceId":9,"resourceName":"c1"})",
       "BindSharedResourceToWorkspace", "/workspaces/{workspace_id}/bind-sharedresource",
       R"({"workspaceId":5,"resourceName":"c1","resourceType":"","resourceScope":"","qproduct":""})"},
      {"PUT", "/workspaces/5/unbind-resource", "", "UnbindResourceFromWorkspace", "/workspaces/{workspace_id}/unbind-resource",
       R"({"workspaceId":5,"resourceName":"","resourceType":"","resourceScope":"","qproduct":""})"},
      {"POST", "/workspaces?alias=q", R"({"alias":"ws","parentFolderId":3})", "CreateWorkspace", "/workspaces",
       R"({"alias":"ws","parentFolderId":3})"},
      {"GET", "/workspaces/26?page=2", "", "GetWorkspace", "/workspaces/{workspace_id}", R"({"workspaceId":26})"},
      {"DELETE", "/workspaces/-8", "", "DeleteWorkspace", "/workspaces/{workspace_id}", R"({"workspaceId":-8})"},
      {"GET", "/workspaces/5/members-roles?memberName=u&page=1", "", "ListMembersRolesByWorkspace",
       "/workspaces/{workspace_id}/members-roles", R"({"page":1,"pageSize":0,"workspaceId":5,"memberName":"u"})"},
      {"GET", "/folders?page=1&page_size=-1", "", "ListFolders", "/folders", R"({"page":1,"pageSize":-1})"},
      {"GET", "/folders-tree?anything=1", "", "ListFolderTree", "/folders-tree", "{}"},
      {"POST", "/folders", R"({"name":"old","alias":"f","parent_folder_id":1})", "CreateFolder", "/folders",
       R"({"name":"old","alias":"f","parentFolderId":1})"},
      {"GET", "/folders/7", "", "GetFolder", "/folders/{folder_id}", R"({"folderId":7})"},
      {"DELETE", "/folders/7", "", "DeleteFolder", "/folders/{folder_id}", R"({"folderId":7})"},
      {"PUT", "/folders/7", R"({"alias":"renamed","unknown":true})", "UpdateFolder", "/folders/{folder_id}",
       R"({"folderId":7,"alias":"renamed"})"},
      {"POST", "/folders/7/authorize",
       R"({"memberName":"u","memberType":"user","memberId":"id1","roleNames":["Workspace Admin","Workspace Viewer"]})",
       "Authorize", "/folders/{folder_id}/authorize",
       R"({"folderId":7,"memberName":"u","memberType":"user","memberId":"id1","roleNames":["Workspace Admin","Workspace Viewer"]})"},
      {"PUT", "/folders/7/deauthorize", R"({"roleName":"r","memberName":"g","memberType":"group","memberId":"g1"})",
       "Deauthorize", "/folders/{folder_id}/deauthorize",
       R"({"folderId":7,"roleName":"r","memberName":"g","memberType":"group","memberId":"g1"})"},
      {"PUT", "/folders/7/reauthorize", R"({"old_role_name":"a","newRoleName":"b"})", "Reauthorize",
       "/folders/{folder_id}/reauthorize",
       R"({"folderId":7,"oldRoleName":"a","newRoleName":"b","memberName":"","memberType":"","memberId":""})"},
      {"GET", "/folders/7/members-roles?member_type=group&roleName=r&folderId=9", "", "ListMembersRolesByFolder",
       "/folders/{folder_id}/members-roles",
       R"({"page":0,"pageSize":0,"folderId":7,"memberName":"","memberType":"group","roleName":"r"})"},
      {"GET", "/exclusiveresource-types", "", "ListExclusiveResourceTypes", "/exclusiveresource-types", "{}"},
      {"GET", "/sharedresource-types", "", "ListSharedResourceTypes", "/sharedresource-types", "{}"},
      {"POST", "/workspaces/5/bind-sharedresource-setquota",
       R"({"resourceName":"c1","resourceType":"shared-cluster","quotaHard":{"requests.cpu":"2"}})",
       "BindSharedResourceAndSetQuotaHardToWorkspace", "/workspaces/{workspace_id}/bind-sharedresource-setquota",
       R"({"resourceName":"c1","resourceType":"shared-cluster","qproduct":"","workspaceId":5,"quotaHard":{"requests.cpu":"2"}})"},
      {"PUT", "/workspace-sharedresource-quota-hard", R"({"workspaceResourceId":4,"quota_hard":{"limits.memory":"1Gi"}})",
       "SetQuotaHardForWorkspaceSharedResource", "/workspace-sharedresource-quota-hard",
       R"({"workspaceResourceId":4,"quotaHard":{"limits.memory":"1Gi"}})"},
      {"GET", "/workspace-sharedresource-quota?workspaceId=7&not_formatted=true&resource_type=shared-cluster", "",
       "GetWorkspaceSharedResourceQuota", "/workspace-sharedresource-quota",
       R"({"workspaceId":7,"resourceName":"","resourceType":"shared-cluster","notFormatted":true})"},
      {"GET", "/resourcequota-types", "", "ListResourceQuotaTypes", "/resourcequota-types", "{}"},
      {"POST", "/update-quota-check", R"({"workspaceId":2,"resourceScope":"c1","quotaHard":{}})", "UpdateQuotaCheck",
       "/update-quota-check",
       R"({"resourceName":"","resourceType":"","qproduct":"","resourceScope":"c1","workspaceId":2,"quotaHard":{}})"},
      {"GET", "/folders/7/users?search=a&page_size=5&page=2", "", "FolderListUsers", "/folders/{folder_id}/users",
       R"({"search":"a","pageSize":5,"page":2,"folderId":7})"},
      {"GET", "/folders/7/groups?search=g&pageSize=5", "", "FolderListGroups", "/folders/{folder_id}/groups",
       R"({"search":"g","page":0,"pageSize":5,"folderId":7})"},
      {"GET", "/folders/7/permissions?folder_id=8", "", "FolderListPermissions", "/folders/{folder_id}/permissions",
       R"({"folderId":7})"},
      {"POST", "/workspaces/5/move", R"({"workspaceId":9,"destFolderId":3})", "MoveWorkspace",
       "/workspaces/{workspace_id}/move", R"({"workspaceId":5,"destFolderId":3})"},
      {"GET", "/workspaces/5/move-folders?folder=f&page=1&page_size=10", "", "MoveWorkspaceFolderList",
       "/workspaces/{workspace_id}/move-folders", R"({"page":1,"pageSize":10,"workspaceId":5,"folder":"f"})"},
      {"GET", "/workspaces/5/sharedresource/gpu%20pool/quota-types", "", "ListWorkspaceShareResourceQuotaTypes",
       "/workspaces/{workspace_id}/sharedresource/{resource_name}/quota-types",
       R"({"workspaceId":5,"resourceName":"gpu pool"})"},
  };
  // Together with the count of distinct methods at the end, this proves that every method of the
  // service has exactly one row.
  ASSERT_EQ(std::size(cases), 35u);
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    // Routes match on the path alone, so the query is cut off. Without a "?", find returns npos
    // and substr keeps the whole target.
    auto found = Lookup(c.verb, target.substr(0, target.find('?')));
    // found is dereferenced next, so a missing route ends the whole test here instead of failing
    // one row.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha1.workspace.Workspace/") + c.method);
    EXPECT_EQ(found->path_template, std::string(kPrefix) + c.template_);

    // Drops the calls of earlier rows; otherwise the count below would be wrong from the second
    // row on.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.First("Content-Type"), "application/json");
    // Recorded as a failure without leaving the test, so the other rows still run, while continue
    // keeps calls_[0] from being read when there is no call.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // The table names each method once, so no route shadows another.
  EXPECT_EQ(reached.size(), 35u);
}

// Covers the three places where binding can fail: a path id, a query parameter and the JSON body.
// Whichever it is, the client gets status 400 and the method must not run.
TEST_F(WorkspaceRoutes, BindingFailuresAnswer400WithoutCallingTheMethod) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    // Only the start is compared, since the parser's own wording may follow it. The rows with a
    // bad body use an empty prefix, which accepts any message.
    const char* message_prefix;
  } cases[] = {
      // Path ids are int32: one past the largest is out of range.
      {"GET", "/workspaces/abc", "", "type mismatch, parameter: workspace_id, error: "},
      {"GET", "/workspaces/2147483648", "", "type mismatch, parameter: workspace_id, error: "},
      {"DELETE", "/folders/-2147483649", "", "type mismatch, parameter: folder_id, error: "},
      {"GET", "/workspaces?page=0x1", "", "parsing field \"page\": "},
      {"GET", "/workspaces?pageSize=10&pageSize=20", "", "too many values for field \"page_size\": 10, 20"},
      // resource_type is a single text on this route (a list on the available-* routes).
      {"GET", "/workspaces/5/exclusiveresources?resource_type=cluster&resource_type=mesh", "",
       "too many values for field \"resource_type\": cluster, mesh"},
      {"GET", "/workspace-sharedresource-quota?not_formatted=yes", "", "parsing field \"not_formatted\": "},
      {"GET", "/workspaces?page.x=1", "", "invalid path: \"page\" is not a message"},
      {"POST", "/folders", R"({"alias":5})", ""},
      {"POST", "/workspaces/5/move", "{", ""},
      // Quota values are texts; a bare number is refused.
      {"PUT", "/workspace-sharedresource-quota-hard", R"({"quotaHard":{"requests.cpu":2}})", ""},
  };
  for (const auto& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target);
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 400);
    // 3 is the gRPC code for an invalid argument, which the gateway answers as HTTP 400.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_TRUE(ErrorMessage(r).starts_with(c.message_prefix)) << ErrorMessage(r);
    // The request has to be refused before dispatch; a method that ran on a half-filled message
    // would leave an entry here.
    EXPECT_TRUE(calls_.empty());
  }
}

// Path ids read as integer literals with a base prefix, and an encoded "/"
// in resource_name splits the segment.
TEST_F(WorkspaceRoutes, PathIdsTakeBasePrefixesAndEncodedSlashSplits) {
  // 0x1A is 16 + 10 = 26, 010 is octal for 8, and 0b1_0 is binary 10 = 2 with the underscore as
  // digit separator. std::pair turns the literals into pointers, so all three pairs have one type
  // despite different text lengths, as the list requires.
  for (auto [path, want] : {std::pair{"/workspaces/0x1A", R"({"workspaceId":26})"},
                            std::pair{"/workspaces/010", R"({"workspaceId":8})"},
                            std::pair{"/workspaces/0b1_0", R"({"workspaceId":2})"}}) {
    SCOPED_TRACE(path);
    calls_.clear();
    EXPECT_EQ(Serve("GET", std::string(kPrefix) + path).status, 200);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].request_json, want);
  }
  // The leading 0 selects octal, where 8 is not a digit. The route matches but the id does not
  // parse, so the answer is 400 and not 404.
  EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/workspaces/08").status, 400);
  // %2F counts as a path separator, which gives one segment more than the template has, so no
  // route matches. The "%20" in the route table only decodes to a space inside its segment.
  EXPECT_EQ(Serve("GET", std::string(kPrefix) + "/workspaces/5/sharedresource/a%2Fb/quota-types").status, 404);
}

// ---------------------------------------------------------------------------
// JSON and wire forms of the messages

TEST(WorkspaceJson, ResponsesWriteEveryFieldUnderItsJsonName) {
  // Nothing set: the answer to a caller without rights on any node.
  EXPECT_EQ(MessageJson(ws::ListFolderTreeResponse()), R"({"folderTree":null,"defaultId":0})");

  // Two levels are enough to show the recursion: the root carries a list of children, and the
  // child, being of the same type, prints its own empty list.
  ws::ListFolderTreeResponse tree;
  tree.set_default_id(2);
  // Calling the mutable accessor makes the sub-message present, which turns the null seen above
  // into an object. The pointer stays owned by tree.
  auto* root = tree.mutable_folder_tree();
  root->set_id(1);
  root->set_alias("root");
  auto* child = root->add_children();
  child->set_id(2);
  child->set_is_workspace(true);
  child->set_parent_id(1);
  child->add_permissions(ws::GetWorkspace);
  child->add_permissions(static_cast<ws::FolderPermission>(99));  // outside the table: a bare number
  // resource_group is the zero value, yet it appears in the output, because elements of a list are
  // written whatever their value.
  child->add_resource_kind(ws::resource_group);
  child->add_resource_kind(ws::shared_resource);
  EXPECT_EQ(MessageJson(tree),
            R"({"folderTree":{"id":1,"name":"","alias":"root","isWorkspace":false,"parentId":0,"children":[)"
            R"({"id":2,"name":"","alias":"","isWorkspace":true,"parentId":1,"children":[],)"
            R"("permissions":["GetWorkspace",99],"resourceKind":["resource_group","shared_resource"]}],)"
            R"("permissions":[],"resourceKind":[]},"defaultId":2})");

  // An empty list is [] and an unset message null; a zero enumeration by name.
  EXPECT_EQ(MessageJson(ws::ListExclusiveResourcesByWorkspaceResponse()), R"({"items":[],"pagination":null})");
  // Only three fields of the item are set; the expected text shows that the others are still
  // written, as "" for texts, 0 for numbers and the zero name for the status.
  ws::ListExclusiveResourcesByWorkspaceResponse resources;
  auto* item = resources.add_items();
  item->set_resource_name("c1");
  item->set_qproduct("kpanda");
  item->set_workspace_resource_id(4);
  // Setting total alone makes pagination present, so page and pageSize appear as 0 where the empty
  // response had null.
  resources.mutable_pagination()->set_total(1);
  EXPECT_EQ(MessageJson(resources),
            R"({"items":[{"resourceName":"c1","resourceType":"","resourceScope":"","qproduct":"kpanda","workspaceId":0,)"
            R"("workspaceResourceId":4,"module":"","clusterStatus":"StatusUnknown"}],)"
            R"("pagination":{"total":1,"page":0,"pageSize":0}})");

  // Declared items (2) before pagination (1): JSON follows declaration order,
  // the wire encoding number order.
  ws::FolderListGroupsResponse groups;
  auto* g = groups.add_items();
  // Above the int32 maximum of 2147483647 but within uint32. It is written as a bare JSON number,
  // whereas created_at is a text field and keeps its quotes.
  g->set_user_count(4000000000u);
  g->set_created_at("1700000000");
  // Set after the items on purpose of the order check: neither output depends on the order in
  // which fields were assigned.
  groups.mutable_pagination()->set_page(1);
  EXPECT_EQ(MessageJson(groups),
            R"({"items":[{"id":"","name":"","userCount":4000000000,"description":"","createdAt":"1700000000",)"
            R"("canAuthorize":false,"authorized":false}],"pagination":{"total":0,"page":1,"pageSize":0}})");
  const std::string wire = groups.SerializeAsString();
  // Guards the read of the first byte below.
  ASSERT_FALSE(wire.empty());
  // A wire tag is the field number shifted left by three, combined with the wire type: 1 * 8 + 2 =
  // 10. Finding it first shows that pagination precedes items, whose tag would be 2 * 8 + 2 = 18.
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), (1u << 3) | 2u);  // field 1, length-delimited

  // Only two of the three maps are filled. The untouched one is written as {}, not as null, since
  // a map has no unset state.
  ws::GetWorkspaceSharedResourceQuotaResponse quota;
  (*quota.mutable_setting())["requests.cpu"] = "2";
  (*quota.mutable_used())["limits.memory"] = "512Mi";
  EXPECT_EQ(MessageJson(quota), R"({"setting":{"requests.cpu":"2"},"allocatable":{},"used":{"limits.memory":"512Mi"}})");
}

TEST(WorkspaceJson, RequestsRoundTripThroughJsonAndWire) {
  // Schema and JSON names both work, unknown members are ignored, the
  // deprecated name is carried (read back through the wire form below).
  ws::CreateFolderRequest folder;
  // The ignored member holds an object with an array inside, so the parser has to skip a whole
  // nested value and not just a scalar.
  ASSERT_TRUE(protojson::Unmarshal(R"({"name":"legacy","alias":"f","parent_folder_id":3,"extra":{"x":[1]}})", &folder));
  EXPECT_EQ(folder.alias(), "f");
  EXPECT_EQ(folder.parent_folder_id(), 3);
  ws::CreateFolderRequest from_wire;
  // Passing through the wire form shows that the deprecated field is still encoded and decoded
  // like the others.
  ASSERT_TRUE(from_wire.ParseFromString(folder.SerializeAsString()));
  EXPECT_EQ(MessageJson(from_wire), R"({"name":"legacy","alias":"f","parentFolderId":3})");

  ws::UpdateQuotaCheckRequest check;
  // Written exactly as the marshaler would write it, so that it can be compared with the output:
  // members in declaration order, the empty resourceScope included, and the map keys sorted,
  // limits.cpu before requests.cpu. Changing that order here would break the comparison, although
  // parsing would still succeed.
  const std::string json =
      R"({"resourceName":"c1","resourceType":"shared-cluster","qproduct":"kpanda","resourceScope":"",)"
      R"("workspaceId":2,"quotaHard":{"limits.cpu":"4","requests.cpu":"500m"}})";
  ASSERT_TRUE(protojson::Unmarshal(json, &check));
  EXPECT_EQ(check.quota_hard().at("requests.cpu"), "500m");
  EXPECT_EQ(MessageJson(check), json);

  ws::ListAvailableExclusiveResourcesByWorkspaceRequest list;
  // A list field takes a JSON array, and its schema name works like the JSON name resourceType.
  ASSERT_TRUE(protojson::Unmarshal(R"({"page_size":10,"resource_type":["cluster","mesh"]})", &list));
  EXPECT_EQ(list.page_size(), 10);
  ASSERT_EQ(list.resource_type_size(), 2);
  EXPECT_EQ(list.resource_type(1), "mesh");

  // Enumeration lists accept names and numbers, and refuse unknown names.
  ws::FolderListPermissionsResponse perms;
  // The number 12 is resolved to the same value as its name would be,
  // UpdateResourceQuotaWorkspace; names and numbers may be mixed in one list.
  ASSERT_TRUE(protojson::Unmarshal(R"({"permissions":["CreateFolder",12]})", &perms));
  ASSERT_EQ(perms.permissions_size(), 2);
  EXPECT_EQ(perms.permissions(1), ws::UpdateResourceQuotaWorkspace);
  // A text has to be a declared value name. One unknown name makes the whole call fail instead of
  // being skipped the way unknown members are.
  EXPECT_FALSE(protojson::Unmarshal(R"({"permissions":["orvane.folder.create"]})", &perms));

  // A quota value must be a JSON string.
  ws::SetQuotaHardForWorkspaceSharedResourceRequest set;
  // The number is not converted to "2". Through the gateway the same body is answered with 400, as
  // the table of binding failures shows.
  EXPECT_FALSE(protojson::Unmarshal(R"({"quotaHard":{"requests.cpu":2}})", &set));

  // Getters of an absent sub-message read zero values.
  EXPECT_EQ(ws::ListWorkspacesResponse().pagination().total(), 0);
}

}  // namespace
}  // namespace orvane::workspace_schema_test
