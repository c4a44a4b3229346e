// The console's road through roles and groups on a fresh system: the
// administrator lists the roles, makes a custom platform role from the
// permissions a product declares, makes a group of two users and gives it
// the role; a member is then allowed what the role grants and refused the
// rest, over REST and over direct gRPC alike, until the role is taken away.
// And the identity server's events: published with the shared secret,
// refused without it.
#include <grpcpp/grpcpp.h>

#include "api/protogen/v1alpha1/group/group.grpc.pb.h"
#include "api/protogen/v1alpha1/role/role.grpc.pb.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// One controller-manager reconcile and one snapshot build.
constexpr auto kConsoleRefresh = 30s;
constexpr char kConsoleEventSecret[] = "console-e2e-event-secret";
// What the authorization middleware answers a refused REST call.
constexpr char kConsoleDeniedBody[] = R"({"code":7,"message":"permission denied"})";

const std::vector<std::string> kSystemRoles = {
    "Admin",          "Lodmir Owner",     "Workspace and Folder Owner", "IAM Owner",
    "Audit Owner",    "Workspace Admin",  "Workspace Editor",           "Workspace Viewer",
    "Folder Admin",   "Folder Editor",    "Folder Viewer",              "Tamsu Owner"};

// The product declaration the custom role's permissions come from: groups
// can be read and created on the platform.
Json GroupPermissions() {
  return Json::parse(R"({
    "apiVersion": "orvane.io/v1alpha1",
    "kind": "QProductResourcePermissions",
    "metadata": {"name": "console-e2e-groups"},
    "spec": {
      "qproduct": "orvane",
      "categories": [{"name": "iam", "localizedName": {"en-US": "IAM"}}],
      "resourceTypes": [{"name": "group", "category": "iam", "localizedName": {"en-US": "Group"}}],
      "actions": [{"name": "get", "localizedName": {"en-US": "Get"}},
                  {"name": "create", "localizedName": {"en-US": "Create"}}],
      "authScopes": [{"scope": "platform", "resourcePermissions": [
        {"resourceType": "group", "actions": [{"name": "get"}, {"name": "create", "dependPermissions": [{"action": "get"}]}]}
      ]}]
    }
  })");
}

class ConsoleE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    api_env_["ORVANE_KEYCLOAK_EVENT_SECRET"] = kConsoleEventSecret;
  }

  std::vector<std::string> RoleNames(const std::string& token) {
    Reply roles = Send("GET", Api("roles?page=1&page_size=-1"), "", token);
    EXPECT_EQ(roles.status, 200) << roles.body;
    std::vector<std::string> names;
    for (const auto& r : roles.json().value("items", Json::array())) names.push_back(r.value("name", ""));
    return names;
  }

  // Whether the catalogue lists the permission text.
  bool Declared(const std::string& token, const std::string& permission) {
    Reply all = Send("GET", Api("permissions"), "", token);
    return all.status == 200 && all.body.find("\"" + permission + "\"") != std::string::npos;
  }

  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
  }
  static void Authorize(grpc::ClientContext& c, const std::string& token) {
    c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
  }
  grpc::StatusCode GrpcListGroups(const std::string& token) {
    auto stub = ::v1alpha1::group::Group::NewStub(Channel());
    grpc::ClientContext c;
    Authorize(c, token);
    ::v1alpha1::group::ListGroupsRequest req;
    req.set_page(1);
    req.set_page_size(10);
    ::v1alpha1::group::ListGroupsResponse resp;
    return stub->ListGroups(&c, req, &resp).error_code();
  }
  grpc::StatusCode GrpcCreateGroup(const std::string& token, const std::string& name) {
    auto stub = ::v1alpha1::group::Group::NewStub(Channel());
    grpc::ClientContext c;
    Authorize(c, token);
    ::v1alpha1::group::CreateGroupRequest req;
    req.set_name(name);
    ::v1alpha1::group::CreateGroupResponse resp;
    return stub->CreateGroup(&c, req, &resp).error_code();
  }
  grpc::StatusCode GrpcListRoles(const std::string& token) {
    auto stub = ::v1alpha1::role::Role::NewStub(Channel());
    grpc::ClientContext c;
    Authorize(c, token);
    ::v1alpha1::role::ListRolesRequest req;
    req.set_page(1);
    req.set_page_size(-1);
    ::v1alpha1::role::ListRolesResponse resp;
    return stub->ListRoles(&c, req, &resp).error_code();
  }
};

// On a fresh system, with only the catalogue the system itself ships, a
// custom role of one of its permissions can be made and gives its holder
// exactly that.
TEST_F(ConsoleE2E, ACustomRoleOfTheSystemsOwnPermissionsWorksOnAFreshSystem) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return Declared(admin, "orvane.user.get"); }, kConsoleRefresh)) << api_.Log();
  Reply created = Send(
      "POST", Api("roles"),
      R"({"name":"console-e2e-user-reader","description":"reads users","scope":"platform",)"
      R"("perms":[{"qproduct":"orvane","resourceType":"user","action":"get"}]})",
      admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string reader = CreateUser("console-user-reader");
  const std::string token = UserToken("console-user-reader");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Send("GET", Api("users?page=1&page_size=10"), "", token).status, 403);
  Reply granted = Send("PUT", Api("users/" + reader + "/roles"), R"({"addRoles":["console-e2e-user-reader"]})", admin);
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_TRUE(Eventually([&] { return Send("GET", Api("users?page=1&page_size=10"), "", token).status == 200; },
                         kConsoleRefresh))
      << cm_.Log();
  // The role grants the read only.
  EXPECT_EQ(Send("POST", Api("groups"), R"({"name":"console-e2e-reader-group"})", token).status, 403);
}

TEST_F(ConsoleE2E, ACustomRoleGivenToAGroupGrantsItsMembersExactlyItsPermissions) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("roles?page=1&page_size=-1"), "", admin).status == 200; },
                         kConsoleRefresh))
      << api_.Log();
  EXPECT_EQ(RoleNames(admin), kSystemRoles);

  // The product declares its permissions; the catalogue follows.
  KubeCreate("/apis/orvane.io/v1alpha1/qproductresourcepermissionses", GroupPermissions());
  ASSERT_TRUE(Eventually([&] { return Declared(admin, "orvane.group.get"); }, kConsoleRefresh)) << api_.Log();
  // A permission nobody declared is refused.
  Reply undeclared = Send(
      "POST", Api("roles"),
      R"({"name":"console-e2e-bad","scope":"platform","perms":[{"qproduct":"orvane","resourceType":"group","action":"launch"}]})",
      admin);
  EXPECT_EQ(undeclared.status, 400) << undeclared.body;
  Reply created = Send(
      "POST", Api("roles"),
      R"({"name":"console-e2e-group-reader","description":"reads groups","scope":"platform",)"
      R"("perms":[{"qproduct":"orvane","resourceType":"group","action":"get"}]})",
      admin);
  ASSERT_EQ(created.status, 200) << created.body;
  std::vector<std::string> withCustom = kSystemRoles;
  withCustom.push_back("console-e2e-group-reader");
  EXPECT_EQ(RoleNames(admin), withCustom);

  // A group of two users.
  const std::string one = CreateUser("console-member-one");
  const std::string two = CreateUser("console-member-two");
  Reply group = Send("POST", Api("groups"), R"({"name":"console-e2e-readers","description":"e2e"})", admin);
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string groupId = group.json().value("id", "");
  ASSERT_FALSE(groupId.empty()) << group.body;
  for (const std::string& user : {one, two}) {
    Reply added = Send("POST", Api("groups/" + groupId + "/members/" + user), "", admin);
    EXPECT_EQ(added.status, 200) << added.body;
  }
  Reply members = Send("GET", Api("groups/" + groupId + "/members?page=1&page_size=10"), "", admin);
  EXPECT_EQ(members.status, 200) << members.body;
  EXPECT_NE(members.body.find("console-member-one"), std::string::npos) << members.body;
  EXPECT_NE(members.body.find("console-member-two"), std::string::npos) << members.body;

  // The members' tokens name the group; the group holds nothing yet.
  const std::string member = UserToken("console-member-one");
  const std::string other = UserToken("console-member-two");
  ASSERT_FALSE(member.empty());
  Reply before = Send("GET", Api("groups?page=1&page_size=10"), "", member);
  EXPECT_EQ(before.status, 403) << before.body;
  EXPECT_EQ(before.body, kConsoleDeniedBody);
  EXPECT_EQ(GrpcListGroups(member), grpc::StatusCode::PERMISSION_DENIED);

  // A role name that names no role is refused whole: the known one beside
  // it is not bound either.
  Reply unknown = Send("PUT", Api("groups/" + groupId + "/roles"),
                       R"({"addRoles":["console-e2e-group-reader","console-e2e-ghost"]})", admin);
  EXPECT_NE(unknown.status, 200) << unknown.body;
  EXPECT_NE(unknown.body.find("role is not exists"), std::string::npos) << unknown.body;
  auto bound = db_->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_type = 'group'");
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(*bound, "0");

  Reply granted = Send("PUT", Api("groups/" + groupId + "/roles"), R"({"addRoles":["console-e2e-group-reader"]})", admin);
  ASSERT_EQ(granted.status, 200) << granted.body;
  for (const std::string* token : {&member, &other}) {
    EXPECT_TRUE(Eventually([&] { return Send("GET", Api("groups?page=1&page_size=10"), "", *token).status == 200; },
                           kConsoleRefresh))
        << cm_.Log();
  }
  // What the role does not grant stays refused, with the middleware's body.
  Reply create = Send("POST", Api("groups"), R"({"name":"console-e2e-not-allowed"})", member);
  EXPECT_EQ(create.status, 403) << create.body;
  EXPECT_EQ(create.body, kConsoleDeniedBody);
  Reply roles = Send("GET", Api("roles?page=1&page_size=-1"), "", member);
  EXPECT_EQ(roles.status, 403) << roles.body;
  EXPECT_EQ(roles.body, kConsoleDeniedBody);

  // Direct gRPC calls get the decisions of their REST routes.
  EXPECT_EQ(GrpcListGroups(member), grpc::StatusCode::OK);
  EXPECT_EQ(GrpcCreateGroup(member, "console-e2e-grpc-not-allowed"), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(GrpcListRoles(member), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(GrpcListRoles(admin), grpc::StatusCode::OK);
  EXPECT_EQ(GrpcCreateGroup(admin, "console-e2e-grpc-made"), grpc::StatusCode::OK);
  Reply groups = Send("GET", Api("groups?page=1&page_size=50"), "", admin);
  EXPECT_NE(groups.body.find("console-e2e-grpc-made"), std::string::npos) << groups.body;
  EXPECT_EQ(groups.body.find("not-allowed"), std::string::npos) << groups.body;

  // Taking the role from the group takes the right away again.
  Reply revoked =
      Send("PUT", Api("groups/" + groupId + "/roles"), R"({"removeRoles":["console-e2e-group-reader"]})", admin);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_TRUE(Eventually([&] { return Send("GET", Api("groups?page=1&page_size=10"), "", member).status == 403; },
                         kConsoleRefresh))
      << cm_.Log();
  EXPECT_EQ(GrpcListGroups(member), grpc::StatusCode::PERMISSION_DENIED);
}

// The lines of `log` that hold every one of `parts`.
int LinesWith(const std::string& log, const std::vector<std::string>& parts) {
  int n = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string_view::npos;
    n += all;
    start = end + 1;
  }
  return n;
}

TEST_F(ConsoleE2E, IdentityServerEventsArePublishedOnlyWithTheSecret) {
  StartSystem(false);
  if (HasFatalFailure()) return;
  const std::string id = CreateUser("console-event-user");
  auto event = [](const std::string& operation, const std::string& user) {
    return Json{{"realmId", "orvane"}, {"resourceType", "USER"}, {"operationType", operation},
                {"details", {{"userId", user}}}}
        .dump();
  };
  auto post = [&](const std::string& body, const std::map<std::string, std::string>& headers) {
    return Send("POST", Api("keycloak-event"), body, "", "application/json", headers);
  };
  const std::map<std::string, std::string> secret = {{"X-Orvane-Event-Secret", kConsoleEventSecret}};

  // Refused senders: nothing is published for the user they name. A delete
  // would be published without a look-up, so only the secret stands between.
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
  } refused[] = {
      {"no secret", {}},
      {"wrong secret", {{"X-Orvane-Event-Secret", "guess"}}},
      {"the secret in metadata form", {{"Grpc-Metadata-X-Orvane-Event-Secret", kConsoleEventSecret}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Reply r = post(event("DELETE", "console-ghost-refused"), c.headers);
    EXPECT_EQ(r.status, 401) << r.body;
  }

  // With the secret: the user as the user service reads it, then a delete.
  Reply updated = post(event("UPDATE", id), secret);
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json(), Json::object());
  Reply deleted = post(event("DELETE", "console-ghost-accepted"), secret);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_TRUE(Eventually([&] { return LinesWith(api_.Log(), {"webhook event published", "console-ghost-accepted"}) == 1; },
                         10s))
      << api_.Log();
  const std::string log = api_.Log();
  EXPECT_EQ(LinesWith(log, {"webhook event published", "UPDATE", id}), 1) << log;
  EXPECT_EQ(LinesWith(log, {"console-ghost-refused"}), 0) << log;
  EXPECT_EQ(log.find(kConsoleEventSecret), std::string::npos);
}

}  // namespace
}  // namespace orvane::e2e
