// The role handler through its two doors (REST over the gateway and the
// loopback connection, and direct gRPC): paging rules, the filters and
// conversions of the listings, the handler's own permission gates, the
// stored form of descriptions, validation and the error mapping.
#include "api/protogen/v1alpha1/role/role.grpc.pb.h"
#include "internal/apiserver/handler/role_handler.h"
#include "internal/apiserver/handler/role_handler_test_support.h"

namespace orvane::apiserver::handler::testing {
namespace {

using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;
using namespace role_internal;

// Type and scope are the raw texts of the store, not enumeration values, so a test can build rows
// the API has no name for, such as scope "cluster".
domain::Role StoredRole(std::string name, std::string type, std::string scope, std::string description = "",
                        int64_t createdMs = 0) {
  domain::Role r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.AuthScope = std::move(scope);
  r.Description = std::move(description);
  // A zero createdMs leaves CreatedAt unset, which the API shows as "0". UpdatedAt is not set here
  // at all, so rows built this way show "updatedAt":"0".
  if (createdMs != 0) r.CreatedAt = types::Time::NewTimeMS(createdMs);
  return r;
}

// The total is given apart from the rows, so a test can tell the service's total from a count of
// the rows, as with 5 rows and a total of 15.
domain::RolePage Roles(std::vector<domain::Role> roles, int64_t total) { return {std::move(roles), total}; }

// One server, one handler and one pair of mocks serve the whole suite through static members.
// Tests therefore share state: SetUp puts it back to empty grants and freshly wired mocks, and a
// test must not count on what an earlier one left.
class RoleHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    role_ = new NiceMock<MockRoleService>();
    verify_ = new NiceMock<MockAuthzVerify>();
    grants_ = new Grants();
    // The fakes live for the suite; the handler only borrows them.
    auto verify = std::shared_ptr<domain::IAuthzVerifyService>(verify_, [](auto*) {});
    // The same verifier goes to the handler, for its own gates, and to the server's start below.
    // One set of grants thus steers both the gates and the check made on direct gRPC calls.
    handler_ = NewRoleHandler(std::shared_ptr<domain::IRoleService>(role_, [](auto*) {}), verify);
    server_ = new ServedHandler();
    auto r = server_->Start(handler_, verify);
    ASSERT_TRUE(r) << r.error().text();
  }
  static void TearDownTestSuite() {
    // The order matters. The server goes first because its method table holds the handler; then
    // the handler, which points at the mocks without owning them; then the mocks; and the grants
    // last, because the wired verifier answers from them.
    delete server_;
    handler_.reset();
    delete role_;
    delete verify_;
    delete grants_;
  }
  // VerifyAndClear drops the ON_CALL defaults as well as the expectations, so no canned answer
  // passes from one test to the next. It also removes the verifier's wiring, which is why that is
  // redone at the end of each SetUp, after the clearing.
  void SetUp() override {
    ::testing::Mock::VerifyAndClear(role_);
    ::testing::Mock::VerifyAndClear(verify_);
    grants_->Reset();
    {
      // The any-node grants are a separate set from the one Reset empties, so they are cleared on
      // their own. The lock is needed because the verifier is called while the server handles
      // requests on its own threads.
      std::lock_guard l(grants_->mu);
      AnyNodeGrants().clear();
    }
    WireAnyNodeVerifier(*verify_, *grants_);
  }
  // The mocks outlive each test, so their destructors cannot report an unmet expectation in time.
  // Checking here pins the failure on the test that set the expectation. The ON_CALL defaults stay
  // until the next SetUp.
  void TearDown() override {
    ::testing::Mock::VerifyAndClearExpectations(role_);
    ::testing::Mock::VerifyAndClearExpectations(verify_);
  }

  // The REST door. The path is relative to /apis/orvane.io/v1alpha1/. An empty caller sends the
  // request without a token, and an empty language gives the zh-CN descriptions.
  static Reply Call(std::string method, std::string path, std::string body = "", std::string caller = "alice",
                    std::string language = "") {
    return server_->Call(std::move(method), std::move(path), std::move(body), std::move(caller),
                         std::move(language));
  }
  // The direct gRPC door. Unlike Call it adds no token: each test puts its own "authorization"
  // metadata on the client context.
  static std::unique_ptr<rl::Role::Stub> Stub() { return rl::Role::NewStub(server_->Channel()); }

  static inline NiceMock<MockRoleService>* role_ = nullptr;
  static inline NiceMock<MockAuthzVerify>* verify_ = nullptr;
  static inline Grants* grants_ = nullptr;
  static inline std::shared_ptr<RoleHandler> handler_;
  static inline ServedHandler* server_ = nullptr;
};

TEST_F(RoleHandlerTest, RegistersTheServiceAndItsRoutes) {
  EXPECT_EQ(server_->methods().ServiceMethods(kRoleServiceName).size(), 13u);
  // Both paths start with roles/, so the two lookups show that the longer one reaches
  // CheckRoleName while a lone name after roles/ is read as a role and goes to GetRole.
  auto route = server_->gateway().Lookup("GET", "/apis/orvane.io/v1alpha1/roles/check-role-name/ops");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->full_method, "/v1alpha1.role.Role/CheckRoleName");
  route = server_->gateway().Lookup("GET", "/apis/orvane.io/v1alpha1/roles/ops");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->full_method, "/v1alpha1.role.Role/GetRole");
}

TEST_F(RoleHandlerTest, ListRolesPaging) {
  struct Case {
    std::string query;
    bool ok;
  };
  // An empty query arrives as page 0 and page size 0 and is refused: ListRoles has no default
  // paging. Size -1 means everything and goes with page 1 only, so page=2&pageSize=-1 fails. The
  // second case also shows that the page_size spelling is accepted.
  const std::vector<Case> cases = {
      {"page=1&pageSize=-1", true}, {"page=2&page_size=10", true}, {"", false},
      {"page=0&pageSize=10", false}, {"page=1&pageSize=0", false}, {"page=2&pageSize=-1", false},
      {"page=-1&pageSize=-1", false}, {"page=1&pageSize=-2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ON_CALL(*role_, ListRoles).WillByDefault(Return(Roles({}, 15)));
    // With Times alone the call answers from the ON_CALL default above. Times(0) shows that bad
    // paging is refused before the service is asked. The expectations are cleared at the end of
    // each round so that every query is counted by itself.
    EXPECT_CALL(*role_, ListRoles).Times(c.ok ? 1 : 0);
    Reply r = Call("GET", "roles?" + c.query);
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.message(), "data paging parameter error");
    }
    ::testing::Mock::VerifyAndClearExpectations(role_);
  }

  // The page is the service's; the total is its total, page and size the request's.
  std::vector<domain::Role> five;
  // Five rows are what page 2 of size 10 holds when the total is 15: 15 - 10 = 5. Three different
  // numbers in the reply make it visible if the handler mixes up row count, total and page size.
  for (int i = 0; i < 5; ++i) five.push_back(StoredRole("r" + std::to_string(i), "custom", "platform"));
  EXPECT_CALL(*role_, ListRoles(_, "", "", "ops", 2, 10)).WillOnce(Return(Roles(five, 15)));
  Reply r = Call("GET", "roles?page=2&pageSize=10&search=ops");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["items"].size(), 5u);
  EXPECT_EQ(r.Json()["pagination"], json({{"total", 15}, {"page", 2}, {"pageSize", 10}}));
}

TEST_F(RoleHandlerTest, ListRolesFiltersBecomeStoredTexts) {
  struct Case {
    std::string query;
    std::string type;
    std::string scope;
  };
  // The API and the store use different words for built-in roles: query_system must become
  // "internal", not "system". The "all" values become "", which the service takes as no filter,
  // and a parameter left out ends the same way.
  const std::vector<Case> cases = {
      {"roleType=query_custom&scope=query_folder", "custom", "folder"},
      {"role_type=query_system&scope=query_platform", "internal", "platform"},
      {"roleType=query_all_role_type&scope=query_all_auth_scope", "", ""},
      {"scope=query_workspace", "", "workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_CALL(*role_, ListRoles(_, c.type, c.scope, "", 1, -1)).WillOnce(Return(Roles({}, 0)));
    Reply r = Call("GET", "roles?page=1&pageSize=-1&" + c.query);
    EXPECT_EQ(r.status, 200) << r.body;
    ::testing::Mock::VerifyAndClearExpectations(role_);
  }

  // Numbers the enumerations do not define mean no filter (direct call).
  grants_->global = {"orvane.role.get"};
  // Both filters are expected as "", the same as for the "all" values, so an undefined number
  // widens the listing and does not fail the call.
  EXPECT_CALL(*role_, ListRoles(_, "", "", "", 1, -1)).WillOnce(Return(Roles({}, 0)));
  rl::ListRolesRequest req;
  req.set_page(1);
  req.set_page_size(-1);
  // Proto3 enumerations are open: 7 and 9 travel over the wire unchanged and reach the handler, so
  // the conversion itself has to cope with them.
  req.set_role_type(static_cast<rl::QueryRoleType>(7));
  req.set_scope(static_cast<rl::QueryAuthScope>(9));
  rl::ListRolesResponse resp;
  grpc::ClientContext ctx;
  // The REST calls above pass without a grant in this setup. The direct call goes through the
  // authorization interceptor, which needs both this token and the orvane.role.get grant set
  // before it.
  ctx.AddMetadata("authorization", "Bearer alice");
  EXPECT_TRUE(Stub()->ListRoles(&ctx, req, &resp).ok());
}

TEST_F(RoleHandlerTest, ListRolesConvertsAndSkipsUnknownRows) {
  const std::string both = R"({"zh-CN":"管理员","en-US":"administrator"})";
  // Five stored rows, of which two cannot be converted: "cluster" is no scope and "builtin" is no
  // type. The listing drops those two and keeps three, while the total stays the 9 given here.
  auto page = Roles(
      {
          StoredRole("Admin", "internal", "platform", both, 1700000000123),
          StoredRole("odd-scope", "custom", "cluster"),
          StoredRole("odd-type", "builtin", "folder"),
          StoredRole("ops", "custom", "workspace", "not json"),
          StoredRole("en-only", "custom", "folder", R"({"en-US":"english"})"),
      },
      9);
  ON_CALL(*role_, ListRoles).WillByDefault(Return(page));

  Reply zh = Call("GET", "roles?page=1&pageSize=-1");
  ASSERT_EQ(zh.status, 200) << zh.body;
  json items = zh.Json()["items"];
  ASSERT_EQ(items.size(), 3u) << zh.body;
  // The stored type "internal" is shown as "system". The times are texts holding milliseconds, so
  // they are compared as strings, not as numbers.
  EXPECT_EQ(items[0], json({{"name", "Admin"},
                            {"type", "system"},
                            {"description", "管理员"},
                            {"scope", "platform"},
                            {"createdAt", "1700000000123"},
                            {"updatedAt", "0"}}));
  // An undecodable description is shown empty; the row stays.
  EXPECT_EQ(items[1]["name"], "ops");
  EXPECT_EQ(items[1]["type"], "custom");
  EXPECT_EQ(items[1]["scope"], "workspace");
  EXPECT_EQ(items[1]["description"], "");
  // No fall-back to another language.
  EXPECT_EQ(items[2]["description"], "");
  // The rows left out still count.
  EXPECT_EQ(zh.Json()["pagination"]["total"], 9);

  // The same stored page read in another language: the row with only an en-US text was empty in
  // the first reply and has its text now. The description is picked per request.
  Reply en = Call("GET", "roles?page=1&pageSize=-1", "", "alice", "en-US");
  ASSERT_EQ(en.status, 200) << en.body;
  EXPECT_EQ(en.Json()["items"][0]["description"], "administrator");
  EXPECT_EQ(en.Json()["items"][2]["description"], "english");

  // A failure of the service ends the whole listing with its own text, unlike a row that cannot be
  // converted, which is only skipped.
  ON_CALL(*role_, ListRoles).WillByDefault(Return(Result<domain::RolePage>(Fail("db is down"))));
  Reply failed = Call("GET", "roles?page=1&pageSize=-1");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.message(), "db is down");
}

// The conversion is called directly because ListRoles hides these errors by leaving the row out.
TEST_F(RoleHandlerTest, TransferRoleErrors) {
  // Stored scopes are matched with case: "Platform" is unknown although "platform" is valid.
  auto scope = transferRole(StoredRole("x", "custom", "Platform"), "zh-CN");
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().text(), "cannot match AuthScope");
  auto type = transferRole(StoredRole("x", "", "platform"), "zh-CN");
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().text(), "cannot match RoleType");
  // "{}" is a valid description with no text for the language, so the conversion still succeeds.
  // The creation time was left unset and comes out as "0".
  auto ok = transferRole(StoredRole("x", "custom", "folder", "{}"), "en-US");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type(), rl::custom);
  EXPECT_EQ(ok->scope(), rl::folder);
  EXPECT_EQ(ok->created_at(), "0");
}

TEST_F(RoleHandlerTest, GetRoleGate) {
  struct Case {
    const char* name;
    std::set<std::string> global;
    std::set<std::string> anyNode;
    std::string caller;
    bool allowed;
  };
  // Either check is enough: orvane.role.get on the platform, or the right to authorize on some
  // folder or workspace. The platform folder authorize case passes with no any-node grant, so the
  // any-node check also honours rights held platform-wide.
  const std::vector<Case> cases = {
      {"nothing held", {}, {}, "alice", false},
      {"no token: neither check can run", {"orvane.role.get"}, {}, "", false},
      {"platform role.get", {"orvane.role.get"}, {}, "alice", true},
      {"folder authorize through a folder role", {}, {"orvane.folder.authorize"}, "alice", true},
      {"workspace authorize through a workspace role", {}, {"orvane.workspace.authorize"}, "alice", true},
      {"platform folder authorize", {"orvane.folder.authorize"}, {}, "alice", true},
      {"another right only", {"orvane.role.create"}, {"orvane.workspace.get"}, "alice", false},
  };
  domain::roleapi::GetRoleResponse found;
  found.name = "Admin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset also empties the record of questions asked of the verifier, so the comparison at the
    // end of the round sees this case alone.
    grants_->Reset();
    {
      std::lock_guard l(grants_->mu);
      grants_->global = c.global;
      AnyNodeGrants() = c.anyNode;
    }
    // A refused caller learns nothing, not even whether the role exists.
    ON_CALL(*role_, GetRole(_, "Admin")).WillByDefault(Return(found));
    // Times(0) for the refused cases shows that the gate comes before the lookup. If the role were
    // read first, the answer could differ between existing and missing roles.
    EXPECT_CALL(*role_, GetRole(_, "Admin")).Times(c.allowed ? 1 : 0);
    Reply r = Call("GET", "roles/Admin", "", c.caller);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Json()["name"], "Admin");
    } else {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.message(), "permission denied");
    }
    ::testing::Mock::VerifyAndClearExpectations(role_);
    if (!c.caller.empty()) {
      // Both checks run, whatever the first one answered.
      std::lock_guard l(grants_->mu);
      // The comparison is exact in order and wording: the global question first, then one any-node
      // question naming workspace authorize before folder authorize. Swapping the checks or the
      // two rights breaks this test. Without a token no question is asked, so that case is left
      // out.
      EXPECT_EQ(grants_->asked, (std::vector<std::string>{
                                    "global orvane.role.get",
                                    "anynode oneOf orvane.workspace.authorize orvane.folder.authorize"}));
    }
  }
}

TEST_F(RoleHandlerTest, GetRoleShowsThePermissionTree) {
  grants_->global = {"orvane.role.get"};
  domain::roleapi::GetRoleResponse role;
  role.name = "ops";
  // Here the service hands over enumeration values and a finished description, not stored texts,
  // so GetRole passes them on without the text conversions the listings need.
  role.type = domain::GlobalRoleType::custom;
  role.description = "运维";
  role.scope = domain::AuthScope::workspace;
  role.created_at = "1700000000000";
  role.updated_at = "0";
  domain::roleapi::ResourcePermissions resource{{"user", "用户"}, {{"orvane.user.get", "查看", {"tip"}}}};
  // The nesting is product, then category, then resource type, then actions. One entry at each
  // level is enough to show that every level is carried over.
  role.qproduct_perms = {{{"orvane", "平台"}, {{{"iam", "身份"}, {resource}}}}};
  EXPECT_CALL(*role_, GetRole(_, "ops")).WillOnce(Return(role));
  Reply r = Call("GET", "roles/ops");
  ASSERT_EQ(r.status, 200) << r.body;
  json action = {{"name", "orvane.user.get"}, {"localizedName", "查看"}, {"tips", {"tip"}}};
  // The whole reply is compared, so a field that is missing, renamed or added fails the test, at
  // whatever depth it sits.
  json expected = {
      {"name", "ops"},
      {"type", "custom"},
      {"description", "运维"},
      {"scope", "workspace"},
      {"createdAt", "1700000000000"},
      {"updatedAt", "0"},
      {"qproductPerms",
       {{{"qproduct", {{"qproduct", "orvane"}, {"localizedName", "平台"}}},
         {"categoryPerms",
          {{{"category", {{"name", "iam"}, {"localizedName", "身份"}}},
            {"resourcePerms",
             {{{"resourceType", {{"name", "user"}, {"localizedName", "用户"}}}, {"actions", {action}}}}}}}}}}},
  };
  EXPECT_EQ(r.Json(), expected);

  EXPECT_CALL(*role_, GetRole(_, "gone")).WillOnce(Return(Result<domain::roleapi::GetRoleResponse>(Fail("record not found"))));
  r = Call("GET", "roles/gone");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "record not found");
}

TEST_F(RoleHandlerTest, ListAllPermissionsConvertsTheCatalogue) {
  domain::roleapi::ListAllPermissionsResponse all;
  // The first braces are the action itself, the second the list of actions it depends on, each as
  // action, resource type and product. Here updating a user depends on reading one.
  domain::roleapi::ResourceActionWithDependency action{{"orvane.user.update", "编辑", {"a", "b"}},
                                                       {{"orvane.user.get", "user", "orvane"}}};
  // The catalogue has one level more than a role's tree: a scope sits between the product and its
  // categories. That is why the check below goes through authscopePerms before categoryPerms.
  domain::roleapi::AuthScopeAllPermissions folder{domain::AuthScope::folder,
                                                  {{{"iam", "身份"}, {{{"user", "用户"}, {action}}}}}};
  all.qproduct_perms = {{{"orvane", "平台"}, {folder}}};
  EXPECT_CALL(*role_, ListAllPermissions).WillOnce(Return(all));
  Reply r = Call("GET", "permissions");
  ASSERT_EQ(r.status, 200) << r.body;
  json scope = r.Json()["qproductPerms"][0]["authscopePerms"][0];
  EXPECT_EQ(scope["authScope"], "folder");
  json a = scope["categoryPerms"][0]["resourcePerms"][0]["actions"][0];
  EXPECT_EQ(a["action"], json({{"name", "orvane.user.update"}, {"localizedName", "编辑"}, {"tips", {"a", "b"}}}));
  EXPECT_EQ(a["dependPerms"],
            json::array({{{"action", "orvane.user.get"}, {"resourceType", "user"}, {"qproduct", "orvane"}}}));

  EXPECT_CALL(*role_, ListAllPermissions)
      .WillOnce(Return(Result<domain::roleapi::ListAllPermissionsResponse>(Fail("cannot match qproduct"))));
  r = Call("GET", "permissions");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "cannot match qproduct");
}

TEST_F(RoleHandlerTest, StoredDescriptionForm) {
  struct Case {
    std::string in;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"ops", R"({"zh-CN":"ops","en-US":"ops"})"},
      {"a \"b\" \\c", R"({"zh-CN":"a \"b\" \\c","en-US":"a \"b\" \\c"})"},
      {"<b>&", R"({"zh-CN":"\u003cb\u003e\u0026","en-US":"\u003cb\u003e\u0026"})"},
      {"l1\nl2\t\x01", R"({"zh-CN":"l1\nl2\t\u0001","en-US":"l1\nl2\t\u0001"})"},
      {"运维 \u2028", R"({"zh-CN":"运维 \u2028","en-US":"运维 \u2028"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto stored = getRoleDescription(c.in, c.in);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.stored);
    // What the role store reads back is the text given.
    EXPECT_EQ(json::parse(*stored), json({{"zh-CN", c.in}, {"en-US", c.in}}));
  }
}

TEST_F(RoleHandlerTest, CreateRole) {
  domain::roleapi::CreateRoleRequest seen;
  // Argument 0 is the context, so SaveArg<1> keeps the request as the service receives it, after
  // the handler's conversion.
  EXPECT_CALL(*role_, CreateRole).WillOnce(DoAll(SaveArg<1>(&seen), Return(Ok())));
  Reply r = Call("POST", "roles",
                 R"({"name":"ops","description":"<ops>","scope":"folder",)"
                 R"("perms":[{"action":"get","resourceType":"user","qproduct":"orvane"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json::object());
  EXPECT_EQ(seen.name, "ops");
  // The API takes one description, and the handler stores it under both languages. Its angle
  // brackets are escaped in the stored form.
  EXPECT_EQ(seen.description, R"({"zh-CN":"\u003cops\u003e","en-US":"\u003cops\u003e"})");
  EXPECT_EQ(seen.scope, domain::AuthScope::folder);
  EXPECT_EQ(seen.perms, (std::vector<domain::roleapi::Permission>{{"get", "user", "orvane"}}));

  // An empty description is stored empty, not as a JSON object.
  EXPECT_CALL(*role_, CreateRole).WillOnce(DoAll(SaveArg<1>(&seen), Return(Ok())));
  // The first request left a non-empty description in seen, so finding "" afterwards shows that
  // the second request really overwrote it.
  r = Call("POST", "roles", R"({"name":"ops2","scope":"workspace"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(seen.description, "");
  EXPECT_EQ(seen.scope, domain::AuthScope::workspace);
}

TEST_F(RoleHandlerTest, CreateRoleRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // A scope may be sent as a number, and 5 passes the JSON decoding although it names no scope.
  // The refusal then comes from the handler's conversion, with the ErrAuthScopeNotFound text, and
  // not from validation.
  const std::vector<Case> cases = {
      {"name of 64 characters", R"({"name":")" + std::string(64, 'a') + R"("})",
       "invalid CreateRoleRequest.Name: value length must be between 1 and 63 runes, inclusive"},
      {"empty name", R"({"description":"x"})",
       "invalid CreateRoleRequest.Name: value length must be between 1 and 63 runes, inclusive"},
      {"scope outside the enumeration", R"({"name":"ops","scope":5})", "cannot match AuthScope"},
  };
  EXPECT_CALL(*role_, CreateRole).Times(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call("POST", "roles", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message(), c.message);
  }
  ::testing::Mock::VerifyAndClearExpectations(role_);

  // 63 characters of three bytes each pass.
  std::string name;
  // The name limit counts characters, not bytes: 63 characters of three bytes make 189 bytes and
  // still pass. The failure that follows carries the service's text, which proves the name got
  // through validation.
  for (int i = 0; i < 63; ++i) name += "角";
  EXPECT_CALL(*role_, CreateRole).WillOnce(Return(Result<void>(Fail("permission dependency error"))));
  Reply r = Call("POST", "roles", R"({"name":")" + name + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "permission dependency error");
}

TEST_F(RoleHandlerTest, UpdateRole) {
  domain::roleapi::UpdateRoleRequest seen;
  EXPECT_CALL(*role_, UpdateRole).WillOnce(DoAll(SaveArg<1>(&seen), Return(Ok())));
  // The path names the role, whatever the body says.
  Reply r = Call("PUT", "roles/ops", R"({"name":"other","description":"运维","perms":[{"action":"get"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(seen.name, "ops");
  EXPECT_EQ(seen.description, R"({"zh-CN":"运维","en-US":"运维"})");
  // Permission parts missing from the body reach the service as empty strings. The handler does
  // not refuse them itself.
  EXPECT_EQ(seen.perms, (std::vector<domain::roleapi::Permission>{{"get", "", ""}}));

  // Without a description the stored one is cleared.
  EXPECT_CALL(*role_, UpdateRole).WillOnce(DoAll(SaveArg<1>(&seen), Return(Ok())));
  r = Call("PUT", "roles/ops", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(seen.description, "");

  // The refusal to change a built-in role comes from the service: the handler forwards the call
  // without looking at the role's type.
  EXPECT_CALL(*role_, UpdateRole).WillOnce(Return(Result<void>(Fail("only update custom role"))));
  r = Call("PUT", "roles/Admin", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "only update custom role");
}

TEST_F(RoleHandlerTest, DeleteRole) {
  EXPECT_CALL(*role_, DeleteRole(_, "ops")).WillOnce(Return(Ok()));
  Reply r = Call("DELETE", "roles/ops");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json::object());

  // Whether a role is still bound is also the service's decision; the handler only turns the
  // failure into a 400 with the same text.
  EXPECT_CALL(*role_, DeleteRole(_, "bound"))
      .WillOnce(Return(Result<void>(Fail("role has been used. roleName: bound"))));
  r = Call("DELETE", "roles/bound");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "role has been used. roleName: bound");
}

TEST_F(RoleHandlerTest, RoleNamePickerGates) {
  struct Case {
    const char* name;
    std::string path;
    std::set<std::string> anyNode;
    std::string caller;
    int status;
    std::string message;
  };
  // The two pickers are not symmetric: the workspace picker opens with either authorize right, the
  // folder picker only with the folder one. A missing token is also a 403, but with its own
  // message, where GetRole answers "permission denied".
  const std::vector<Case> cases = {
      {"folder picker, workspace right only", "folderrolenames", {"orvane.workspace.authorize"}, "alice", 403,
       "permission denied"},
      {"workspace picker, workspace right only", "workspacerolenames", {"orvane.workspace.authorize"}, "alice", 200, ""},
      {"workspace picker, folder right only", "workspacerolenames", {"orvane.folder.authorize"}, "alice", 200, ""},
      {"folder picker, folder right", "folderrolenames", {"orvane.folder.authorize"}, "alice", 200, ""},
      {"folder picker, no token", "folderrolenames", {"orvane.folder.authorize"}, "", 403,
       "bearer token not found or bad format"},
  };
  ON_CALL(*role_, ListRoleNames).WillByDefault(Return(domain::RoleNamePage{{}, 0}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(grants_->mu);
      AnyNodeGrants() = c.anyNode;
    }
    Reply r = Call("GET", c.path + "?page=1&pageSize=10", "", c.caller);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message);
    }
  }
}

TEST_F(RoleHandlerTest, RoleNamePickerPaging) {
  AnyNodeGrants() = {"orvane.folder.authorize"};
  struct Case {
    std::string query;
    bool ok;
    int64_t page;
    int64_t pageSize;
  };
  // This rule is looser than that of ListRoles. With page size 0 the page is not checked, so an
  // empty query and page=-2 both pass. A positive size needs a page of at least 1, and a negative
  // one passes only as page 1 with size -1.
  const std::vector<Case> cases = {
      {"", true, 0, 0},          {"page=1&pageSize=-1", true, 1, -1}, {"page=3&pageSize=0", true, 3, 0},
      {"page=-2", true, -2, 0},  {"page=2&pageSize=5", true, 2, 5},   {"page=0&pageSize=10", false, 0, 0},
      {"page=-1&pageSize=1", false, 0, 0}, {"page=2&pageSize=-1", false, 0, 0},
      {"pageSize=-1", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    domain::RoleNamePage names{{{"Folder Admin", domain::AuthScope::folder, "管理"}}, 4};
    ON_CALL(*role_, ListRoleNames).WillByDefault(Return(names));
    // The refused cases list 0, 0 for paging, but a call with other numbers would fail too: once a
    // method has an expectation, gMock reports a call that matches none of them.
    EXPECT_CALL(*role_, ListRoleNames(_, "", c.page, c.pageSize, "folder")).Times(c.ok ? 1 : 0);
    Reply r = Call("GET", "folderrolenames?" + c.query);
    if (c.ok) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Json()["pagination"],
                json({{"total", 4}, {"page", c.page}, {"pageSize", c.pageSize}}));
    } else {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.message(), "data paging parameter error");
    }
    ::testing::Mock::VerifyAndClearExpectations(role_);
  }

  // Items as the service gives them; the workspace picker asks for its scope.
  EXPECT_CALL(*role_, ListRoleNames(_, "view", 1, 10, "workspace"))
      .WillOnce(Return(domain::RoleNamePage{{{"Workspace Viewer", domain::AuthScope::workspace, "只读"}}, 1}));
  Reply r = Call("GET", "workspacerolenames?page=1&page_size=10&search=view");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["items"],
            json::array({{{"name", "Workspace Viewer"}, {"authScope", "workspace"}, {"description", "只读"}}}));

  EXPECT_CALL(*role_, ListRoleNames).WillOnce(Return(Result<domain::RoleNamePage>(Fail("db is down"))));
  r = Call("GET", "folderrolenames?page=1&pageSize=10");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "db is down");
}

TEST_F(RoleHandlerTest, MemberListings) {
  domain::MembersRolesPage platform;
  domain::MembersRoles m;
  m.Id = 3;
  m.MemberId = "u1";
  m.MemberName = "alice";
  m.MemberType = "user";
  m.RoleName = "Admin";
  platform.Members = {m};
  platform.Total = 11;
  EXPECT_CALL(*role_, ListMembersByPlatformRole(_, "Admin", "al", 2, 5)).WillOnce(Return(platform));
  // The name parameter in the query is ignored: the expectation above asks for "Admin", which is
  // taken from the path.
  Reply r = Call("GET", "platformroles/Admin/members?page=2&pageSize=5&search=al&name=other");
  ASSERT_EQ(r.status, 200) << r.body;
  // The shown id is MemberId, not the record's own Id 3, and the role name is not repeated in the
  // items.
  EXPECT_EQ(r.Json(), json({{"items", {{{"id", "u1"}, {"name", "alice"}, {"type", "user"}}}},
                            {"pagination", {{"total", 11}, {"page", 2}, {"pageSize", 5}}}}));

  // Folder and workspace listings share this record type: the node is held in Folder in both
  // cases. The same page thus serves both tests below, and only the names of the reply fields
  // differ.
  auto detail = [](std::string memberId, std::string name, std::string type, int64_t node, std::string alias) {
    domain::MemberRoleFolderDetail d;
    d.MemberRoleFolder = std::make_shared<domain::MemberRoleFolder>();
    d.MemberRoleFolder->MemberId = std::move(memberId);
    d.MemberRoleFolder->MemberName = std::move(name);
    d.MemberRoleFolder->MemberType = std::move(type);
    d.Folder = std::make_shared<domain::Folder>();
    d.Folder->Id = node;
    d.Folder->Alias = std::move(alias);
    return d;
  };
  domain::MemberRoleFolderDetailPage nodes{{detail("g1", "devs", "group", 7, "team-7")}, 1};
  EXPECT_CALL(*role_, ListMembersWorkspacesByWorkspaceRole(_, "Workspace Admin", "", 1, -1)).WillOnce(Return(nodes));
  // The role name has a space, so the path carries %20, and the service must receive it decoded as
  // "Workspace Admin".
  r = Call("GET", "workspaceroles/Workspace%20Admin/members-workspaces?page=1&pageSize=-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["items"], json::array({{{"memberName", "devs"},
                                             {"memberType", "group"},
                                             {"workspaceId", 7},
                                             {"workspaceAlias", "team-7"},
                                             {"memberId", "g1"}}}));

  EXPECT_CALL(*role_, ListMembersFoldersByFolderRole(_, "Folder Admin", "", 1, 10)).WillOnce(Return(nodes));
  r = Call("GET", "folderroles/Folder%20Admin/members-folders?page=1&pageSize=10");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["items"], json::array({{{"memberName", "devs"},
                                             {"memberType", "group"},
                                             {"folderId", 7},
                                             {"folderAlias", "team-7"},
                                             {"memberId", "g1"}}}));

  EXPECT_CALL(*role_, ListMembersFoldersByFolderRole(_, "Admin", _, _, _))
      .WillOnce(Return(Result<domain::MemberRoleFolderDetailPage>(Fail("Admin is not a folder role"))));
  r = Call("GET", "folderroles/Admin/members-folders?page=1&pageSize=10");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "Admin is not a folder role");
}

// Requests whose path cannot carry an empty name are checked on the direct door.
TEST_F(RoleHandlerTest, EmptyNamesFailValidation) {
  // A direct call without the route's permission would be refused before validation. These grants
  // cover the three methods called below, so the INVALID_ARGUMENT they expect can only come from
  // the empty name.
  grants_->global = {"orvane.role.get", "orvane.role.create", "orvane.role.delete"};
  EXPECT_CALL(*role_, ListMembersByPlatformRole).Times(0);
  // This also covers CheckRoleName, which looks the role up through the service's GetRole.
  EXPECT_CALL(*role_, GetRole).Times(0);
  EXPECT_CALL(*role_, GetRoleMemberCount).Times(0);
  auto stub = Stub();
  auto check = [](const grpc::Status& st, const std::string& message) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), message);
  };
  {
    // Each call gets a context of its own, because a gRPC ClientContext must not be reused for a
    // second call.
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer alice");
    rl::ListMembersByPlatformRoleRequest req;
    rl::ListMembersByPlatformRoleResponse resp;
    check(stub->ListMembersByPlatformRole(&ctx, req, &resp),
          "invalid ListMembersByPlatformRoleRequest.Name: value length must be at least 1 runes");
  }
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer alice");
    rl::CheckRoleNameRequest req;
    rl::CheckRoleNameResponse resp;
    check(stub->CheckRoleName(&ctx, req, &resp),
          "invalid CheckRoleNameRequest.Name: value length must be at least 1 runes");
  }
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer alice");
    rl::GetRoleMemberCountRequest req;
    rl::GetRoleMemberCountResponse resp;
    check(stub->GetRoleMemberCount(&ctx, req, &resp),
          "invalid GetRoleMemberCountRequest.Name: value length must be at least 1 runes");
  }
}

TEST_F(RoleHandlerTest, CheckRoleName) {
  struct Case {
    const char* name;
    Result<domain::roleapi::GetRoleResponse> read;
    int status;
    std::string body;
  };
  // The check reads the role, and only the record-not-found error counts as "does not exist".
  // Another failure is returned as an error, so a broken role is not reported as a free name.
  const std::vector<Case> cases = {
      {"no such role", Fail(domain::ErrRoleRecordNotFound()), 200, R"({"exist":false})"},
      {"existing role", domain::roleapi::GetRoleResponse{}, 200, R"({"exist":true})"},
      {"role that cannot be read", Fail("cannot match RoleType"), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CALL(*role_, GetRole(_, "ops")).WillOnce(Return(c.read));
    Reply r = Call("GET", "roles/check-role-name/ops");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.Json(), json::parse(c.body));
    } else {
      EXPECT_EQ(r.message(), "cannot match RoleType");
    }
    ::testing::Mock::VerifyAndClearExpectations(role_);
  }
}

TEST_F(RoleHandlerTest, GetRoleMemberCount) {
  // The two counts differ on purpose of the check: 2 is users and 1 is groups, so swapping them
  // would show in the reply.
  EXPECT_CALL(*role_, GetRoleMemberCount(_, "Workspace Admin"))
      .WillOnce(Return(domain::roleapi::GetRoleMemberCountResponse{2, 1}));
  Reply r = Call("GET", "roles/role-member-count/Workspace%20Admin");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"userCount", 2}, {"groupCount", 1}}));

  EXPECT_CALL(*role_, GetRoleMemberCount)
      .WillOnce(Return(Result<domain::roleapi::GetRoleMemberCountResponse>(Fail("db is down"))));
  r = Call("GET", "roles/role-member-count/x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "db is down");
}

// Outside gRPC callers meet the permission of the method's REST route.
TEST_F(RoleHandlerTest, DirectCallsNeedTheirRoutesPermission) {
  ON_CALL(*role_, CreateRole).WillByDefault(Return(Ok()));
  // CheckRoleName answers a missing role with exist false and no error, so with this default an
  // allowed call ends OK and a refusal can only come from the permission check.
  ON_CALL(*role_, GetRole).WillByDefault(Return(Result<domain::roleapi::GetRoleResponse>(Fail(domain::ErrRoleRecordNotFound()))));
  auto stub = Stub();
  auto createAs = [&](std::set<std::string> held) {
    grants_->global = std::move(held);
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer alice");
    rl::CreateRoleRequest req;
    req.set_name("ops");
    rl::CreateRoleResponse resp;
    return stub->CreateRole(&ctx, req, &resp);
  };
  auto checkAs = [&](std::set<std::string> held) {
    grants_->global = std::move(held);
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer alice");
    rl::CheckRoleNameRequest req;
    req.set_name("ops");
    rl::CheckRoleNameResponse resp;
    return stub->CheckRoleName(&ctx, req, &resp);
  };
  // Holding the rights to read and update roles does not open creation: each route asks for its
  // own permission.
  grpc::Status st = createAs({"orvane.role.get", "orvane.role.update"});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "permission denied");
  EXPECT_TRUE(createAs({"orvane.role.create"}).ok());

  // The name check serves the create and update forms, so either of those rights is enough by
  // itself, while the right to read roles is not.
  EXPECT_TRUE(checkAs({"orvane.role.update"}).ok());
  EXPECT_TRUE(checkAs({"orvane.role.create"}).ok());
  EXPECT_EQ(checkAs({"orvane.role.get"}).error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
