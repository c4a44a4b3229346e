// Text holding NUL never reaches either database: a store's statement with
// such a bound text fails before it is sent (one-shot statements and those
// prepared after binding, as every store writes them), and the rows stay as
// they were. Without the guard PostgreSQL cut the text
// ("keepme\0other" deleted "keepme") and MariaDB stored it whole.
#include <gtest/gtest.h>

#include <string>

#include "internal/infra/db/db.h"
#include "internal/repository/role_db.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace text_binding_db_test {

using namespace std::string_literals;

class TextBindingDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  long long CountRoles(const std::string& name) {
    long long n = -1;
    auto s = db_->Session(ctx_);
    EXPECT_TRUE(s);
    if (!s) return n;
    auto r = s->Run([&](soci::session& sql) {
      sql << "SELECT COUNT(*) FROM roles WHERE name = :n", soci::use(name), soci::into(n);
    });
    EXPECT_TRUE(r) << r.error().text();
    return n;
  }

  Context ctx_ = Context::Background();
};

TEST_P(TextBindingDBTest, RefusesBoundTextWithNulInEveryStatementForm) {
  RoleDBRepository roles(db_);
  domain::Role keep;
  keep.Name = "keepme";
  keep.Type = "custom";
  keep.AuthScope = "platform";
  keep.Permissions = "[]";
  keep.CreatedAt = types::Time::NewTimeMS(1700000000000);
  keep.UpdatedAt = keep.CreatedAt;
  ASSERT_TRUE(roles.CreateRole(ctx_, keep));

  const std::string nul = "keepme\0other"s;
  // A store's delete (a statement prepared after its values are bound).
  auto deleted = roles.DeleteRole(ctx_, nul);
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().text().find(db::kNulTextRefused), std::string::npos) << deleted.error().text();

  auto s = db_->Session(ctx_);
  ASSERT_TRUE(s);
  // One-shot statement.
  auto once = s->Exec("DELETE FROM roles WHERE name = :n", nul);
  EXPECT_FALSE(once);
  // A counted change, and a kept read.
  auto counted = s->ExecCount("DELETE FROM roles WHERE name = :n", nul);
  ASSERT_FALSE(counted);
  EXPECT_NE(counted.error().text().find(db::kNulTextRefused), std::string::npos) << counted.error().text();
  auto kept = roles.GetRole(ctx_, domain::Role{.Name = nul});
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().text().find(db::kNulTextRefused), std::string::npos) << kept.error().text();
  // Prepared before the value is bound (no store does that: they all bind
  // first): the guard cannot stop it, but the session still reports the
  // refusal, so a transaction around it is rolled back.
  long long seen = 0;
  auto late = s->Run([&](soci::session& sql) {
    soci::statement st(sql);
    st.alloc();
    st.prepare("SELECT COUNT(*) FROM roles WHERE name = :n");
    st.exchange(soci::into(seen));
    st.exchange(soci::use(nul));
    st.define_and_bind();
    st.execute(true);
  });
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text().find(db::kNulTextRefused), std::string::npos) << late.error().text();
  // A value written with NUL is refused too, so nothing is stored whole or cut.
  keep.Name = "other\0x"s;
  EXPECT_FALSE(roles.CreateRole(ctx_, keep));
  EXPECT_EQ(CountRoles("other"), 0);

  // The role is there, the connection still serves, a clean text passes.
  EXPECT_EQ(CountRoles("keepme"), 1);
  EXPECT_TRUE(s->Exec("DELETE FROM roles WHERE name = :n", std::string("nobody")));
  EXPECT_TRUE(roles.DeleteRole(ctx_, "keepme"));
  EXPECT_EQ(CountRoles("keepme"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, TextBindingDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace text_binding_db_test
}  // namespace orvane::repository
