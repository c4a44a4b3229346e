// The open-API token check over a store of records: each outcome of the
// record read, and that every check reads the store afresh.
#include "internal/service/openapi_service.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/infra/errs/code_error.h"
#include "test/support/access_token_rows_fake.h"

namespace orvane::service {
namespace {

// The fixed time both tests hand to the service as its clock, so expiry is judged against this
// value and not against the machine's time.
constexpr int64_t kNowMS = 1'700'000'000'000;

using FakeRecords = testsupport::AccessTokenRowsFake;

// Without expiresMS the record keeps its default ExpiredAt, which the "live" case expects to count
// as no expiry.
domain::AccessTokenInfo Row(const std::string& id, bool enabled, std::optional<int64_t> expiresMS = std::nullopt) {
  domain::AccessTokenInfo r;
  r.Id = id;
  r.UserId = "u-1";
  r.Enabled = enabled;
  if (expiresMS) r.ExpiredAt = types::Time::NewTimeMS(*expiresMS);
  return r;
}

TEST(OpenApiService, EachRecordStateGivesItsOutcome) {
  auto store = std::make_shared<FakeRecords>();
  store->rows["live"] = Row("live", true);
  // The two sides of the expiry limit: one millisecond after now still passes here, while "over"
  // below expires exactly at now and is already refused.
  store->rows["later"] = Row("later", true, kNowMS + 1);
  store->rows["off"] = Row("off", false);
  // Both disabled and past its expiry; the expected text shows that disabled is reported first.
  store->rows["off-and-over"] = Row("off-and-over", false, kNowMS - 1);
  store->rows["over"] = Row("over", true, kNowMS);
  // A record is found under this key but its own Id is empty, which must read as a token that does
  // not exist.
  store->rows["blank"] = Row("", true);
  store->broken["db"] = "connection refused";
  OpenApiService svc(store, [] { return kNowMS; });

  const struct {
    const char* id;
    const char* failure;  // "" for success
  } cases[] = {
      {"live", ""},
      {"later", ""},
      {"off", "jwt is disabled"},
      {"off-and-over", "jwt is disabled"},
      {"over", "jwt is expired"},
      {"blank", "jwt does not exist"},
      {"db", "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = svc.ValidateJwtToken(Context::Background(), c.id);
    EXPECT_EQ(r ? "" : r.error().text(), c.failure);
  }
  // The store's own failure comes back unchanged, code and all.
  auto unknown = svc.ValidateJwtToken(Context::Background(), "unknown");
  ASSERT_FALSE(unknown);
  const auto* code = unknown.error().As<errs::CodeError>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, "AT001");
}

TEST(OpenApiService, EveryCheckReadsTheRecordAgain) {
  auto store = std::make_shared<FakeRecords>();
  store->rows["t"] = Row("t", true);
  OpenApiService svc(store, [] { return kNowMS; });
  EXPECT_TRUE(svc.ValidateJwtToken(Context::Background(), "t"));
  store->rows["t"].Enabled = false;
  EXPECT_FALSE(svc.ValidateJwtToken(Context::Background(), "t"));
  store->rows.erase("t");
  EXPECT_FALSE(svc.ValidateJwtToken(Context::Background(), "t"));
  // Three checks, three reads: a cached answer would leave the count lower.
  EXPECT_EQ(store->reads.load(), 3);
}

}  // namespace
}  // namespace orvane::service
