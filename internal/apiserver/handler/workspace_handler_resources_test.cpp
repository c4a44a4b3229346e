// The resource methods of the workspace handler over REST: the platform gate
// on cluster bindings, the bind checks, the quota test answer and the
// listings of bound and available resources.
#include "internal/apiserver/handler/workspace_handler_test_support.h"

namespace orvane::apiserver::handler::testing {
namespace {

using ::testing::DoAll;
using ::testing::Field;
using ::testing::Return;
using ::testing::SaveArg;

// A lookup that ran and found nothing. Tests use it apart from a plain Fail such as "db down":
// with this result a bind may go on, while the store failure in BindChecks refuses it.
Result<domain::WorkspaceResource> NoBinding() { return Fail(domain::ErrWorkspaceResourceRecordNotFound()); }

// Builds a stored binding as the mocked service would return it. Fields without a parameter, such
// as QProduct, keep their defaults, so a test that needs them sets them on the result. A shared
// binding is told apart only by its type, "shared-cluster" instead of "cluster".
domain::WorkspaceResource Binding(int64_t id, int64_t workspace, std::string name, std::string type,
                                  std::string scope = "") {
  domain::WorkspaceResource r;
  r.Id = id;
  r.WorkspaceId = workspace;
  r.ResourceName = std::move(name);
  r.ResourceType = std::move(type);
  r.ResourceScope = std::move(scope);
  return r;
}

// Sets defaults under which a bind meets no obstacle: the workspace exists, nothing is bound yet
// and each resource is registered. A test overrides just the answer it is about. gmock tries the
// newest matching ON_CALL first, so an override with a narrower matcher leaves these defaults in
// force for the other arguments.
class ResourceHandlerTest : public WorkspaceHandlerTest {
 protected:
  void SetUp() override {
    WorkspaceHandlerTest::SetUp();
    // The same node is answered whatever id is asked for, so a missing workspace cannot decide a
    // case until a test replaces this default.
    ON_CALL(*folder_, GetFolder).WillByDefault(Return(Node(5, 1)));
    ON_CALL(*resource_, GetWorkspaceResource).WillByDefault(Return(NoBinding()));
    ON_CALL(*resource_, CheckResourceRegistered).WillByDefault(Return(true));
  }
};

// The caller holds both workspace rights in all rows, so a 403 can only come from the platform
// right being absent. Rows differ in route, resource type, claimed qproduct and that right. The
// mesh row is the counterexample: it passes without the platform right.
TEST_F(ResourceHandlerTest, PlatformGateOnClusterBindings) {
  grants_->workspace = {{5, "orvane.workspace.resourcebinding"}, {5, "orvane.workspace.update"}};
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    // Whether the caller also holds "lodmir.cluster.edit" globally, the right that opens the gate.
    bool clusterEdit;
    int status;
    // Compared only when the expected status is not 200.
    std::string message;
  };
  const std::string bindDenied = "No permission to bind resources to the workspace";
  const std::string unbindDenied = "No permission to unbind resources from the workspace";
  std::vector<Case> cases = {
      // The request's qproduct is the caller's own say: it lifts no gate.
      {"exclusive cluster claiming lodmir", "bind-exclusiveresource",
       R"({"resourceName":"c1","resourceType":"cluster","qproduct":"lodmir"})", false, 403, bindDenied},
      {"exclusive namespace claiming lodmir", "bind-exclusiveresource",
       R"({"resourceName":"ns","resourceType":"cluster-namespace","resourceScope":"c1","qproduct":"lodmir"})", false,
       403, bindDenied},
      {"exclusive cluster claiming lodmir with the platform right", "bind-exclusiveresource",
       R"({"resourceName":"c1","resourceType":"cluster","qproduct":"lodmir"})", true, 200, ""},
      {"exclusive cluster from elsewhere", "bind-exclusiveresource",
       R"({"resourceName":"c1","resourceType":"cluster"})", false, 403, bindDenied},
      {"exclusive cluster with the platform right", "bind-exclusiveresource",
       R"({"resourceName":"c1","resourceType":"cluster"})", true, 200, ""},
      {"shared cluster from lodmir still gated", "bind-sharedresource",
       R"({"resourceName":"c1","resourceType":"cluster","qproduct":"lodmir"})", false, 403, bindDenied},
      {"unbind namespace from elsewhere", "unbind-resource",
       R"({"resourceName":"ns","resourceType":"cluster-namespace","resourceScope":"c1"})", false, 403, unbindDenied},
      {"unbind cluster claiming lodmir", "unbind-resource",
       R"({"resourceName":"c1","resourceType":"cluster","qproduct":"lodmir"})", false, 403, unbindDenied},
      {"unbind shared cluster claiming lodmir", "unbind-resource",
       R"({"resourceName":"c1","resourceType":"shared-cluster","qproduct":"lodmir"})", false, 403, unbindDenied},
      {"unbind mesh is not gated", "unbind-resource", R"({"resourceName":"m1","resourceType":"mesh"})", false, 200,
       ""},
  };
  // The mesh row expects 200, so its lookup has to find a binding. The other unbind rows keep the
  // fixture's not-found answer and still expect 403 with the permission text, so the gate must
  // answer before a missing binding could.
  ON_CALL(*resource_, GetWorkspaceResource(_, Field(&domain::WorkspaceResource::ResourceName, "m1")))
      .WillByDefault(Return(Binding(40, 5, "m1", "mesh")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The grants are shared by all rows; without clearing, the platform right from one row would
    // open the gate for the next.
    grants_->global.clear();
    if (c.clusterEdit) grants_->global.insert("lodmir.cluster.edit");
    // Comparing through string_view compares the text; two const char* would compare addresses.
    // Unbinding is a PUT, both bind routes are POST.
    const char* method = std::string_view(c.path) == "unbind-resource" ? "PUT" : "POST";
    Reply r = Call(method, std::string("workspaces/5/") + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message);
    }
  }
}

// Runs the conflict checks of the two bind routes against existing bindings, then single requests
// for the checks on scope, type, registration and workspace. What reaches BindResourceToWorkspace
// is captured, since the handler changes type and scope before storing.
TEST_F(ResourceHandlerTest, BindChecks) {
  // All rights are granted globally, the platform one included, so no refusal below can be a
  // permission refusal.
  grants_->global = {"orvane.workspace.resourcebinding", "orvane.workspace.update", "lodmir.cluster.edit"};
  // Workspace 5 is the target of the requests and 9 is the other holder. The cluster name is the
  // same throughout, so only the owner and the type separate the three.
  auto exclusiveElsewhere = Binding(1, 9, "c1", "cluster");
  auto exclusiveHere = Binding(2, 5, "c1", "cluster");
  auto sharedHere = Binding(3, 5, "c1", "shared-cluster");
  using Lookup = std::function<Result<domain::WorkspaceResource>(const domain::WorkspaceResource&)>;
  // Builds a lookup that knows at most one exclusive and one shared binding and picks by the type
  // asked for. With only({}, sharedHere), asking for "cluster" falls through to not found, while
  // "shared-cluster" returns binding 3. Name and workspace in the filter are ignored, so the
  // binding of workspace 9 comes back whichever workspace is asked about. The captures are copies
  // because the returned function outlives the parameters.
  auto only = [](std::optional<domain::WorkspaceResource> exclusive, std::optional<domain::WorkspaceResource> shared) {
    return Lookup([=](const domain::WorkspaceResource& f) -> Result<domain::WorkspaceResource> {
      if (f.ResourceType == "cluster" && exclusive) return *exclusive;
      if (f.ResourceType == "shared-cluster" && shared) return *shared;
      return NoBinding();
    });
  };
  struct Case {
    const char* name;
    const char* route;
    const char* type;
    Lookup lookup;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"exclusive held elsewhere", "bind-exclusiveresource", "cluster", only(exclusiveElsewhere, {}), 400,
       "cluster has been bound by other workspace"},
      {"shared elsewhere-exclusive is fine", "bind-sharedresource", "cluster", only(exclusiveElsewhere, {}), 200, ""},
      {"exclusive over own shared", "bind-exclusiveresource", "cluster", only({}, sharedHere), 400,
       "Cluster c1 is already shared with this workspace"},
      {"shared over own exclusive", "bind-sharedresource", "cluster", only(exclusiveHere, {}), 400,
       "Cluster c1 is already bound exclusively to this workspace"},
      {"shared twice", "bind-sharedresource", "shared-cluster", only({}, sharedHere), 400, "resource is already bound"},
      {"store failure", "bind-exclusiveresource", "cluster",
       [](const domain::WorkspaceResource&) -> Result<domain::WorkspaceResource> { return Fail("db down"); }, 400,
       "db down. cluster does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The action holds a reference to the row, which is sound because the vector outlives the
    // loop. Clearing expectations at the end of a row does not remove ON_CALL defaults; the next
    // row's default simply takes precedence over this one.
    ON_CALL(*resource_, GetWorkspaceResource)
        .WillByDefault([&c](const Context&, const domain::WorkspaceResource& f) { return c.lookup(f); });
    // Declared per row so that no value carries over. The expectation keeps a pointer to it and is
    // cleared at the end of the iteration, before the variable goes out of scope.
    domain::WorkspaceResource saved;
    // Set before the request, as gmock requires. A refused bind must not write at all; an accepted
    // one writes exactly once. SaveArg<1> takes the resource, since argument 0 is the context.
    if (c.status == 200) {
      EXPECT_CALL(*resource_, BindResourceToWorkspace).WillOnce(DoAll(SaveArg<1>(&saved), Return(Ok())));
    } else {
      EXPECT_CALL(*resource_, BindResourceToWorkspace).Times(0);
    }
    Reply r = Call("POST", std::string("workspaces/5/") + c.route,
                   std::string(R"({"resourceName":"c1","resourceScope":"x","resourceType":")") + c.type + R"("})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message);
    } else {
      // The one accepted row sends type "cluster" through the shared route, so the stored type
      // shows that the handler turned it into the shared type.
      EXPECT_EQ(saved.ResourceType, "shared-cluster");
    }
    ::testing::Mock::VerifyAndClearExpectations(resource_);
  }

  // An exclusive cluster loses its scope; a workspace that is missing, a
  // wrong type for the route and an unregistered cluster are refused.
  ON_CALL(*resource_, GetWorkspaceResource).WillByDefault(Return(NoBinding()));
  domain::WorkspaceResource saved;
  // Allows a single write for the rest of the test. The first request uses it up, so a write by
  // one of the refused requests below would exceed the expectation and fail the test.
  EXPECT_CALL(*resource_, BindResourceToWorkspace).WillOnce(DoAll(SaveArg<1>(&saved), Return(Ok())));
  EXPECT_EQ(Call("POST", "workspaces/5/bind-exclusiveresource",
                 R"({"resourceName":"c1","resourceType":"cluster","resourceScope":"x"})").status, 200);
  EXPECT_EQ(saved.ResourceScope, "");
  EXPECT_EQ(Call("POST", "workspaces/5/bind-sharedresource",
                 R"({"resourceName":"ns","resourceType":"cluster-namespace"})").message(),
            "resource type must be shared resource type");
  // The mirror of the request before it: each route refuses the kind of type that belongs to the
  // other. The shared route does accept plain "cluster", as the table above shows.
  EXPECT_EQ(Call("POST", "workspaces/5/bind-exclusiveresource",
                 R"({"resourceName":"c1","resourceType":"shared-cluster"})").message(),
            "resource type cannot be shared resource type");
  // Answers once only. The last request names the same m1 mesh, so it has to be refused for its
  // missing workspace without asking this again, or the expectation is exceeded.
  EXPECT_CALL(*resource_, CheckResourceRegistered(_, "m1", "mesh", "", "")).WillOnce(Return(false));
  EXPECT_EQ(Call("POST", "workspaces/5/bind-exclusiveresource", R"({"resourceName":"m1","resourceType":"mesh"})")
                .message(),
            "resource not found");
  // Kept for last because from here on no request in this test finds its workspace. The reply
  // joins the lookup's error and the reason, in the same shape as "db down. cluster does not
  // exist" above.
  ON_CALL(*folder_, GetFolder).WillByDefault(Return(Result<domain::Folder>(Fail(domain::ErrFolderRecordNotFound()))));
  EXPECT_EQ(Call("POST", "workspaces/5/bind-exclusiveresource", R"({"resourceName":"m1","resourceType":"mesh"})")
                .message(),
            "record not found. workspace does not exist");
}

// Covers two methods that treat a refusal differently. The quota test reports it as data in a 200
// reply, while setting the hard quota turns it into an error status.
TEST_F(ResourceHandlerTest, QuotaMethods) {
  // The test's refusal is the answer, with its rendered text.
  EXPECT_CALL(*resource_, BindResourceQuotaCheck)
      .WillOnce(Return(Result<void>(Fail(errs::NewI18nWithValue(errs::ErrType::NsNoQuotaErr,
                                                                rpc::Code::kInvalidArgument, {{"NSName", "ns1"}})))))
      .WillOnce(Return(Ok()));
  const std::string check =
      R"({"resourceName":"ns1","resourceType":"cluster-namespace","qproduct":"lodmir","resourceScope":"c1",)"
      R"("quotaHard":{"requests.cpu":"2","limits.cpu":""}})";
  // The namespace is unbound under the fixture's default and the request names no workspace, so no
  // workspace right has to be granted for it.
  Reply r = Call("POST", "update-quota-check", check);
  ASSERT_EQ(r.status, 200) << r.body;
  // The service's error becomes passed=false with a reason, and the status stays 200. The reason
  // must contain "ns1", which shows that the NSName value was filled into the message.
  EXPECT_EQ(r.Json()["passed"], false);
  EXPECT_NE(r.Json()["reason"].get<std::string>().find("ns1"), std::string::npos) << r.body;
  r = Call("POST", "update-quota-check", check);
  EXPECT_EQ(r.Json(), json({{"passed", true}, {"reason", ""}}));
  // "lots" is not a quantity, so the request fails while it is being read. Both prepared answers
  // are used up by now, so passing it on to the service would also break the expectation.
  r = Call("POST", "update-quota-check",
           R"({"resourceName":"ns1","resourceType":"x","qproduct":"p","resourceScope":"c1","quotaHard":{"cpu":"lots"}})");
  EXPECT_EQ(r.status, 400);

  // The hard quota of a binding: looked up first, then the gate.
  ON_CALL(*resource_, GetWorkspaceResource(_, Field(&domain::WorkspaceResource::Id, 8)))
      .WillByDefault(Return(Binding(8, 5, "c1", "shared-cluster")));
  // The workspace right alone. It does not suffice for binding 8, because a shared cluster also
  // needs the platform right, which is granted further down.
  grants_->workspace = {{5, "orvane.workspace.updateresourcequota"}};
  // Id 7 matches no override and gets the fixture's not-found answer. The platform right is still
  // absent here, so a reply of "resource not found" instead of 403 fixes the order: lookup, then
  // gate.
  EXPECT_EQ(Call("PUT", "workspace-sharedresource-quota-hard", R"({"workspaceResourceId":7})").message(),
            "resource not found");
  EXPECT_EQ(Call("PUT", "workspace-sharedresource-quota-hard", R"({"workspaceResourceId":8})").status, 403);
  grants_->global = {"lodmir.cluster.edit"};
  types::QuotaList stored;
  // Matching on id 8 checks that the binding that was looked up is the one passed on. SaveArg<2>
  // takes the quota list, the third argument.
  EXPECT_CALL(*resource_, SetQuotaHardForWorkspaceResource(_, Field(&domain::WorkspaceResource::Id, 8), _))
      .WillOnce(DoAll(SaveArg<2>(&stored), Return(Ok())));
  EXPECT_EQ(Call("PUT", "workspace-sharedresource-quota-hard", R"({"workspaceResourceId":8})").status, 200);
  // No map: an empty list, not the null list.
  EXPECT_FALSE(stored.IsNull());
  EXPECT_TRUE(stored.entries().empty());

  // A refusal the service decided keeps its code; any other failure is internal.
  EXPECT_CALL(*resource_, SetQuotaHardForWorkspaceResource)
      .WillOnce(Return(Result<void>(Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "quota below use")))))
      .WillOnce(Return(Result<void>(Fail("connection lost"))));
  r = Call("PUT", "workspace-sharedresource-quota-hard", R"({"workspaceResourceId":8})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.message(), "quota below use");
  EXPECT_EQ(Call("PUT", "workspace-sharedresource-quota-hard", R"({"workspaceResourceId":8})").status, 500);
}

// Runs one listing of two parents and three namespaces through the scope filter, the type filter,
// sorting and paging, then checks the shared list, which follows other rules.
TEST_F(ResourceHandlerTest, AvailableExclusiveResourcesFilteredSortedAndPaged) {
  auto cluster = std::make_shared<domain::ProductResource>();
  cluster->Name = "prod";
  cluster->Type = "cluster";
  cluster->QProduct = "lodmir";
  // The listing is deliberately unordered, "b" before "a" here and the mesh before the cluster
  // below, so the sorted result must come from the handler.
  cluster->SubResource = {"cluster-namespace", {"b", "a"}};
  auto mesh = std::make_shared<domain::ProductResource>();
  mesh->Name = "prod-mesh";
  mesh->Type = "mesh";
  mesh->QProduct = "brismel";
  mesh->SubResource = {"mesh-namespace", {"m"}};
  domain::ResourceListing listing;
  listing.Resources = {mesh, cluster};
  // Marks namespace "a" under "prod" as bound. Name, type and parent identify it, and it should be
  // the only item reported as bound.
  listing.Bound = {{"a", "cluster-namespace", "prod", 0}};
  ON_CALL(*resource_, ListResources).WillByDefault(Return(listing));
  // Status is answered by parent name, so a namespace shows the status of its parent: "a" and "b"
  // get that of "prod", and "m" gets the unknown status of "prod-mesh".
  ON_CALL(*resource_, GetClusterStatus).WillByDefault([](const Context&, const std::string& name) {
    return Result<domain::ClusterStatus>(name == "prod" ? domain::ClusterStatus::StatusNotRunning
                                                        : domain::ClusterStatus::StatusUnknown);
  });

  // A scope filter keeps the clusters and the namespaces of clusters and
  // meshes whose parent matches; the mesh itself goes.
  Reply r = Call("GET", "workspaces/5/available-exclusiveresources?page=1&page_size=-1&resource_scope=prod");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> names;
  const json body = r.Json();
  for (const auto& item : body["items"]) {
    names.push_back(item["resourceName"].get<std::string>() + "/" + item["resourceScope"].get<std::string>() + "/" +
                    (item["bound"].get<bool>() ? "bound" : "free") + "/" + item["clusterStatus"].get<std::string>());
  }
  // The filter "prod" also matches the parent "prod-mesh", which is why "m" stays. Order is by
  // resource name. A cluster has no parent, hence the empty middle part in "prod//free".
  EXPECT_THAT(names, ::testing::ElementsAre("a/prod/bound/StatusNotRunning", "b/prod/free/StatusNotRunning",
                                            "m/prod-mesh/free/StatusUnknown", "prod//free/StatusNotRunning"));
  EXPECT_EQ(r.Json()["pagination"]["total"], 4) << r.body;

  // Without a filter there are five items: a, b, m, prod and prod-mesh. With a page size of 3,
  // page 2 holds the last two and page 3 is empty without being an error. Repeated resource_type
  // parameters add up: mesh alone gives 1 item, mesh and cluster give 2.
  struct Page {
    const char* query;
    size_t items;
  } pages[] = {{"page=2&page_size=3", 2}, {"page=3&page_size=3", 0}, {"page=1&page_size=10&resource_type=mesh", 1},
               {"page=1&page_size=10&resource_type=mesh&resource_type=cluster", 2}};
  for (const auto& p : pages) {
    r = Call("GET", std::string("workspaces/5/available-exclusiveresources?") + p.query);
    EXPECT_EQ(r.Json()["items"].size(), p.items) << p.query << " " << r.body;
  }
  // Pages count from 1, so page 0 is refused instead of being read as the first page.
  EXPECT_EQ(Call("GET", "workspaces/5/available-exclusiveresources?page=0&page_size=10").message(),
            "data paging parameter error");

  // The shared list: clusters only; this workspace's shared one is bound.
  ON_CALL(*resource_, ListSharedResourcesByWorkspaceId(_, 1, -1, 5, ""))
      .WillByDefault(Return(domain::WorkspaceResourcePage{{Binding(3, 5, "prod", "shared-cluster")}, 1}));
  // The mesh type filter has no effect here: the one cluster is still listed. The size check is an
  // ASSERT because the lines after it index the first item.
  r = Call("GET", "workspaces/5/available-sharedresources?page=1&page_size=-1&resource_type=mesh");
  ASSERT_EQ(r.Json()["items"].size(), 1u) << r.body;
  EXPECT_EQ(r.Json()["items"][0]["resourceName"], "prod");
  EXPECT_EQ(r.Json()["items"][0]["bound"], true);
}

// Follows one bound namespace into its listing entry: the module name comes from its qproduct and
// the request's language, the cluster status from its scope "prod".
TEST_F(ResourceHandlerTest, BoundResourcesCarryModuleAndClusterStatus) {
  grants_->workspace = {{5, "orvane.workspace.get"}};
  auto ns = Binding(11, 5, "ns1", "cluster-namespace", "prod");
  ns.QProduct = "lodmir";
  ON_CALL(*resource_, ListExclusiveResourcesByWorkspaceId).WillByDefault(Return(domain::WorkspaceResourcePage{{ns}, 1}));
  ON_CALL(*resource_, GetClusterStatus(_, "prod")).WillByDefault(Return(domain::ClusterStatus::StatusRunning));
  // Localized names are keyed by qproduct, then by language. The test swaps this function further
  // down and expects the very next request to fail, so names must not be kept from one request to
  // the next.
  names_ = [](const Context&) {
    return Result<LocalizedNames>(LocalizedNames{{"lodmir", {{"zh-CN", "容器管理"}, {"en-US", "Container"}}}});
  };
  Reply zh = Call("GET", "workspaces/5/exclusiveresources?page=1&page_size=10");
  ASSERT_EQ(zh.status, 200) << zh.body;
  // Compares the whole object, so an added, missing or renamed field fails as well as a wrong
  // value.
  EXPECT_EQ(zh.Json()["items"][0], json::parse(R"({"resourceName":"ns1","resourceType":"cluster-namespace",
      "resourceScope":"prod","qproduct":"lodmir","workspaceId":5,"workspaceResourceId":11,"module":"容器管理",
      "clusterStatus":"StatusRunning"})"));
  Reply en = Call("GET", "workspaces/5/exclusiveresources?page=1&page_size=10", "", "alice", "en-US");
  EXPECT_EQ(en.Json()["items"][0]["module"], "Container");

  names_ = [](const Context&) { return Result<LocalizedNames>(Fail("navigation unavailable")); };
  // Failing to get the names fails the whole listing; entries are not returned without their
  // module.
  EXPECT_EQ(Call("GET", "workspaces/5/exclusiveresources?page=1&page_size=10").status, 400);
  // The grant covers workspace 5 only. The names function still fails at this point, so 403
  // instead of 400 shows that the right is checked first.
  EXPECT_EQ(Call("GET", "workspaces/6/exclusiveresources?page=1&page_size=10").status, 403);
}

// The platform's inventory and a workspace's quota are not for anonymous
// callers: the available-resource lists need a known caller, the quota and
// the quota test "orvane.workspace.get" at the workspace they read. Over REST
// and over direct gRPC alike; a refused call reads nothing.
TEST_F(ResourceHandlerTest, InventoryAndQuotaReadsNeedAKnownCaller) {
  // The reads succeed with empty results by default, so a refusal in the table cannot stem from a
  // failing service.
  ON_CALL(*resource_, ListResources).WillByDefault(Return(domain::ResourceListing{}));
  ON_CALL(*resource_, ListSharedResourcesByWorkspaceId).WillByDefault(Return(domain::WorkspaceResourcePage{}));
  ON_CALL(*resource_, GetWorkspaceResourceQuota).WillByDefault(Return(domain::WorkspaceResourceQuotas{}));
  ON_CALL(*resource_, BindResourceQuotaCheck).WillByDefault(Return(Ok()));
  // ns-bound is bound in workspace 7: a test without a workspace id reads 7.
  ON_CALL(*resource_, GetWorkspaceResource(_, Field(&domain::WorkspaceResource::ResourceName, "ns-bound")))
      .WillByDefault(Return(Binding(30, 7, "ns-bound", "cluster-namespace", "c1")));
  const std::string tokenMissing = "bearer token not found or bad format";
  // Left open after the comma on purpose: each row appends the resource name, optionally a
  // workspace id, and the closing brace.
  const std::string check = R"({"resourceType":"cluster-namespace","qproduct":"p","resourceScope":"c1",)";
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    // An empty caller stands for an anonymous request.
    const char* caller;
    bool grantWorkspace7;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"available exclusive, anonymous", "GET", "workspaces/5/available-exclusiveresources?page=1&page_size=-1", "", "",
       false, 403, tokenMissing},
      {"available exclusive, known", "GET", "workspaces/5/available-exclusiveresources?page=1&page_size=-1", "",
       "alice", false, 200, ""},
      {"available shared, anonymous", "GET", "workspaces/5/available-sharedresources?page=1&page_size=-1", "", "",
       false, 403, tokenMissing},
      {"available shared, known", "GET", "workspaces/5/available-sharedresources?page=1&page_size=-1", "", "alice",
       false, 200, ""},
      {"quota, anonymous", "GET", "workspace-sharedresource-quota?workspaceId=7&resourceName=c1&resourceType=cluster",
       "", "", false, 403, tokenMissing},
      {"quota, without the right", "GET",
       "workspace-sharedresource-quota?workspaceId=7&resourceName=c1&resourceType=cluster", "", "alice", false, 403,
       "permission denied"},
      {"quota, with the right", "GET",
       "workspace-sharedresource-quota?workspaceId=7&resourceName=c1&resourceType=cluster", "", "alice", true, 200,
       ""},
      {"quota test, anonymous", "POST", "update-quota-check", check + R"("resourceName":"ns1"})", "", false, 403,
       tokenMissing},
      {"quota test of a named workspace, without the right", "POST", "update-quota-check",
       check + R"("resourceName":"ns1","workspaceId":7})", "alice", false, 403, "permission denied"},
      {"quota test of a named workspace, with the right", "POST", "update-quota-check",
       check + R"("resourceName":"ns1","workspaceId":7})", "alice", true, 200, ""},
      {"quota test of the bound workspace, without the right", "POST", "update-quota-check",
       check + R"("resourceName":"ns-bound"})", "alice", false, 403, "permission denied"},
      {"quota test of the bound workspace, with the right", "POST", "update-quota-check",
       check + R"("resourceName":"ns-bound"})", "alice", true, 200, ""},
      {"quota test of an unbound namespace, known", "POST", "update-quota-check",
       check + R"("resourceName":"ns1"})", "alice", false, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grants_->Reset();
    if (c.grantWorkspace7) grants_->workspace = {{7, "orvane.workspace.get"}};
    // A refused row must not reach these reads. GetWorkspaceResource is left out because the quota
    // test of "ns-bound" has to look up the binding to learn that workspace 7 is the one whose
    // right counts. The expectations are cleared after each row, or they would forbid the reads of
    // the allowed rows.
    if (c.status != 200) {
      EXPECT_CALL(*resource_, ListResources).Times(0);
      EXPECT_CALL(*resource_, GetWorkspaceResourceQuota).Times(0);
      EXPECT_CALL(*resource_, BindResourceQuotaCheck).Times(0);
    }
    Reply r = Call(c.method, c.path, c.body, c.caller);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message);
    }
    ::testing::Mock::VerifyAndClearExpectations(resource_);
  }

  // Direct gRPC without a token: the same refusals.
  EXPECT_CALL(*resource_, ListResources).Times(0);
  EXPECT_CALL(*resource_, GetWorkspaceResourceQuota).Times(0);
  EXPECT_CALL(*resource_, BindResourceQuotaCheck).Times(0);
  auto stub = Stub();
  // The four results are gathered first and checked together, since all must be the same refusal.
  std::vector<grpc::Status> statuses;
  {
    // A ClientContext serves one call only, so each block creates its own. No token metadata is
    // added, which makes the caller anonymous.
    grpc::ClientContext ctx;
    ws::ListAvailableExclusiveResourcesByWorkspaceRequest req;
    req.set_workspace_id(5);
    req.set_page(1);
    req.set_page_size(-1);
    ws::ListAvailableExclusiveResourcesByWorkspaceResponse resp;
    statuses.push_back(stub->ListAvailableExclusiveResourcesByWorkspace(&ctx, req, &resp));
  }
  {
    grpc::ClientContext ctx;
    ws::ListAvailableSharedResourcesByWorkspaceRequest req;
    req.set_workspace_id(5);
    req.set_page(1);
    req.set_page_size(-1);
    ws::ListAvailableSharedResourcesByWorkspaceResponse resp;
    statuses.push_back(stub->ListAvailableSharedResourcesByWorkspace(&ctx, req, &resp));
  }
  {
    grpc::ClientContext ctx;
    ws::GetWorkspaceSharedResourceQuotaRequest req;
    req.set_workspace_id(7);
    req.set_resource_name("c1");
    req.set_resource_type("cluster");
    ws::GetWorkspaceSharedResourceQuotaResponse resp;
    statuses.push_back(stub->GetWorkspaceSharedResourceQuota(&ctx, req, &resp));
  }
  {
    grpc::ClientContext ctx;
    // Names no workspace and an unbound namespace, the case in which a known caller needs no
    // right. An anonymous one is refused all the same.
    ws::UpdateQuotaCheckRequest req;
    req.set_resource_name("ns1");
    req.set_resource_type("cluster-namespace");
    req.set_qproduct("p");
    req.set_resource_scope("c1");
    ws::UpdateQuotaCheckResponse resp;
    statuses.push_back(stub->UpdateQuotaCheck(&ctx, req, &resp));
  }
  for (const auto& st : statuses) {
    // PERMISSION_DENIED is the gRPC side of the 403 in the table, and the message is the same text
    // as over REST.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), tokenMissing);
  }
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
