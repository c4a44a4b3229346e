// The administrator of a fresh system: the first start creates the account
// in the product realm and gives it the platform role "Admin"; the
// administrator signs in and is allowed what "Admin" allows; a restart
// creates nothing more and binds nothing more.
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// How long a grant may take to reach the API server's snapshots: one
// controller-manager reconcile and one snapshot build.
constexpr auto kAdminRefresh = 30s;

class AdministratorE2E : public SystemFixture {
 protected:
  // The product realm's accounts named exactly `name`.
  int AccountsNamed(const std::string& name) {
    Reply users = Send("GET", Identity("/auth/admin/realms/orvane/users?exact=true&username=" + name), "",
                       MasterToken());
    EXPECT_EQ(users.status, 200) << users.body;
    int n = 0;
    for (const auto& u : users.json()) n += u.value("username", "") == name;
    return n;
  }
  std::string AdminBindings() {
    auto n = db_->QueryText("SELECT COUNT(*) FROM members_roles WHERE member_name = '" + values_.admin_username +
                            "' AND member_type = 'user' AND role_name = 'Admin'");
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : "";
  }
};

TEST_F(AdministratorE2E, FreshStartCreatesTheAdministratorWithAdminAndARestartChangesNothing) {
  StartSystem();
  if (HasFatalFailure()) return;
  EXPECT_EQ(AccountsNamed(values_.admin_username), 1);
  EXPECT_EQ(AdminBindings(), "1");

  const std::string token = AdminToken();
  ASSERT_FALSE(token.empty());
  // "Admin" holds every platform permission: creating a folder is allowed
  // once the binding has reached the snapshots.
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("folders/1"), "", token).status == 200; }, kAdminRefresh))
      << cm_.Log();
  Reply folder = Send("POST", Api("folders"), R"({"alias":"admin-e2e","parentFolderId":1})", token);
  EXPECT_EQ(folder.status, 200) << folder.body;

  // Another user of the realm holds nothing.
  CreateUser("nobody-e2e");
  const std::string nobody = UserToken("nobody-e2e");
  EXPECT_EQ(Send("GET", Api("folders/1"), "", nobody).status, 403);

  Stop(api_);
  StartApiServer();
  if (HasFatalFailure()) return;
  EXPECT_EQ(AccountsNamed(values_.admin_username), 1);
  EXPECT_EQ(AdminBindings(), "1");
  EXPECT_TRUE(Eventually([&] { return Send("GET", Api("folders/1"), "", AdminToken()).status == 200; }, kAdminRefresh));
}

}  // namespace
}  // namespace orvane::e2e
