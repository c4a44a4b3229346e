/*
 * Serves the top navigation from one table row and restores it from a second row of the same
 * shape. InsureTopNav has to run first, because GetConfig and SetTopNav fail without the current
 * row and ResetTopNav fails without the reset row. Reads go through store_, which calls the
 * database loader when it holds no fresh record. SetTopNav and ResetTopNav write the current row
 * and then empty store_, so that the next read loads what was written. The SQL differs by dialect
 * only in how an insert treats an existing id.
 */
#include "internal/repository/top_nav_db.h"

#include <vector>

#include "internal/infra/db/soci_types.h"
#include "internal/infra/errs/code_error.h"
#include "internal/repository/db_time.h"

namespace orvane::repository {
namespace {

constexpr char kTopNavRecordNotFound[] = "record not found";

// Exec callers pass their values in this order, so a new column has to be added here, in
// kTopNavValues and in each insert call alike.
constexpr char kTopNavColumns[] = "(id, icon, favicon, tab_name, created_at, updated_at)";
constexpr char kTopNavValues[] = " VALUES (:id, :icon, :favicon, :tab_name, :created_at, :updated_at)";

// Assigning id to itself is an update that changes nothing. INSERT IGNORE would also skip the
// duplicate, but it would turn other errors into warnings.
std::string InsertTopNavIfAbsent(db::Dialect d) {
  const std::string insert = std::string("INSERT INTO top_nav ") + kTopNavColumns + kTopNavValues;
  if (d == db::Dialect::kPostgres) return insert + " ON CONFLICT (id) DO NOTHING";
  return insert + " ON DUPLICATE KEY UPDATE id = id";
}

// Replaces the whole row, created_at included, so a reset also restores the creation time held by
// the copy.
std::string UpsertTopNav(db::Dialect d) {
  const std::string insert = std::string("INSERT INTO top_nav ") + kTopNavColumns + kTopNavValues;
  if (d == db::Dialect::kPostgres) {
    return insert +
           " ON CONFLICT (id) DO UPDATE SET icon = EXCLUDED.icon, favicon = EXCLUDED.favicon, tab_name = "
           "EXCLUDED.tab_name, created_at = EXCLUDED.created_at, updated_at = EXCLUDED.updated_at";
  }
  return insert +
         " ON DUPLICATE KEY UPDATE icon = VALUES(icon), favicon = VALUES(favicon), tab_name = VALUES(tab_name), "
         "created_at = VALUES(created_at), updated_at = VALUES(updated_at)";
}

// A missing row is no error here: the result is false and each caller picks its own error. NULL
// images are read as empty text.
Result<bool> ReadTopNavRow(db::Session& s, const std::string& id, domain::TopNav& out) {
  bool found = false;
  auto r = s.Run([&](soci::session& sql) {
    sql << "SELECT id, COALESCE(icon, ''), COALESCE(favicon, ''), tab_name, created_at, updated_at FROM top_nav "
           "WHERE id = :id",
        soci::use(id), soci::into(out.ID), soci::into(out.Icon), soci::into(out.Favicon), soci::into(out.TabName),
        soci::into(out.CreatedAt), soci::into(out.UpdatedAt);
    found = sql.got_data();
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

}  // namespace

// The loader builds a new record for each load and never alters an earlier one, which callers may
// still hold.
Result<domain::TopNavPtr> TopNavDBRepository::GetConfig(const Context& ctx) {
  return store_.Get([&]() -> Result<domain::TopNavPtr> {
    auto s = db_->Session(ctx);
    if (!s) return std::unexpected(s.error());
    auto nav = std::make_shared<domain::TopNav>();
    auto found = ReadTopNavRow(*s, std::string(domain::kTopNavID), *nav);
    if (!found) return std::unexpected(found.error());
    if (!*found) return Fail(errs::New("TN001", "top nav not found"));
    return domain::TopNavPtr(std::move(nav));
  });
}

Result<void> TopNavDBRepository::InsureTopNav(domain::TopNav t) {
  auto s = db_->Session(Context::Background());
  if (!s) return std::unexpected(s.error());
  const std::string insert = InsertTopNavIfAbsent(s->dialect());
  const types::Time now = NowMS();
  if (auto r = s->Exec(insert, std::string(domain::kTopNavID), t.Icon, t.Favicon, t.TabName, now, now); !r) return r;
  // The reset copy takes the stored current row, which may be customised.
  domain::TopNav current;
  // If the current row already had the tab name "Mine" and t brings "Tab", a missing reset copy is
  // made with "Mine". An existing reset copy stays as it is.
  auto found = ReadTopNavRow(*s, std::string(domain::kTopNavID), current);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Fail(errs::New("TN001", "top nav not found"));
  return s->Exec(insert, std::string(domain::kTopNavResetID), current.Icon, current.Favicon, current.TabName, now,
                 now);
}

Result<void> TopNavDBRepository::ResetTopNav(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  domain::TopNav copy;
  auto found = ReadTopNavRow(*s, std::string(domain::kTopNavResetID), copy);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Fail(kTopNavRecordNotFound);
  auto r = s->Exec(UpsertTopNav(s->dialect()), std::string(domain::kTopNavID), copy.Icon, copy.Favicon, copy.TabName,
                   copy.CreatedAt, NowMS());
  if (!r) return r;
  // Emptied only after the write: a read between an earlier clear and the write would put the old
  // row back into the copy.
  store_.Clear();
  return {};
}

Result<void> TopNavDBRepository::SetTopNav(const Context& ctx, const std::optional<std::string>& icon,
                                           const std::optional<std::string>& favicon,
                                           const std::optional<std::string>& tabName) {
  // An UPDATE that matches no row succeeds silently, so this read is what reports a missing row.
  auto current = GetConfig(ctx);
  if (!current) return std::unexpected(current.error());
  // An empty image counts as not given, whereas an empty tab name is a value and clears the
  // column.
  const bool setIcon = icon && !icon->empty();
  const bool setFavicon = favicon && !favicon->empty();
  // Both sizes are checked before the write, so a favicon that is too large also keeps a valid
  // icon from being stored. A text of exactly the limit passes.
  if (setIcon && icon->size() > domain::kMaxImageTextBytes) {
    return Fail(errs::New("TN002", "icon file size is too large"));
  }
  if (setFavicon && favicon->size() > domain::kMaxImageTextBytes) {
    return Fail(errs::New("TN002", "favicon file size is too large"));
  }
  if (!setIcon && !setFavicon && !tabName) return {};
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // One statement whatever is given: an absent field keeps its column.
  const std::string none;
  // With icon "data:x", favicon "" and tab name "", the flags are 1, 0 and 1: the icon is
  // replaced, the favicon kept and the tab name cleared.
  auto r = s->Exec(
      "UPDATE top_nav SET icon = CASE WHEN :set_icon = 1 THEN :icon ELSE icon END, "
      "favicon = CASE WHEN :set_favicon = 1 THEN :favicon ELSE favicon END, "
      "tab_name = CASE WHEN :set_tab = 1 THEN :tab_name ELSE tab_name END, updated_at = :updated_at WHERE id = :id",
      static_cast<int>(setIcon), setIcon ? *icon : none, static_cast<int>(setFavicon), setFavicon ? *favicon : none,
      static_cast<int>(tabName.has_value()), tabName ? *tabName : none, NowMS(), std::string(domain::kTopNavID));
  if (!r) return r;
  store_.Clear();
  return {};
}

}  // namespace orvane::repository
