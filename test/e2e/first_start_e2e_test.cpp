// A first start on a fresh database, in either order of the two processes:
// once the API server answers /readyz with 200, the administrator's first
// request is allowed. An API server that comes up before the controller
// manager takes the administrator's binding from the database until the
// mirrors carry it, then from the mirrors.
#include <string>
#include <tuple>

#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

enum class Order { kApiServerFirst, kControllerManagerFirst };

// The order, and which of ten fresh installations of that order.
class FirstStartE2E : public SystemFixture, public ::testing::WithParamInterface<std::tuple<Order, int>> {};

TEST_P(FirstStartE2E, TheAdministratorsFirstRequestAfterReadyIsAllowed) {
  const Order order = std::get<0>(GetParam());
  if (order == Order::kControllerManagerFirst) {
    StartControllerManager();
    if (HasFatalFailure()) return;
  }
  StartApiServer();  // returns once /readyz answered 200
  if (HasFatalFailure()) return;

  const std::string token = AdminToken();
  ASSERT_FALSE(token.empty());
  // Platform permissions of "Admin": the role list (whose listing asks for
  // a page) and the root folder.
  const std::string roleList = Api("roles?page=1&page_size=10");
  Reply roles = Send("GET", roleList, "", token);
  EXPECT_EQ(roles.status, 200) << roles.body << "\n" << api_.Log();
  Reply root = Send("GET", Api("folders/1"), "", token);
  EXPECT_EQ(root.status, 200) << root.body;

  if (order == Order::kApiServerFirst) {
    // The controller manager comes later; once its mirrors carry the
    // binding they alone decide, and the administrator is still allowed.
    StartControllerManager();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(api_.WaitForLog("the mirrors carry the administrator's binding", 60s)) << api_.Log() << cm_.Log();
    EXPECT_EQ(Send("GET", roleList, "", token).status, 200);
  }
  // Another account holds nothing, in either order.
  CreateUser("first-start-nobody");
  EXPECT_EQ(Send("GET", roleList, "", UserToken("first-start-nobody")).status, 403);
}

INSTANTIATE_TEST_SUITE_P(TenEach, FirstStartE2E,
                         ::testing::Combine(::testing::Values(Order::kApiServerFirst, Order::kControllerManagerFirst),
                                            ::testing::Range(0, 10)),
                         [](const ::testing::TestParamInfo<std::tuple<Order, int>>& info) {
                           return std::string(std::get<0>(info.param) == Order::kApiServerFirst
                                                  ? "ApiServerFirst"
                                                  : "ControllerManagerFirst") +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace orvane::e2e
