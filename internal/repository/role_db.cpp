#include "internal/repository/role_db.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "internal/infra/db/dialect.h"
#include "internal/infra/db/errors.h"
#include "internal/infra/db/soci_types.h"
#include "internal/infra/log/log.h"
#include "internal/repository/like_pattern.h"

namespace orvane::repository {
namespace roledb {

const std::string kRoleColumns =
    "roles.name, roles.alias, COALESCE(roles.description, '') AS description, roles.type, roles.auth_scope, "
    "roles.qproduct, COALESCE(roles.permissions, '') AS permissions, roles.created_at, roles.updated_at";

void IntoRole(soci::statement& st, domain::Role& role) {
  st.exchange(soci::into(role.Name));
  st.exchange(soci::into(role.Alias));
  st.exchange(soci::into(role.Description));
  st.exchange(soci::into(role.Type));
  st.exchange(soci::into(role.AuthScope));
  st.exchange(soci::into(role.QProduct));
  st.exchange(soci::into(role.Permissions));
  st.exchange(soci::into(role.CreatedAt));
  st.exchange(soci::into(role.UpdatedAt));
}

std::string Binds::Next() { return ":" + Name(values_.size()); }

std::string Binds::Name(size_t i) { return "p" + std::to_string(i); }

std::string Binds::Add(std::string value) {
  std::string name = Next();
  values_.emplace_back(std::move(value));
  return name;
}

std::string Binds::Add(long long value) {
  std::string name = Next();
  values_.emplace_back(value);
  return name;
}

std::string Binds::Add(types::Time value) {
  std::string name = Next();
  values_.emplace_back(value);
  return name;
}

std::string Binds::AddList(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += Add(v);
  }
  return out;
}

void Binds::UseAll(soci::statement& st) {
  // Bound by name, so a value meets its own placeholder wherever the text
  // puts it.
  for (size_t i = 0; i < values_.size(); ++i) {
    std::visit([&](auto& value) { st.exchange(soci::use(value, Name(i))); }, values_[i]);
  }
}

namespace {

// One statement: values bound, row variables bound, executed with the first
// row fetched (SOCI converts bound values only on a data-exchanging run).
// A kept one is prepared once per connection (see Session::RunKept); the
// others go as one-time statements, one round trip each.
Result<void> RunStatement(db::Session& s, const std::string& text, Binds& binds,
                          const std::function<void(soci::statement&)>& into, const std::function<void()>& reset,
                          const std::function<void()>& row, int64_t* changed, bool kept) {
  auto bind = [&](soci::statement& st) {
    binds.UseAll(st);
    if (into) into(st);
  };
  auto run = [&](soci::statement& st) {
    if (reset) reset();
    bool got = st.execute(true);
    if (changed != nullptr) *changed = st.get_affected_rows();
    if (!into) return;
    while (got) {
      row();
      if (reset) reset();
      got = st.fetch();
    }
  };
  return kept ? s.RunKept(text, bind, run) : s.RunOnce(text, bind, run);
}

}  // namespace

Result<void> Select(db::Session& s, const std::string& text, Binds& binds,
                    const std::function<void(soci::statement&)>& into, const std::function<void()>& reset,
                    const std::function<void()>& row) {
  return RunStatement(s, text, binds, into, reset, row, nullptr, false);
}

Result<void> SelectKept(db::Session& s, const std::string& text, Binds& binds,
                        const std::function<void(soci::statement&)>& into, const std::function<void()>& reset,
                        const std::function<void()>& row) {
  return RunStatement(s, text, binds, into, reset, row, nullptr, true);
}

Result<int64_t> Count(db::Session& s, const std::string& text, Binds& binds) {
  long long n = 0;
  auto r = RunStatement(
      s, text, binds, [&](soci::statement& st) { st.exchange(soci::into(n)); }, nullptr, [] {}, nullptr, false);
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(n);
}

Result<int64_t> Change(db::Session& s, const std::string& text, Binds& binds) {
  int64_t changed = 0;
  auto r = RunStatement(s, text, binds, nullptr, nullptr, nullptr, &changed, false);
  if (!r) return std::unexpected(r.error());
  return changed;
}

Window PageWindow(int page, int pageSize) {
  if (page == 1 && pageSize == -1) return {};
  Window w;
  w.offset = std::max<int64_t>(0, static_cast<int64_t>(pageSize) * (static_cast<int64_t>(page) - 1));
  w.limit = pageSize < 0 ? -1 : pageSize;
  return w;
}

Window OffsetWindow(int offset, int limit) {
  Window w;
  w.offset = std::max(0, offset);
  w.limit = limit < 0 ? -1 : limit;
  return w;
}

std::string LimitClause(const Window& w, Binds& binds) {
  if (w.limit < 0 && w.offset == 0) return "";
  // Both engines need a limit before an offset; "no limit" is the largest.
  long long limit = w.limit < 0 ? std::numeric_limits<long long>::max() : w.limit;
  std::string out = " LIMIT " + binds.Add(limit);
  out += " OFFSET " + binds.Add(static_cast<long long>(w.offset));
  return out;
}

Result<std::map<std::string, std::string>> LockRoles(db::Session& tx, const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  if (names.empty()) return out;
  Binds binds;
  // FOR SHARE on PostgreSQL; MariaDB spells the shared row lock differently.
  const std::string lock = tx.dialect() == db::Dialect::kPostgres ? " FOR SHARE" : " LOCK IN SHARE MODE";
  std::string name, scope;
  auto r = Select(
      tx, "SELECT name, auth_scope FROM roles WHERE name IN (" + binds.AddList(names) + ")" + lock, binds,
      [&](soci::statement& st) {
        st.exchange(soci::into(name));
        st.exchange(soci::into(scope));
      },
      [&] {
        name.clear();
        scope.clear();
      },
      [&] { out[name] = scope; });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::string IgnoreDuplicateBinding(db::Dialect d) {
  return d == db::Dialect::kPostgres ? " ON CONFLICT DO NOTHING" : " ON DUPLICATE KEY UPDATE id = id";
}

}  // namespace roledb

namespace {

using roledb::Binds;

// Where-clause of the conditions added so far ("" when none).
class RoleConditions {
 public:
  void Add(std::string condition) { conditions_.push_back(std::move(condition)); }
  std::string Text() const {
    std::string out;
    for (const auto& c : conditions_) out += (out.empty() ? " WHERE " : " AND ") + c;
    return out;
  }

 private:
  std::vector<std::string> conditions_;
};

// Place of a system role in the display order; unlisted names after all.
template <size_t N>
size_t OrderIndex(const std::array<std::string_view, N>& order, const std::string& name) {
  auto it = std::find(order.begin(), order.end(), name);
  return static_cast<size_t>(it - order.begin());
}

// The roles a statement reads; `kept` for texts that repeat (see SelectKept).
Result<std::vector<domain::Role>> ReadRoles(db::Session& s, const std::string& text, Binds& binds, bool kept) {
  std::vector<domain::Role> out;
  domain::Role role;
  auto r = (kept ? roledb::SelectKept : roledb::Select)(
      s, text, binds, [&](soci::statement& st) { roledb::IntoRole(st, role); }, [&] { role = domain::Role{}; },
      [&] { out.push_back(role); });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

Result<void> RoleDBRepository::CreateRole(const Context& ctx, const domain::Role& param) {
  domain::Role row = param;
  types::Time now = types::Time::Now();
  if (row.CreatedAt.IsZero()) row.CreatedAt = now;
  if (row.UpdatedAt.IsZero()) row.UpdatedAt = now;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto r = s->Exec(
      "INSERT INTO roles (name, alias, description, type, auth_scope, qproduct, permissions, created_at, updated_at) "
      "VALUES (:name, :alias, :description, :type, :auth_scope, :qproduct, :permissions, :created_at, :updated_at)",
      row.Name, row.Alias, row.Description, row.Type, row.AuthScope, row.QProduct, row.Permissions, row.CreatedAt,
      row.UpdatedAt);
  // The primary key is the check: the driver's text (which quotes the key
  // and the value) stays in the wrapped cause, for the log.
  if (!r && db::IsUniqueViolationError(r.error())) {
    return Fail(Error(domain::ErrRoleAlreadyExists().text(), r.error()));
  }
  return r;
}

Result<void> RoleDBRepository::DeleteRole(const Context& ctx, const std::string& name) {
  // One transaction with the role's row locked: a grant locks the roles it
  // binds (LockRoles) before it writes, so no binding can appear between the
  // check below and the delete.
  return db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    Binds binds;
    std::string read, type;
    bool found = false;
    auto r = roledb::Select(
        tx, "SELECT type FROM roles WHERE name = " + binds.Add(name) + " FOR UPDATE", binds,
        [&](soci::statement& st) { st.exchange(soci::into(read)); }, [&] { read.clear(); },
        [&] {
          found = true;
          type = read;
        });
    if (!r) return r;
    if (!found || name.empty()) return Fail(domain::ErrRoleRecordNotFound());

    // Bindings of either table count, whatever the role's scope: a role
    // bound where its scope says it should not be is still bound.
    for (const char* table : {"members_roles", "members_roles_folders"}) {
      Binds countBinds;
      auto n = roledb::Count(
          tx, std::string("SELECT COUNT(*) FROM ") + table + " WHERE role_name = " + countBinds.Add(name), countBinds);
      if (!n) return std::unexpected(n.error());
      if (*n > 0) return Fail(domain::ErrRoleHasBeenUsed(name));
    }
    if (type == domain::kRoleTypeInternal) return Fail(domain::ErrCannotDeleteInternalRole());

    Binds deleteBinds;
    auto gone = roledb::Change(tx, "DELETE FROM roles WHERE name = " + deleteBinds.Add(name), deleteBinds);
    if (!gone) return std::unexpected(gone.error());
    return Ok();
  });
}

Result<domain::Role> RoleDBRepository::GetRole(const Context& ctx, const domain::Role& param) {
  // Every caller looks a role up by its name; without one there is no role
  // to find (rather than whichever comes first).
  if (param.Name.empty()) return Fail(domain::ErrRoleRecordNotFound());
  Binds binds;
  RoleConditions where;
  auto text = [&](const char* column, const std::string& value) {
    if (!value.empty()) where.Add(std::string(column) + " = " + binds.Add(value));
  };
  text("roles.name", param.Name);
  text("roles.alias", param.Alias);
  text("roles.description", param.Description);
  text("roles.type", param.Type);
  text("roles.auth_scope", param.AuthScope);
  text("roles.qproduct", param.QProduct);
  text("roles.permissions", param.Permissions);
  if (!param.CreatedAt.IsZero()) where.Add("roles.created_at = " + binds.Add(param.CreatedAt));
  if (!param.UpdatedAt.IsZero()) where.Add("roles.updated_at = " + binds.Add(param.UpdatedAt));
  std::string query = "SELECT " + roledb::kRoleColumns + " FROM roles" + where.Text() + " ORDER BY roles.name" +
                      roledb::LimitClause({0, 1}, binds);
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto rows = ReadRoles(*s, query, binds, true);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(domain::ErrRoleRecordNotFound());
  return std::move(rows->front());
}

Result<std::vector<domain::Role>> RoleDBRepository::ListAllRoles(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Binds binds;
  return ReadRoles(*s, "SELECT " + roledb::kRoleColumns + " FROM roles", binds, true);
}

Result<domain::RoleNamePage> RoleDBRepository::ListRoleNames(const Context& ctx, const std::string& search, int page,
                                                             int pageSize, const std::string& authScope) {
  Binds binds;
  RoleConditions where;
  if (!authScope.empty()) where.Add("auth_scope = " + binds.Add(authScope));
  if (!search.empty()) where.Add("name LIKE " + binds.Add(ContainsPattern(search)));
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto total = roledb::Count(*s, "SELECT COUNT(*) FROM roles" + where.Text(), binds);
  if (!total) return std::unexpected(total.error());

  // The name orders the rows so that consecutive pages neither overlap nor
  // skip a role.
  std::string query = "SELECT name, auth_scope FROM roles" + where.Text() + " ORDER BY name" +
                      roledb::LimitClause(roledb::PageWindow(page, pageSize), binds);
  domain::RoleNamePage out;
  out.Total = *total;
  std::string name, scope;
  auto r = roledb::Select(
      *s, query, binds,
      [&](soci::statement& st) {
        st.exchange(soci::into(name));
        st.exchange(soci::into(scope));
      },
      nullptr,
      [&] {
        auto value = domain::ParseAuthScope(scope);
        if (!value) {
          log::Warnf("cannot match AuthScope: %s", scope);
          return;
        }
        out.Roles.push_back(domain::RoleName{name, *value, ""});
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<domain::RolePage> RoleDBRepository::ListRoles(const Context& ctx, const std::string& roleType,
                                                     const std::string& authScope, const std::string& search, int page,
                                                     int pageSize) {
  Binds binds;
  // The listing's conditions with `extra` after them; each use binds its
  // own values.
  auto where = [&](const std::string& extra) {
    RoleConditions c;
    if (!roleType.empty()) c.Add("type = " + binds.Add(roleType));
    if (!authScope.empty()) c.Add("auth_scope = " + binds.Add(authScope));
    if (!search.empty()) c.Add("name LIKE " + binds.Add(ContainsPattern(search)));
    if (!extra.empty()) c.Add(extra);
    return c.Text();
  };
  const roledb::Window window = roledb::PageWindow(page, pageSize);
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const bool postgres = s->dialect() == db::Dialect::kPostgres;

  // One statement, so that the total and the page are one moment's: the
  // system roles (a handful) with their place in the display order, and of
  // the custom roles, newest first, only as many as the window reaches,
  // ordered again together and cut; the count rides along on every row.
  // The stored time has whole milliseconds, so ordering by it orders by
  // them; rows of one instant go by name. Unlisted system roles keep the
  // order by time of the store; a custom role without a time (the oldest
  // of all) comes last on both engines.
  std::string place = "CASE roles.name";
  for (size_t i = 0; i < domain::kInternalRoleOrder.size(); ++i) {
    place += " WHEN " + binds.Add(std::string(domain::kInternalRoleOrder[i])) + " THEN " + std::to_string(i);
  }
  place += " ELSE " + std::to_string(domain::kInternalRoleOrder.size()) + " END";
  const std::string total = "(SELECT COUNT(*) FROM roles" + where("") + ")";
  const std::string system = "SELECT " + roledb::kRoleColumns + ", 0 AS grp, " + place + " AS place FROM roles" +
                             where("type = " + binds.Add(std::string(domain::kRoleTypeInternal)));
  std::string custom = "SELECT " + roledb::kRoleColumns + ", 1 AS grp, 0 AS place FROM roles" +
                       where("type <> " + binds.Add(std::string(domain::kRoleTypeInternal))) +
                       " ORDER BY roles.created_at DESC" + (postgres ? " NULLS LAST" : "") + ", roles.name";
  if (window.limit >= 0) custom += " LIMIT " + binds.Add(static_cast<long long>(window.offset + window.limit));
  const std::string text =
      "SELECT t.name, t.alias, t.description, t.type, t.auth_scope, t.qproduct, t.permissions, t.created_at, "
      "t.updated_at, " + total + " AS total FROM ((" + system + ") UNION ALL (" + custom + ")) AS t"
      " ORDER BY t.grp, t.place, CASE WHEN t.grp = 1 AND t.created_at IS NULL THEN 1 ELSE 0 END,"
      " t.created_at DESC, t.name" + roledb::LimitClause(window, binds);

  domain::RolePage out;
  domain::Role role;
  long long rowTotal = 0;
  bool any = false;
  auto r = roledb::SelectKept(
      *s, text, binds,
      [&](soci::statement& st) {
        roledb::IntoRole(st, role);
        st.exchange(soci::into(rowTotal));
      },
      [&] { role = domain::Role{}; },
      [&] {
        any = true;
        out.Roles.push_back(role);
      });
  if (!r) return std::unexpected(r.error());
  if (any) {
    out.Total = rowTotal;
    return out;
  }
  // No row in the window (none matches, a page beyond the end, size 0):
  // the total alone.
  Binds countBinds;
  RoleConditions c;
  if (!roleType.empty()) c.Add("type = " + countBinds.Add(roleType));
  if (!authScope.empty()) c.Add("auth_scope = " + countBinds.Add(authScope));
  if (!search.empty()) c.Add("name LIKE " + countBinds.Add(ContainsPattern(search)));
  auto n = roledb::Count(*s, "SELECT COUNT(*) FROM roles" + c.Text(), countBinds);
  if (!n) return std::unexpected(n.error());
  out.Total = *n;
  return out;
}

Result<void> RoleDBRepository::UpdateRole(const Context& ctx, const domain::Role& param) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  types::Time now = types::Time::Now();
  return s->Exec(
      "UPDATE roles SET description = :description, permissions = :permissions, updated_at = :updated_at "
      "WHERE name = :name",
      param.Description, param.Permissions, now, param.Name);
}

}  // namespace orvane::repository
