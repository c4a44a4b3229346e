// The group handler through its two doors (REST over the gateway and the
// loopback connection, and direct gRPC): validation, paging offsets, the
// conversions of groups, members, roles and subjects, the translated error
// for a taken name and the error mapping.
#include "api/protogen/v1alpha1/group/group.grpc.pb.h"
#include "internal/apiserver/handler/group_handler.h"
#include "internal/apiserver/handler/role_handler_test_support.h"
#include "internal/infra/keycloak/testing/answer_errors.h"

namespace orvane::apiserver::handler::testing {
namespace {

using keycloak::testing::AnswerError;

using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;
using std::chrono::system_clock;

// createdSec is in Unix seconds. With 0 the creation time keeps its default, which the API shows
// as an empty created_at.
domain::Group MakeGroup(std::string id, std::string name, int64_t createdSec = 0, uint32_t users = 0,
                        std::string description = "") {
  domain::Group g;
  g.Id = std::move(id);
  g.Name = std::move(name);
  g.UserCount = users;
  g.Description = std::move(description);
  if (createdSec != 0) g.CreatedAt = system_clock::time_point(std::chrono::seconds(createdSec));
  return g;
}

// The binding id decides the API's authorized flag: 12 is shown as true, 0 as false. createdMs is
// in milliseconds, and 0 leaves the time unset.
domain::CheckedGlobalRole Checked(std::string name, std::string type, std::string description, int64_t bindingId,
                                  int64_t createdMs = 0) {
  domain::CheckedGlobalRole c;
  // Nothing is allocated here: a default CheckedGlobalRole must already hold a role to write
  // through.
  c.Role->Name = std::move(name);
  c.Role->Type = std::move(type);
  c.Role->AuthScope = "platform";
  c.Role->Description = std::move(description);
  if (createdMs != 0) c.Role->CreatedAt = types::Time::NewTimeMS(createdMs);
  c.AuthorizedId = bindingId;
  return c;
}

// One server and one set of mocks serve the whole suite, so the server starts only once. The tests
// are kept apart by SetUp and TearDown, which clear expectations, default actions and grants
// between them. The mocks are plain pointers owned by the suite.
class GroupHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A NiceMock answers calls without an expectation silently, so a call that must not happen
    // needs an explicit Times(0).
    group_ = new NiceMock<MockGroupService>();
    verify_ = new NiceMock<MockAuthzVerify>();
    grants_ = new Grants();
    // The suite deletes the mock itself in TearDownTestSuite, so the shared_ptr must not; hence
    // the empty deleter.
    handler_ = NewGroupHandler(std::shared_ptr<domain::IGroupService>(group_, [](auto*) {}));
    server_ = new ServedHandler();
    auto r = server_->Start(handler_, std::shared_ptr<domain::IAuthzVerifyService>(verify_, [](auto*) {}));
    ASSERT_TRUE(r) << r.error().text();
  }
  static void TearDownTestSuite() {
    // The server goes first because it was started with the handler and the verifier. The handler
    // follows before the group mock it points to is deleted.
    delete server_;
    handler_.reset();
    delete group_;
    delete verify_;
    delete grants_;
  }
  void SetUp() override {
    ::testing::Mock::VerifyAndClear(group_);
    ::testing::Mock::VerifyAndClear(verify_);
    grants_->Reset();
    // VerifyAndClear also removes the default actions set by ON_CALL, so the verifier has to be
    // wired again before each test, after the mocks are cleared.
    WireVerifier(*verify_, *grants_);
  }
  // The mocks outlive each test, so their expectations are checked here. Otherwise an unmet one
  // would surface only in the next test's SetUp or at the end of the suite.
  void TearDown() override {
    ::testing::Mock::VerifyAndClearExpectations(group_);
    ::testing::Mock::VerifyAndClearExpectations(verify_);
  }

  // Calls as alice, with the path given below /apis/orvane.io/v1alpha1/.
  static Reply Call(std::string method, std::string path, std::string body = "", std::string language = "") {
    return server_->Call(std::move(method), std::move(path), std::move(body), "alice", std::move(language));
  }
  static std::unique_ptr<gp::Group::Stub> Stub() { return gp::Group::NewStub(server_->Channel()); }

  static inline NiceMock<MockGroupService>* group_ = nullptr;
  static inline NiceMock<MockAuthzVerify>* verify_ = nullptr;
  static inline Grants* grants_ = nullptr;
  static inline std::shared_ptr<GroupHandler> handler_;
  static inline ServedHandler* server_ = nullptr;
};

TEST_F(GroupHandlerTest, RegistersTheServiceAndItsRoutes) {
  EXPECT_EQ(server_->methods().ServiceMethods(kGroupServiceName).size(), 11u);
  // A concrete path is matched against the route patterns. It must reach the method for a member
  // and not the one that deletes the group.
  auto route = server_->gateway().Lookup("DELETE", "/apis/orvane.io/v1alpha1/groups/g1/members/u1");
  // A fatal check, since the next line dereferences the result.
  ASSERT_TRUE(route);
  EXPECT_EQ(route->full_method, "/v1alpha1.group.Group/DeleteUserFromGroup");
}

// A request that breaks its rules reaches no service.
TEST_F(GroupHandlerTest, ValidationTexts) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string message;
  };
  // The first row breaks two rules and expects both texts, joined by "; ". The long values are one
  // past their limits: 65 runes against 64 for a name, 256 against 255 for a description. The
  // listed types end in an empty entry, so leaving the type out is valid, while "System" shows
  // that case matters.
  const std::vector<Case> cases = {
      {"GET", "groups", "",
       "invalid ListGroupsRequest.Page: value must be greater than or equal to 1; "
       "invalid ListGroupsRequest.PageSize: value must be greater than or equal to 1"},
      {"GET", "groups?page=1&pageSize=0", "",
       "invalid ListGroupsRequest.PageSize: value must be greater than or equal to 1"},
      {"POST", "groups", "", "invalid CreateGroupRequest.Name: value length must be between 1 and 64 runes, inclusive"},
      {"POST", "groups", R"({"name":")" + std::string(65, 'a') + R"("})",
       "invalid CreateGroupRequest.Name: value length must be between 1 and 64 runes, inclusive"},
      {"POST", "groups", R"({"name":"devs","description":")" + std::string(256, 'd') + R"("})",
       "invalid CreateGroupRequest.Description: value length must be at most 255 runes"},
      {"PUT", "groups/g1", R"({"description":"x"})",
       "invalid UpdateGroupRequest.Name: value length must be between 1 and 64 runes, inclusive"},
      {"POST", "groups", R"({"name":".."})", "invalid CreateGroupRequest.Name: value must not consist of dots only"},
      {"POST", "groups", R"({"name":"."})", "invalid CreateGroupRequest.Name: value must not consist of dots only"},
      {"POST", "groups", R"({"name":"..."})", "invalid CreateGroupRequest.Name: value must not consist of dots only"},
      {"PUT", "groups/g1", R"({"name":".."})", "invalid UpdateGroupRequest.Name: value must not consist of dots only"},
      {"GET", "groups/g1/roles?page=1&pageSize=10&type=admin", "",
       "invalid ListGroupRolesRequest.Type: value must be in list [system custom ]"},
      {"GET", "groups/g1/roles?page=1&pageSize=10&type=System", "",
       "invalid ListGroupRolesRequest.Type: value must be in list [system custom ]"},
      {"GET", "groups/g1/members?page=-1&pageSize=10", "",
       "invalid GroupMembersRequest.Page: value must be greater than or equal to 1"},
      {"GET", "groups/g1/subjects?page=1", "",
       "invalid ListGroupSubjectRequest.PageSize: value must be greater than or equal to 1"},
  };
  // These are the service methods behind the routes in the table. On a NiceMock a stray call would
  // pass unnoticed, so each is forbidden by name.
  EXPECT_CALL(*group_, ListGroups).Times(0);
  EXPECT_CALL(*group_, CreateGroup).Times(0);
  EXPECT_CALL(*group_, UpdateGroup).Times(0);
  EXPECT_CALL(*group_, ListGroupRoles).Times(0);
  EXPECT_CALL(*group_, GroupMembers).Times(0);
  EXPECT_CALL(*group_, ListGroupSubjects).Times(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST_F(GroupHandlerTest, CreateGroupTakenNameIsTranslated) {
  struct Case {
    const char* name;
    Error serviceError;
    std::string language;
    std::string message;
  };
  // The store wraps the identity server's answer in its own words.
  auto wrapped = [](const std::string& answer) {
    // The wrapper puts its own words in front and keeps the answer as the cause. The conflict
    // therefore has to be recognised below the outer error.
    const Error cause = AnswerError(answer);
    return Error("Create Group failed: " + cause.text(), cause);
  };
  // What counts is the identity server's 409 answer, not the wording. "GROUP NAME TAKEN" is
  // translated because it comes with the conflict, while a plain error saying "group already
  // exists" is passed on as it is.
  const std::vector<Case> cases = {
      {"identity server's conflict, English",
       wrapped(R"(409 Conflict: {"errorMessage":"Top level group named 'devs' already exists."})"), "",
       "The group already exists"},
      {"a conflict in any words, Chinese", AnswerError("409 Conflict: GROUP NAME TAKEN"), "zh-CN", "用户组已存在"},
      {"another failure stays as it is", wrapped("500 Internal Server Error"), "zh-CN",
       "Create Group failed: 500 Internal Server Error"},
      {"words without the conflict stay as they are", Error("group already exists"), "zh-CN",
       "group already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round sets its own expectation and verifies it at the end, so a missed call is reported
    // under the trace of its case.
    EXPECT_CALL(*group_, CreateGroup(_, "devs", "the devs"))
        .WillOnce(Return(Result<std::string>(Fail(c.serviceError))));
    Reply r = Call("POST", "groups", R"({"name":"devs","description":"the devs"})", c.language);
    EXPECT_EQ(r.status, 400) << r.body;
    // 3 is the number of InvalidArgument among the gRPC status codes.
    EXPECT_EQ(r.Json()["code"], 3);
    EXPECT_EQ(r.message(), c.message);
    ::testing::Mock::VerifyAndClearExpectations(group_);
  }

  // The direct door translates by the call's own language metadata.
  EXPECT_CALL(*group_, CreateGroup)
      .WillOnce(Return(Result<std::string>(Fail(AnswerError("409 Conflict: group already exists")))));
  // A direct call passes the authorization check before it gets to the handler, so alice needs the
  // right to create groups.
  grants_->global = {"orvane.group.create"};
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer alice");
  // The gateway forwards the Accept-Language header under this metadata key, so a direct caller
  // can choose the language in the same way.
  ctx.AddMetadata("grpcgateway-accept-language", "en-US");
  gp::CreateGroupRequest req;
  req.set_name("devs");
  gp::CreateGroupResponse resp;
  grpc::Status st = Stub()->CreateGroup(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "The group already exists");

  // A name the platform's rule rejects is still created when the identity
  // server takes it.
  EXPECT_CALL(*group_, CreateGroup(_, "Dev Team", "")).WillOnce(Return(std::string("id-7")));
  Reply r = Call("POST", "groups", R"({"name":"Dev Team"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"id", "id-7"}}));
}

TEST_F(GroupHandlerTest, ListGroupsPagesByOffset) {
  // 42 is the total over all pages, not the number of rows here. The second group has no creation
  // time and a name outside the platform's rule, which gives the empty createdAt and the false
  // canAuthorize below.
  domain::GroupPage page{{MakeGroup("g1", "dev-team", 1672671845, 3, "the devs"), MakeGroup("g2", "Dev Team")}, 42};
  // Page 3 of size 10 must arrive as offset 20 and limit 10.
  EXPECT_CALL(*group_, ListGroups(_, "dev", 20, 10)).WillOnce(Return(page));
  // The query says page_size here and pageSize further down: the gateway takes both spellings.
  Reply r = Call("GET", "groups?page=3&page_size=10&search=dev");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"pagination", {{"page", 3}, {"pageSize", 10}, {"total", 42}}},
                            {"items",
                             {{{"id", "g1"},
                               {"name", "dev-team"},
                               {"userCount", 3},
                               {"description", "the devs"},
                               {"createdAt", "1672671845"},
                               {"canAuthorize", true}},
                              {{"id", "g2"},
                               {"name", "Dev Team"},
                               {"userCount", 0},
                               {"description", ""},
                               {"createdAt", ""},
                               {"canAuthorize", false}}}}}));

  // A far page asks for rows beyond the end rather than a wrapped offset.
  const int64_t big = 2147483647;
  // The product is (2^31 - 2) * (2^31 - 1), about 4.6e18. It fits into int64_t, whose largest
  // value is about 9.2e18, but not into 32 bits.
  EXPECT_CALL(*group_, ListGroups(_, "", (big - 1) * big, big)).WillOnce(Return(domain::GroupPage{{}, 42}));
  r = Call("GET", "groups?page=2147483647&pageSize=2147483647");
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty page is written as an empty array; the field is not dropped.
  EXPECT_EQ(r.Json()["items"], json::array());
  EXPECT_EQ(r.Json()["pagination"]["total"], 42);
}

TEST_F(GroupHandlerTest, GetAndDeleteGroup) {
  // Repeated because deletion looks the group up as well: the GET and the two DELETE calls on g1
  // each read it once.
  EXPECT_CALL(*group_, GetGroup(_, "g1")).WillRepeatedly(Return(MakeGroup("g1", "devs", 1700000000, 2)));
  Reply r = Call("GET", "groups/g1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["group"]["createdAt"], "1700000000");
  EXPECT_EQ(r.Json()["group"]["userCount"], 2);

  // Bindings go by the group's current name, read first.
  EXPECT_CALL(*group_, DeleteGroup(_, "g1", "devs")).WillOnce(Return(Ok()));
  r = Call("DELETE", "groups/g1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json::object());

  // An unknown id: the identity server's words, and nothing deleted.
  const std::string missing = R"(404 Not Found: {"error":"Could not find group by id"})";
  // This does not replace the expectation for g1. The newest one is tried first, and a call whose
  // arguments do not match falls through to the older.
  EXPECT_CALL(*group_, GetGroup(_, "nope")).WillRepeatedly(Return(Result<domain::Group>(Fail(missing))));
  EXPECT_CALL(*group_, DeleteGroup(_, "nope", _)).Times(0);
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    r = Call(method, "groups/nope");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message(), missing);
  }

  // The earlier expectation for the same arguments has used up its single call. The newer one is
  // tried first and so takes the next DELETE.
  EXPECT_CALL(*group_, DeleteGroup(_, "g1", "devs")).WillOnce(Return(Result<void>(Fail("db is down"))));
  r = Call("DELETE", "groups/g1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "db is down");
}

TEST_F(GroupHandlerTest, UpdateGroupWritesNameAndDescription) {
  // Optionals, so that an empty description handed to the service can be told apart from none at
  // all.
  std::optional<std::string> name, description;
  EXPECT_CALL(*group_, UpdateGroup(_, "g1", _, _))
      .WillOnce(DoAll(SaveArg<2>(&name), SaveArg<3>(&description), Return(Ok())));
  // The path names the group, whatever the body says.
  Reply r = Call("PUT", "groups/g1", R"({"id":"g2","name":"devs"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty description is handed over, and so clears the stored one.
  EXPECT_EQ(name, std::optional<std::string>("devs"));
  EXPECT_EQ(description, std::optional<std::string>(""));
}

TEST_F(GroupHandlerTest, MembersAndMembership) {
  // UpdatedAt is left unset on purpose; the answer below must show it as "0".
  domain::User u;
  u.ID = "u1";
  u.Name = "alice";
  u.Email = "alice@example.com";
  u.Description = "ops";
  u.CreatedAt = types::Time::NewTimeMS(1700000000123);
  // Page 3 of size 5 gives offset 10. The id in the path wins over id=g2 in the query, and the
  // total of 6 is copied from the service without being compared with the offset.
  EXPECT_CALL(*group_, GroupMembers(_, "g1", "al", 10, 5)).WillOnce(Return(domain::UserPage{{u}, 6}));
  Reply r = Call("GET", "groups/g1/members?id=g2&page=3&pageSize=5&search=al");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"pagination", {{"page", 3}, {"pageSize", 5}, {"total", 6}}},
                            {"items",
                             {{{"id", "u1"},
                               {"name", "alice"},
                               {"email", "alice@example.com"},
                               {"description", "ops"},
                               {"createdAt", "1700000000123"},
                               {"updatedAt", "0"}}}}}));

  EXPECT_CALL(*group_, AddUserToGroup(_, "g1", "u1")).WillOnce(Return(Ok()));
  // This route reads no body, so even text that is not JSON does no harm.
  r = Call("POST", "groups/g1/members/u1", "not json");
  EXPECT_EQ(r.status, 200) << r.body;
  // The identity server's answer must come out word for word, with nothing put in front.
  EXPECT_CALL(*group_, DeleteUserFromGroup(_, "g1", "u1"))
      .WillOnce(Return(Result<void>(Fail(AnswerError("404 Not Found: {\"error\":\"User not found\"}")))));
  r = Call("DELETE", "groups/g1/members/u1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "404 Not Found: {\"error\":\"User not found\"}");
}

TEST_F(GroupHandlerTest, ListGroupRoles) {
  const std::string both = R"({"zh-CN":"管理员","en-US":"administrator"})";
  // Three rows, 30 roles in total and 4 authorized ones. Only one row here is authorized, so the
  // expected authorizedCount of 4 can come from nowhere but the service's own count.
  domain::CheckedGlobalRolePage page{{Checked("Admin", "internal", both, 12, 1700000000000),
                                      Checked("ops", "custom", R"({"zh-CN":"运维"})", 0),
                                      Checked("broken", "custom", "not json", 0)},
                                     30, 4};
  // The 2 is the page number itself. This listing does not turn it into an offset, which would be
  // 10.
  EXPECT_CALL(*group_, ListGroupRoles(_, "g1", "ad", "system", true, 2, 10)).WillOnce(Return(page));
  Reply r = Call("GET", "groups/g1/roles?page=2&pageSize=10&search=ad&type=system&authorized=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["pagination"], json({{"page", 2}, {"pageSize", 10}, {"total", 30}}));
  EXPECT_EQ(r.Json()["authorizedCount"], 4);
  // The call names no language, and the Chinese text is expected. The type is copied from the
  // record: the handler does not compare it with the filter in the query.
  EXPECT_EQ(r.Json()["items"][0], json({{"name", "Admin"},
                                        {"type", "internal"},
                                        {"description", "管理员"},
                                        {"createdAt", "1700000000000"},
                                        {"updatedAt", "0"},
                                        {"authorized", true}}));
  EXPECT_EQ(r.Json()["items"][1]["authorized"], false);
  // A description that cannot be parsed gives an empty text and does not fail the whole page.
  EXPECT_EQ(r.Json()["items"][2]["description"], "");
  ::testing::Mock::VerifyAndClearExpectations(group_);

  struct Case {
    std::string language;
    std::string admin;
    std::string ops;
  };
  // No language and zh-TW both lead to the Chinese text, while "fr" leads to the English one. The
  // role "ops" has only a Chinese text, so under English it is shown empty and not in the other
  // language.
  const std::vector<Case> cases = {
      {"", "管理员", "运维"},
      {"zh-TW", "管理员", "运维"},
      {"en-US", "administrator", ""},
      {"fr", "administrator", ""},
  };
  // A default action in place of an expectation, as the loop calls the method once per language
  // and the same page suits each call.
  ON_CALL(*group_, ListGroupRoles).WillByDefault(Return(page));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    r = Call("GET", "groups/g1/roles?page=1&pageSize=10", "", c.language);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["items"][0]["description"], c.admin);
    EXPECT_EQ(r.Json()["items"][1]["description"], c.ops);
  }
}

TEST_F(GroupHandlerTest, SubjectsAndRoleChanges) {
  // As with the roles above, a default RoleSubject must already hold a role to write to.
  domain::RoleSubject s;
  s.Role->Name = "Admin";
  s.SubjectId = "g1";
  s.SubjectType = domain::SubjectType{"group"};
  // The name is taken from the binding record and is not looked up by the group's id, so it can
  // differ from the group's present name.
  s.SubjectName = "devs-then";
  // The first page must arrive as offset 0.
  EXPECT_CALL(*group_, ListGroupSubjects(_, "g1", "", 0, 20)).WillOnce(Return(domain::RoleSubjectPage{{s}, 1}));
  Reply r = Call("GET", "groups/g1/subjects?page=1&pageSize=20");
  ASSERT_EQ(r.status, 200) << r.body;
  // roleId and roleName both carry the role's name.
  EXPECT_EQ(r.Json()["items"], json::array({{{"id", "g1"},
                                             {"roleId", "Admin"},
                                             {"type", "group"},
                                             {"roleName", "Admin"},
                                             {"subjectName", "devs-then"}}}));

  std::vector<std::string> added, removed;
  EXPECT_CALL(*group_, UpdateGroupRoles(_, "g1", _, _))
      .WillOnce(DoAll(SaveArg<2>(&added), SaveArg<3>(&removed), Return(Ok())));
  // The path's g1 wins over the id in the body. The two lists are spelled in different styles on
  // purpose: the JSON form and the proto field name are both accepted.
  r = Call("PUT", "groups/g1/roles", R"({"id":"g2","addRoles":["Admin","ops"],"remove_roles":["IAM Owner"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(added, (std::vector<std::string>{"Admin", "ops"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"IAM Owner"}));

  EXPECT_CALL(*group_, UpdateGroupRoles).WillOnce(Return(Result<void>(Fail("failed to insert binding"))));
  // An empty object is a valid request: both lists are empty, and the service is still called.
  r = Call("PUT", "groups/g1/roles", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "failed to insert binding");
}

// Outside gRPC callers meet the permission of the method's REST route, before
// their request is even validated.
TEST_F(GroupHandlerTest, DirectCallsNeedTheirRoutesPermission) {
  // Replaces alice's rights with the given set and sends a request that is invalid for want of an
  // id. The status code then tells which check ran first: permission or validation.
  auto deleteAs = [&](std::set<std::string> held) {
    grants_->global = std::move(held);
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer alice");
    gp::GroupRequest req;  // no id
    gp::DeleteGroupResponse resp;
    return Stub()->DeleteGroup(&ctx, req, &resp);
  };
  // Other rights on groups do not add up to the right to delete.
  grpc::Status st = deleteAs({"orvane.group.get", "orvane.group.update"});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "permission denied");
  // The same request with the proper right gets as far as validation, which now rejects it.
  st = deleteAs({"orvane.group.delete"});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "invalid GroupRequest.Id: value length must be at least 1 runes");

  // The role listing of a group is a role right.
  EXPECT_CALL(*group_, ListGroupRoles).WillRepeatedly(Return(domain::CheckedGlobalRolePage{}));
  // This request is valid, unlike the one above, so with the proper right the call succeeds.
  auto rolesAs = [&](std::set<std::string> held) {
    grants_->global = std::move(held);
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer alice");
    gp::ListGroupRolesRequest req;
    req.set_id("g1");
    req.set_page(1);
    req.set_page_size(10);
    gp::ListGroupRolesResponse resp;
    return Stub()->ListGroupRoles(&ctx, req, &resp);
  };
  // Being allowed to read groups is not enough here; only the right to read roles opens this
  // listing.
  EXPECT_EQ(rolesAs({"orvane.group.get"}).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(rolesAs({"orvane.role.get"}).ok());
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
