/*
 * Gathers the ids of users and groups that the platform's tables mention, table by table within
 * one session. The two role tables state the member's type; the other tables hold users only.
 * Token and SSH key rows are read again by their enabled flag to sort their owners.
 */
#include "internal/repository/member_records_db.h"

#include <functional>
#include <vector>

#include "internal/domain/role.h"

namespace orvane::repository {
namespace member_records_db {

// Runs a query of fixed text whose rows are one or two text columns.
void ReadTextRows(soci::session& sql, const std::string& text, int columns,
                  const std::function<void(const std::string&, const std::string&)>& row) {
  // SOCI writes each row into these two strings, so a callback must copy what it keeps. With one
  // column, second stays empty.
  std::string first, second;
  soci::statement st(sql);
  st.exchange(soci::into(first));
  if (columns > 1) st.exchange(soci::into(second));
  st.alloc();
  st.prepare(text);
  st.define_and_bind();
  // execute(true) already fetches the first row, so it is handed on before fetch is called; an
  // empty result skips the loop.
  bool got = st.execute(true);
  while (got) {
    row(first, second);
    got = st.fetch();
  }
}

}  // namespace member_records_db

Result<domain::MemberRecordIds> MemberRecordsDBRepository::ListMemberRecordIds(const Context& ctx) {
  using member_records_db::ReadTextRows;
  domain::MemberRecordIds out;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto r = s->Run([&](soci::session& sql) {
    for (const char* table : {"members_roles", "members_roles_folders"}) {
      ReadTextRows(sql, std::string("SELECT DISTINCT member_type, member_id FROM ") + table + " WHERE member_id <> ''",
                   2, [&](const std::string& type, const std::string& id) {
                     // Rows of any other member type are passed over.
                     if (type == domain::kMemberTypeGroup) {
                       out.GroupIds.insert(id);
                     } else if (type == domain::kMemberTypeUser) {
                       out.UserIds.insert(id);
                     }
                   });
      // Bindings without an id are known by name only. The type is kept with the name, since a
      // user and a group may share one.
      ReadTextRows(sql,
                   std::string("SELECT DISTINCT member_type, member_name FROM ") + table +
                       " WHERE member_id = '' AND member_name <> ''",
                   2, [&](const std::string& type, const std::string& name) { out.UnkeyedBindings.emplace(type, name); });
    }
    auto addUser = [&](const std::string& id, const std::string&) { out.UserIds.insert(id); };
    for (const char* table : {"access_token_infos", "ssh_key_config", "certify_infos", "certify_orders", "messages"}) {
      ReadTextRows(sql, std::string("SELECT DISTINCT user_id FROM ") + table + " WHERE user_id <> ''", 1, addUser);
    }
    // Enabled and disabled are not opposites: a user with an enabled token and a disabled key is
    // put in both.
    auto enabled = [&](const std::string& id, const std::string&) { out.UsersWithEnabledCredentials.insert(id); };
    ReadTextRows(sql, "SELECT DISTINCT user_id FROM access_token_infos WHERE enabled = TRUE AND user_id <> ''", 1,
                 enabled);
    ReadTextRows(sql, "SELECT DISTINCT user_id FROM ssh_key_config WHERE enabled = TRUE AND user_id <> ''", 1, enabled);
    auto disabled = [&](const std::string& id, const std::string&) { out.UsersWithDisabledCredentials.insert(id); };
    ReadTextRows(sql, "SELECT DISTINCT user_id FROM access_token_infos WHERE enabled = FALSE AND user_id <> ''", 1,
                 disabled);
    ReadTextRows(sql, "SELECT DISTINCT user_id FROM ssh_key_config WHERE enabled = FALSE AND user_id <> ''", 1,
                 disabled);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace orvane::repository
