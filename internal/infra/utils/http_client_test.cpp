/*
 * Checks the client that a derived context carries: its timeout, its certificate setting and that
 * it is not shared.
 */
#include "internal/infra/utils/http_client.h"

#include <gtest/gtest.h>

namespace orvane::utils {
namespace http_client_test {
namespace {

TEST(OIDCClientContext, CarriesAFreshTwoSecondClient) {
  Context parent = Context::Background();
  Context ctx = GetOIDCClientContext(parent);
  const OIDCHttpClient* held = ctx.Value<OIDCHttpClient>();
  ASSERT_NE(held, nullptr);
  ASSERT_NE(held->client, nullptr);
  EXPECT_EQ(held->client->options().timeout, std::chrono::seconds(2));
  EXPECT_FALSE(held->client->options().tls.insecure_skip_verify);
  // The value belongs to the child; the parent must not gain it.
  EXPECT_EQ(parent.Value<OIDCHttpClient>(), nullptr);
  // Two calls on one parent must build two clients.
  EXPECT_NE(GetOIDCClientContext(parent).Value<OIDCHttpClient>()->client, held->client);
}

}  // namespace
}  // namespace http_client_test
}  // namespace orvane::utils
