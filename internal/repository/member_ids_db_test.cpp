// Account and group ids compare exactly in every table that keys rows by
// them, on both engines: another spelling of a live id (other letter case,
// a trailing blank) finds none of that member's rows, so a deletion or
// look-up named by it touches nothing of the member.
#include <gtest/gtest.h>

#include <string>

#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using testsupport::Engine;

class MemberIdsDBTest : public testsupport::MigratedDatabaseTest {};

TEST_P(MemberIdsDBTest, AnotherSpellingOfAnIdFindsNoneOfItsRows) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Table {
    const char* name;
    const char* column;
    std::string insert;
  };
  const Table tables[] = {
      {"members_roles", "member_id",
       "INSERT INTO members_roles (member_id, member_name, member_type, role_name) VALUES ('" + id +
           "', 'ann', 'user', 'Admin')"},
      {"members_roles_folders", "member_id",
       "INSERT INTO members_roles_folders (member_id, member_name, member_type, role_name, folder_id) VALUES ('" + id +
           "', 'ann', 'user', 'Folder Admin', 1)"},
      {"ssh_key_config", "user_id", "INSERT INTO ssh_key_config (user_id) VALUES ('" + id + "')"},
      {"ssh_key_owners", "user_id", "INSERT INTO ssh_key_owners (user_id) VALUES ('" + id + "')"},
      {"certify_orders", "user_id", "INSERT INTO certify_orders (user_id) VALUES ('" + id + "')"},
      {"certify_infos", "user_id", "INSERT INTO certify_infos (user_id) VALUES ('" + id + "')"},
      {"user_infos", "id", "INSERT INTO user_infos (id) VALUES ('" + id + "')"},
      {"sms", "user_id", "INSERT INTO sms (user_id, content, failed_reason) VALUES ('" + id + "', '', '')"},
  };
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    auto inserted = tdb_->Execute(t.insert);
    ASSERT_TRUE(inserted) << inserted.error().text();
    const std::string count = std::string("SELECT COUNT(*) FROM ") + t.name + " WHERE " + t.column + " = ";
    EXPECT_EQ(*tdb_->QueryText(count + "'" + id + "'"), "1");
    for (const std::string& other : {upper, id + " ", id + "  "}) {
      EXPECT_EQ(*tdb_->QueryText(count + "'" + other + "'"), "0") << "'" << other << "'";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MemberIdsDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::repository
