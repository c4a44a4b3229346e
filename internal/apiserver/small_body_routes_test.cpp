#include "internal/apiserver/small_body_routes.h"

#include <gtest/gtest.h>

namespace orvane::apiserver::small_body_routes_test {
namespace {

// Sign-in routes and requests no caller gets past the authorization step
// keep the small body; routes a token may open get the full one.
TEST(SmallBodyRoute, SignInAndAlwaysRefusedRequestsStaySmall) {
  struct Case {
    const char* method;
    const char* path;
    bool small;
  };
  const Case cases[] = {
      {"POST", "/apis/orvane.io/v1alpha1/login", true},
      {"POST", "/apis/orvane.io/v1alpha1/refresh-token", true},
      {"POST", "/apis/orvane.io/v1alpha1/authenticate-with-password", true},
      {"POST", "/apis/orvane.io/v1alpha1/%61uthenticate-with-password", true},
      {"POST", "/apis/orvane.io/v1alpha1/no-such-route", true},
      {"POST", "/somewhere/else", true},
      {"DELETE", "/apis/orvane.io/v1alpha1/login", true},
      // A permission decides, or the handler checks the caller itself.
      {"POST", "/apis/orvane.io/v1alpha1/users", false},
      {"PUT", "/apis/orvane.io/v1alpha1/users/u-1", false},
      {"POST", "/apis/orvane.io/v1alpha1/themes/theme", false},
      {"POST", "/apis/orvane.io/v1alpha1/current-user/certify", false},
      {"PUT", "/apis/orvane.io/v1alpha1/current-user/email", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SmallBodyRoute(c.method, c.path), c.small) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace orvane::apiserver::small_body_routes_test
