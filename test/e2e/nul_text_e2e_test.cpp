// Text holding NUL is refused before any handler runs, over REST (body,
// path and query) and direct gRPC, with InvalidArgument (HTTP 400) and a
// text that says why; nothing changes. Before, PostgreSQL cut the text at the
// NUL: removing "Admin\0x" passed the administrator guard and removed
// "Admin", and deleting role "keepme\0other" deleted "keepme".
#include <grpcpp/grpcpp.h>

#include "api/protogen/v1alpha1/role/role.grpc.pb.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace nul_text_e2e {

using namespace std::chrono_literals;
using namespace std::string_literals;

class NulTextE2E : public SystemFixture {};

TEST_F(NulTextE2E, RequestsWithNulAreRefusedAndChangeNothing) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("roles?page=1&page_size=-1"), "", admin).status == 200; }, 30s))
      << api_.Log();
  ASSERT_TRUE(db_->Execute("INSERT INTO roles (name, type, auth_scope, description, permissions) "
                           "VALUES ('keepme', 'custom', 'platform', '{}', '[]')"));
  Reply adminUser = Send("GET", Api("users/username/" + values_.admin_username), "", admin);
  ASSERT_EQ(adminUser.status, 200) << adminUser.body;
  const std::string adminId = adminUser.json().value("id", "");

  struct Case {
    const char* name;
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"body array element", "PUT", "users/" + adminId + "/roles", R"({"removeRoles":["Admin\u0000x"]})"},
      {"path variable", "DELETE", "roles/keepme%00other", ""},
      {"query value", "GET", "roles?page=1&page_size=10&search=keep%00me", ""},
      {"body text field", "PUT", "users/" + adminId, R"({"description":"a\u0000b","enabled":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Send(c.method, Api(c.path), c.body, admin);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json().value("code", 0), 3) << r.body;
    EXPECT_NE(r.json().value("message", "").find("NUL character"), std::string::npos) << r.body;
  }

  // Nothing changed: the administrator keeps "Admin", role keepme is there.
  auto adminRole = db_->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_type = 'user' AND member_name = '" +
                                  values_.admin_username + "' AND role_name = 'Admin'");
  ASSERT_TRUE(adminRole) << adminRole.error().text();
  EXPECT_EQ(*adminRole, "1");
  auto keepme = db_->QueryText("SELECT COUNT(*) FROM roles WHERE name = 'keepme'");
  ASSERT_TRUE(keepme) << keepme.error().text();
  EXPECT_EQ(*keepme, "1");
  EXPECT_EQ(Send("GET", Api("users?page=1&pageSize=1"), "", admin).status, 200) << "still an administrator";

  // Direct gRPC: the same refusal before the method runs.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
  auto stub = ::v1alpha1::role::Role::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + admin);
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  ::v1alpha1::role::DeleteRoleRequest req;
  req.set_name("keepme\0other"s);
  ::v1alpha1::role::DeleteRoleResponse resp;
  grpc::Status st = stub->DeleteRole(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
  EXPECT_NE(st.error_message().find("NUL character"), std::string::npos) << st.error_message();
  keepme = db_->QueryText("SELECT COUNT(*) FROM roles WHERE name = 'keepme'");
  ASSERT_TRUE(keepme);
  EXPECT_EQ(*keepme, "1");
}

}  // namespace nul_text_e2e
}  // namespace orvane::e2e
