/*
 * Stores the platform, login and footer themes, each as a live row and a reset copy in the table
 * themes. InsureThemes fills in whichever of these rows are missing. Reads go through one cache
 * per theme and reach the database only on a miss. Setting a theme changes its live row, and
 * resetting writes the copy's text back over it; both clear that theme's cache after the write has
 * succeeded. The public methods only pick the row ids and the matching cache for the private get,
 * set and reset.
 */
#include "internal/repository/theme_db.h"

#include "internal/infra/db/soci_types.h"
#include "internal/infra/errs/code_error.h"
#include "internal/repository/db_time.h"

namespace orvane::repository {
namespace {

// The mapper's answer for a reset copy that is missing.
constexpr char kThemeRecordNotFound[] = "record not found";

// Keeps a row that is already there, with whatever text it has by now: "id = id" changes nothing
// and only turns the duplicate key into a success.
std::string InsertThemeIfAbsent(db::Dialect d) {
  const std::string insert =
      "INSERT INTO themes (id, name, css, created_at, updated_at) VALUES (:id, :name, :css, :created_at, :updated_at)";
  if (d == db::Dialect::kPostgres) return insert + " ON CONFLICT (id) DO NOTHING";
  return insert + " ON DUPLICATE KEY UPDATE id = id";
}

// Writes every column of the row, inserting it when it is missing.
std::string UpsertTheme(db::Dialect d) {
  const std::string insert =
      "INSERT INTO themes (id, name, css, created_at, updated_at) VALUES (:id, :name, :css, :created_at, :updated_at)";
  if (d == db::Dialect::kPostgres) {
    // EXCLUDED here, and VALUES() in the other dialect, stand for the row the insert tried to
    // write, so each value is bound only once.
    return insert +
           " ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, css = EXCLUDED.css, created_at = "
           "EXCLUDED.created_at, updated_at = EXCLUDED.updated_at";
  }
  return insert +
         " ON DUPLICATE KEY UPDATE name = VALUES(name), css = VALUES(css), created_at = VALUES(created_at), "
         "updated_at = VALUES(updated_at)";
}

// The row with that id; found false when there is none.
Result<bool> ReadThemeRow(db::Session& s, const std::string& id, domain::Theme& out) {
  bool found = false;
  auto r = s.Run([&](soci::session& sql) {
    sql << "SELECT id, name, css, created_at, updated_at FROM themes WHERE id = :id", soci::use(id),
        soci::into(out.ID), soci::into(out.Name), soci::into(out.Css), soci::into(out.CreatedAt),
        soci::into(out.UpdatedAt);
    // A select that finds no row is not an error in SOCI; got_data() tells the two apart.
    found = sql.got_data();
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

}  // namespace

Result<domain::ThemePtr> ThemeDBRepository::get(const Context& ctx, const domain::ThemeRowIds& rows, Cache& cache) {
  return cache.Get([&]() -> Result<domain::ThemePtr> {
    auto s = db_->Session(ctx);
    if (!s) return std::unexpected(s.error());
    // A new object for every read: the cache shares the pointer among callers, so a stored theme
    // must not be written to again.
    auto theme = std::make_shared<domain::Theme>();
    auto found = ReadThemeRow(*s, std::string(rows.id), *theme);
    if (!found) return std::unexpected(found.error());
    // Returned as a failure, which the cache does not keep, so a row added later is found by the
    // next call.
    if (!*found) return Fail(errs::New("TH001", "theme not found"));
    return domain::ThemePtr(std::move(theme));
  });
}

Result<void> ThemeDBRepository::set(const Context& ctx, const domain::ThemeRowIds& rows, Cache& cache,
                                    const std::string& css, const char* what) {
  // Every anonymous page load is served this text: its size is bounded, as
  // the images' are.
  if (css.size() > maxTextBytes_) return Fail(errs::New("TH002", std::string(what) + " file size is too large"));
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // Only an existing live row is changed; it is InsureThemes or a reset that creates one.
  auto r = s->Exec("UPDATE themes SET css = :css, updated_at = :updated_at WHERE id = :id", css, NowMS(),
                   std::string(rows.id));
  if (!r) return r;
  // Cleared after the write. Done before it, a read in between could put the old text back in the
  // cache.
  cache.Clear();
  return {};
}

// The live row takes the copy's text and creation time, but its own id and name, as the copy is
// stored under another name. The upsert also brings back a live row that has gone missing. Without
// a copy nothing is written.
Result<void> ThemeDBRepository::reset(const Context& ctx, const domain::ThemeRowIds& rows, Cache& cache) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  domain::Theme copy;
  auto found = ReadThemeRow(*s, std::string(rows.resetId), copy);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Fail(kThemeRecordNotFound);
  auto r = s->Exec(UpsertTheme(s->dialect()), std::string(rows.id), std::string(rows.name), copy.Css, copy.CreatedAt,
                   NowMS());
  if (!r) return r;
  cache.Clear();
  return {};
}

// Row ids and cache must belong to the same theme here and in the methods below; otherwise a write
// would leave its old text cached.
Result<domain::ThemePtr> ThemeDBRepository::GetFooterTheme(const Context& ctx) {
  return get(ctx, domain::kFooterThemeRows, footerThemeStore_);
}
Result<domain::ThemePtr> ThemeDBRepository::GetLoginTheme(const Context& ctx) {
  return get(ctx, domain::kLoginThemeRows, loginThemeStore_);
}
Result<domain::ThemePtr> ThemeDBRepository::GetTheme(const Context& ctx) {
  return get(ctx, domain::kPlatformThemeRows, themeStore_);
}

// Makes up to six rows, three themes with a live row and a reset copy each, both starting from the
// same text. It can be repeated, as existing rows are kept. The inserts share no transaction:
// after a failure the earlier rows stay, and another run adds the rest.
Result<void> ThemeDBRepository::InsureThemes(const std::string& theme, const std::string& loginTheme,
                                             const std::string& footer) {
  auto s = db_->Session(Context::Background());
  if (!s) return std::unexpected(s.error());
  const types::Time now = NowMS();
  const std::string insert = InsertThemeIfAbsent(s->dialect());
  const std::pair<const domain::ThemeRowIds*, const std::string*> kinds[] = {
      {&domain::kPlatformThemeRows, &theme}, {&domain::kLoginThemeRows, &loginTheme}, {&domain::kFooterThemeRows, &footer}};
  for (const auto& [rows, text] : kinds) {
    for (auto [id, name] : {std::pair{rows->id, rows->name}, std::pair{rows->resetId, rows->resetName}}) {
      if (auto r = s->Exec(insert, std::string(id), std::string(name), *text, now, now); !r) return r;
    }
  }
  return {};
}

Result<void> ThemeDBRepository::ResetFooterTheme(const Context& ctx) {
  return reset(ctx, domain::kFooterThemeRows, footerThemeStore_);
}
Result<void> ThemeDBRepository::ResetLoginTheme(const Context& ctx) {
  return reset(ctx, domain::kLoginThemeRows, loginThemeStore_);
}
Result<void> ThemeDBRepository::ResetTheme(const Context& ctx) {
  return reset(ctx, domain::kPlatformThemeRows, themeStore_);
}
// The last argument only names the theme in the size error, here "footer file size is too large".
Result<void> ThemeDBRepository::SetFooterTheme(const Context& ctx, const std::string& css) {
  return set(ctx, domain::kFooterThemeRows, footerThemeStore_, css, "footer");
}
Result<void> ThemeDBRepository::SetLoginTheme(const Context& ctx, const std::string& css) {
  return set(ctx, domain::kLoginThemeRows, loginThemeStore_, css, "login theme");
}
Result<void> ThemeDBRepository::SetTheme(const Context& ctx, const std::string& css) {
  return set(ctx, domain::kPlatformThemeRows, themeStore_, css, "theme");
}

}  // namespace orvane::repository
