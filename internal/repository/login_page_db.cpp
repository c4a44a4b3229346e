/*
 * Keeps the login page's appearance in two rows of login_pages, the current page and the copy a
 * reset returns to. InsureLoginPage creates both rows from the defaults and fills in a row that
 * has no background; it must succeed before the other methods find anything. UpdateConfigInfo then
 * changes the current row alone, and ResetLoginPage writes the reset copy over it. GetConfigInfo
 * answers through the cached copy in store_, which reset and update clear after their write, while
 * GetVersion asks the database directly.
 */
#include "internal/repository/login_page_db.h"

#include "internal/domain/top_nav.h"
#include "internal/infra/db/soci_types.h"
#include "internal/infra/errs/code_error.h"
#include "internal/repository/db_time.h"

namespace orvane::repository {
namespace {

constexpr char kLoginPageRecordNotFound[] = "record not found";

// WriteLoginPage passes its values in exactly this column order, so a column added here needs its
// value at the same place there, and its name in the list of UpsertLoginPage.
constexpr char kLoginPageInsert[] =
    "INSERT INTO login_pages (id, version, platform_name, copyright, tab_name, icon, favicon, background, custom_bg, "
    "is_video, created_at, updated_at) VALUES (:id, :version, :platform_name, :copyright, :tab_name, :icon, :favicon, "
    ":background, :custom_bg, :is_video, :created_at, :updated_at)";

// Leaves a stored row untouched. Postgres skips the insert on a taken id; the other branch assigns
// id to itself, which changes nothing, yet unlike INSERT IGNORE does not hide other errors.
std::string InsertLoginPageIfAbsent(db::Dialect d) {
  if (d == db::Dialect::kPostgres) return std::string(kLoginPageInsert) + " ON CONFLICT (id) DO NOTHING";
  return std::string(kLoginPageInsert) + " ON DUPLICATE KEY UPDATE id = id";
}

// Overwrites a stored row with the values of the attempted insert, in every column but id. The set
// list starts "version = EXCLUDED.version, platform_name = EXCLUDED.platform_name" on Postgres and
// "version = VALUES(version), ..." otherwise.
std::string UpsertLoginPage(db::Dialect d) {
  const char* cols[] = {"version", "platform_name", "copyright", "tab_name",   "icon",      "favicon",
                        "background", "custom_bg", "is_video", "created_at", "updated_at"};
  std::string set;
  for (const char* c : cols) {
    if (!set.empty()) set += ", ";
    set += std::string(c) + (d == db::Dialect::kPostgres ? " = EXCLUDED." + std::string(c)
                                                          : " = VALUES(" + std::string(c) + ")");
  }
  if (d == db::Dialect::kPostgres) return std::string(kLoginPageInsert) + " ON CONFLICT (id) DO UPDATE SET " + set;
  return std::string(kLoginPageInsert) + " ON DUPLICATE KEY UPDATE " + set;
}

// False means that no row has this id, an error that the query failed; out holds a page only when
// the result is true. The CASE expressions turn each flag into 1 or 0, and a NULL flag into 0, so
// both engines deliver a plain integer.
Result<bool> ReadLoginPageRow(db::Session& s, const std::string& id, domain::LoginPage& out) {
  bool found = false;
  long long version = 0;
  int custom_bg = 0, is_video = 0;
  auto r = s.Run([&](soci::session& sql) {
    sql << "SELECT id, version, platform_name, copyright, tab_name, icon, favicon, background, "
           "CASE WHEN custom_bg THEN 1 ELSE 0 END, CASE WHEN is_video THEN 1 ELSE 0 END, created_at, updated_at "
           "FROM login_pages WHERE id = :id",
        soci::use(id), soci::into(out.ID), soci::into(version), soci::into(out.PlatformName),
        soci::into(out.Copyright), soci::into(out.TabName), soci::into(out.Icon), soci::into(out.Favicon),
        soci::into(out.Background), soci::into(custom_bg), soci::into(is_video), soci::into(out.CreatedAt),
        soci::into(out.UpdatedAt);
    found = sql.got_data();
  });
  if (!r) return std::unexpected(r.error());
  out.Version = version;
  out.CustomBg = custom_bg != 0;
  out.IsVideo = is_video != 0;
  return found;
}

// Works for any statement that begins with kLoginPageInsert. The id and both times are arguments
// rather than part of lp, so one page can be stored under either id; the version does come from
// lp.
Result<void> WriteLoginPage(db::Session& s, const std::string& statement, const std::string& id,
                            const domain::LoginPage& lp, const types::Time& created, const types::Time& updated) {
  const long long version = lp.Version;
  return s.Exec(statement, id, version, lp.PlatformName, lp.Copyright, lp.TabName, lp.Icon, lp.Favicon,
                lp.Background, lp.CustomBg, lp.IsVideo, created, updated);
}

// Writes the defaults' non-empty fields onto a stored row whose background
// is empty (one an earlier version left without images).
Result<void> RepairLoginPage(db::Session& s, const std::string& id, const domain::LoginPage& lp) {
  // SOCI matches unnamed use elements to placeholders by position, so each piece of text and its
  // exchange are added in the same step. The use elements hold references: now, version, id and
  // the fields of lp must live until execute.
  auto r = s.Run([&](soci::session& sql) {
    const types::Time now = NowMS();
    const long long version = lp.Version;
    soci::statement st(sql);
    std::string text = "UPDATE login_pages SET updated_at = :updated_at";
    st.exchange(soci::use(now));
    auto text_column = [&](const char* column, const std::string& value) {
      if (value.empty()) return;
      text += std::string(", ") + column + " = :" + column;
      st.exchange(soci::use(value));
    };
    // A zero version leaves the stored counter alone: a row at version 7 repaired from defaults at
    // version 0 stays at 7.
    if (lp.Version != 0) {
      text += ", version = :version";
      st.exchange(soci::use(version));
    }
    text_column("platform_name", lp.PlatformName);
    text_column("copyright", lp.Copyright);
    text_column("tab_name", lp.TabName);
    text_column("icon", lp.Icon);
    text_column("favicon", lp.Favicon);
    text_column("background", lp.Background);
    // The flags are only ever raised here; a false default keeps whatever the row has.
    if (lp.CustomBg) text += ", custom_bg = TRUE";
    if (lp.IsVideo) text += ", is_video = TRUE";
    text += " WHERE id = :id";
    st.exchange(soci::use(id));
    // The text is complete only now, so prepare comes after all exchanges. execute(true) carries
    // the bound values along; without the argument SOCI would run no data exchange.
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    st.execute(true);
  });
  return r;
}

}  // namespace

// Runs the lambda when store_ needs a fresh copy. Each load fills a new LoginPage, so pages handed
// out earlier are not rewritten, and a missing row becomes an LP001 error instead of an empty
// page.
Result<domain::LoginPagePtr> LoginPageDBRepository::GetConfigInfo(const Context& ctx) {
  return store_.Get([&]() -> Result<domain::LoginPagePtr> {
    auto s = db_->Session(ctx);
    if (!s) return std::unexpected(s.error());
    auto page = std::make_shared<domain::LoginPage>();
    auto found = ReadLoginPageRow(*s, std::string(domain::kLoginPageID), *page);
    if (!found) return std::unexpected(found.error());
    if (!*found) return Fail(errs::New("LP001", "not found login page config"));
    return domain::LoginPagePtr(std::move(page));
  });
}

// Bypasses store_, so an update made through another process shows at once, even while a cached
// page is still held here.
Result<int64_t> LoginPageDBRepository::GetVersion(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  long long version = 0;
  bool found = false;
  const std::string id(domain::kLoginPageID);
  auto r = s->Run([&](soci::session& sql) {
    sql << "SELECT version FROM login_pages WHERE id = :id", soci::use(id), soci::into(version);
    // Tells a missing row from a stored version 0, which is an ordinary value after a reset.
    found = sql.got_data();
  });
  if (!r) return std::unexpected(r.error());
  if (!found) return Fail(errs::New("LP001", "not found login page config"));
  return static_cast<int64_t>(version);
}

Result<void> LoginPageDBRepository::InsureLoginPage(domain::LoginPage lp) {
  auto s = db_->Session(Context::Background());
  if (!s) return std::unexpected(s.error());
  const std::string insert = InsertLoginPageIfAbsent(s->dialect());
  const types::Time now = NowMS();
  for (std::string_view rowId : {domain::kLoginPageID, domain::kLoginPageResetID}) {
    const std::string id(rowId);
    // Inserts without looking first; the conflict clause makes this a no-op on a stored row, so
    // two starts at the same moment do not fail on each other's insert.
    if (auto r = WriteLoginPage(*s, insert, id, lp, now, now); !r) return r;
    // A row that cannot be read stops the start: writing defaults onto it
    // could replace an administrator's page.
    domain::LoginPage stored;
    auto found = ReadLoginPageRow(*s, id, stored);
    if (!found) return std::unexpected(found.error());
    if (!*found) return Fail(errs::New("LP001", "not found login page config"));
    // The background alone decides. A row that has one is left as it is, even if other texts are
    // empty.
    if (stored.Background.empty()) {
      if (auto r = RepairLoginPage(*s, id, lp); !r) return r;
    }
  }
  return {};
}

// Copies every column of the reset row, version and created_at included, so the counter falls back
// to the copy's value; only updated_at is new. Without a reset row it fails before writing
// anything.
Result<void> LoginPageDBRepository::ResetLoginPage(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  domain::LoginPage copy;
  auto found = ReadLoginPageRow(*s, std::string(domain::kLoginPageResetID), copy);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Fail(kLoginPageRecordNotFound);
  auto r = WriteLoginPage(*s, UpsertLoginPage(s->dialect()), std::string(domain::kLoginPageID), copy, copy.CreatedAt,
                          NowMS());
  if (!r) return r;
  // Cleared after the write: cleared before it, a read in between could cache the old page again.
  store_.Clear();
  return {};
}

// The sizes are checked before a session is opened, so a refused update writes nothing. A text of
// exactly kMaxImageTextBytes passes, one byte more fails, and the first oversized field decides
// the message.
Result<void> LoginPageDBRepository::UpdateConfigInfo(const Context& ctx, const domain::LoginPageUpdate& u) {
  constexpr size_t kMax = domain::kMaxImageTextBytes;
  if (!u.Icon.empty() && u.Icon.size() > kMax) return Fail(errs::New("LP002", "icon file size is too large"));
  if (!u.Favicon.empty() && u.Favicon.size() > kMax) return Fail(errs::New("LP002", "favicon file size is too large"));
  if (!u.Background.empty() && u.Background.size() > kMax) {
    return Fail(errs::New("LP002", "background file size is too large"));
  }
  // A page with an uploaded background shows it as an image unless a new
  // background says otherwise.
  bool isVideo = u.IsVideo;
  if (auto e = store_.Peek(); e && e->data && e->data->CustomBg) isVideo = false;
  const bool newBackground = !u.Background.empty();
  if (newBackground) isVideo = false;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // An empty text keeps its column; the counter is raised by the database.
  const std::string statement = std::string(
      "UPDATE login_pages SET version = version + 1, "
      "platform_name = COALESCE(NULLIF(:platform_name, ''), platform_name), "
      "copyright = COALESCE(NULLIF(:copyright, ''), copyright), "
      "tab_name = COALESCE(NULLIF(:tab_name, ''), tab_name), "
      "icon = COALESCE(NULLIF(:icon, ''), icon), "
      "favicon = COALESCE(NULLIF(:favicon, ''), favicon), "
      "background = COALESCE(NULLIF(:background, ''), background), ") +
      (newBackground ? "custom_bg = TRUE, " : "") + "is_video = :is_video, updated_at = :updated_at WHERE id = :id";
  // NULLIF turns an empty text into NULL and COALESCE then falls back to the column, so an empty
  // TabName keeps a stored "Sign in" and no text can be blanked this way. The arguments follow the
  // order of the placeholders.
  auto r = s->Exec(statement, u.PlatformName, u.Copyright, u.TabName, u.Icon, u.Favicon, u.Background, isVideo,
                   NowMS(), std::string(domain::kLoginPageID));
  if (!r) return r;
  store_.Clear();
  return {};
}

}  // namespace orvane::repository
