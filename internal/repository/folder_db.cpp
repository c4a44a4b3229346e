#include "internal/repository/folder_db.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "internal/infra/db/dialect.h"
#include "internal/infra/db/soci_types.h"
#include "internal/repository/db_time.h"
#include "internal/repository/node_lock.h"
#include "internal/repository/sql_args.h"
#include "pkg/base/gofmt.h"
#include "internal/repository/like_pattern.h"

namespace orvane::repository {
namespace {

using domain::Folder;
using domain::FolderTree;
using domain::FolderWithParent;
using domain::FullFolderTree;

// Copies every closure row that ends at the parent for the new descendant,
// one level further down: the parent lands at distance 1 and each higher
// ancestor keeps its place.
const std::string kCopyParentRows =
    "INSERT INTO folder_tree(ancestor_id, descendant_id, distance) "
    "(SELECT ancestor_id, :descendant, distance + 1 FROM folder_tree WHERE descendant_id = :parent)";
const std::string kInsertSelfRow =
    "INSERT INTO folder_tree(ancestor_id, descendant_id, distance) VALUES (:ancestor, :descendant, 0)";
const std::string kDeleteAncestorRows = "DELETE FROM folder_tree WHERE descendant_id = :id and distance != 0";

const std::string kFolderColumns =
    "folders.id, folders.name, folders.is_workspace, folders.alias, folders.created_at, folders.updated_at";
// The parent edge of every node other than the root.
const std::string kParentEdges = "(SELECT * FROM folder_tree WHERE distance = 1) AS tree";

// Placeholders are numbered in the order Add is called, and values bind in
// that order, so call Add once per statement (the operands of one expression
// are evaluated in no fixed order).
using sql::Args;
using FolderWhere = sql::Where;

// Whether a statement's text repeats from call to call, so that the
// connection keeps it prepared (see Session::RunKept); texts built from
// lists of values go as one-time statements.
enum class FolderText { kOneTime, kRepeats };

// Reads a statement's rows through a reader that binds its columns once and
// gives one value per fetched row.
template <class Reader>
Result<std::vector<typename Reader::Value>> Query(db::Session& s, const std::string& text, const Args& args,
                                                  FolderText kind = FolderText::kOneTime) {
  std::vector<typename Reader::Value> out;
  Reader reader;
  auto bind = [&](soci::statement& st) {
    args.BindTo(st);
    reader.Bind(st);
  };
  auto run = [&](soci::statement& st) {
    if (st.execute(true)) {
      do {
        out.push_back(reader.Take());
      } while (st.fetch());
    }
  };
  auto r = kind == FolderText::kRepeats ? s.RunKept(text, bind, run) : s.RunOnce(text, bind, run);
  if (!r) return std::unexpected(r.error());
  return out;
}

// The first row or the not-found error.
template <class Reader>
Result<typename Reader::Value> QueryFirst(db::Session& s, const std::string& text, const Args& args,
                                          FolderText kind = FolderText::kOneTime) {
  auto rows = Query<Reader>(s, text, args, kind);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(domain::ErrFolderRecordNotFound());
  return std::move(rows->front());
}

struct FolderReader {
  using Value = Folder;
  long long id = 0;
  std::string name;
  int is_workspace = 0;
  std::string alias;
  // Optional so that a NULL time reads as zero instead of the previous row's.
  std::optional<types::Time> created_at, updated_at;

  void Bind(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(name));
    st.exchange(soci::into(is_workspace));
    st.exchange(soci::into(alias));
    st.exchange(soci::into(created_at));
    st.exchange(soci::into(updated_at));
  }
  Folder Take() const {
    return Folder{.Id = id,
                  .Name = name,
                  .IsWorkspace = is_workspace,
                  .Alias = alias,
                  .CreatedAt = created_at.value_or(types::Time{}),
                  .UpdatedAt = updated_at.value_or(types::Time{})};
  }
};

// The folder columns followed by the parent's id (NULL for the root).
struct FullFolderTreeReader {
  using Value = FullFolderTree;
  FolderReader folder;
  long long parent_id = 0;
  soci::indicator parent_ind = soci::i_null;

  void Bind(soci::statement& st) {
    folder.Bind(st);
    st.exchange(soci::into(parent_id, parent_ind));
  }
  FullFolderTree Take() const {
    Folder f = folder.Take();
    return FullFolderTree{.Id = f.Id,
                          .Name = f.Name,
                          .IsWorkspace = f.IsWorkspace,
                          .Alias = f.Alias,
                          .ParentId = parent_ind == soci::i_ok ? parent_id : 0,
                          .CreatedAt = f.CreatedAt,
                          .UpdatedAt = f.UpdatedAt};
  }
};

// id, is_workspace, alias, then the parent's id and alias (NULL for the root).
struct FolderWithParentReader {
  using Value = FolderWithParent;
  long long id = 0;
  int is_workspace = 0;
  std::string alias;
  long long parent_id = 0;
  soci::indicator parent_id_ind = soci::i_null;
  std::string parent_alias;
  soci::indicator parent_alias_ind = soci::i_null;

  void Bind(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(is_workspace));
    st.exchange(soci::into(alias));
    st.exchange(soci::into(parent_id, parent_id_ind));
    st.exchange(soci::into(parent_alias, parent_alias_ind));
  }
  FolderWithParent Take() const {
    return FolderWithParent{.Id = id,
                            .IsWorkspace = is_workspace,
                            .Alias = alias,
                            .ParentId = parent_id_ind == soci::i_ok ? parent_id : 0,
                            .ParentAlias = parent_alias_ind == soci::i_ok ? parent_alias : std::string()};
  }
};

struct FolderTreeReader {
  using Value = FolderTree;
  long long ancestor_id = 0;
  long long descendant_id = 0;
  int distance = 0;

  void Bind(soci::statement& st) {
    st.exchange(soci::into(ancestor_id));
    st.exchange(soci::into(descendant_id));
    st.exchange(soci::into(distance));
  }
  FolderTree Take() const {
    return FolderTree{.AncestorId = ancestor_id, .DescendantId = descendant_id, .Distance = distance};
  }
};

struct CountReader {
  using Value = long long;
  long long n = 0;
  void Bind(soci::statement& st) { st.exchange(soci::into(n)); }
  long long Take() const { return n; }
};

// The rows of `from` (a table or a join) that meet `where`.
Result<int64_t> CountWhere(db::Session& s, const std::string& from, const FolderWhere& where) {
  auto n = sql::Count(s, from, where);
  if (!n) return std::unexpected(n.error());
  return static_cast<int64_t>(*n);
}

// One page of the folders that meet `where`, in id order, with the number
// of all of them.
Result<domain::FolderPage> SelectFolderPage(db::Session& s, FolderWhere where, int page, int pageSize) {
  auto total = CountWhere(s, "folders", where);
  if (!total) return std::unexpected(total.error());
  std::string cut = sql::PageClause(page, pageSize, where.args);
  auto rows = Query<FolderReader>(
      s, "SELECT " + kFolderColumns + " FROM folders" + where.Sql() + " ORDER BY folders.id ASC" + cut, where.args);
  if (!rows) return std::unexpected(rows.error());
  return domain::FolderPage{std::move(*rows), *total};
}

// The number of folders (0) or workspaces (1) as folder_counts holds it
// (kept by the triggers on folders): one row read, whatever the
// installation holds. Absent for a kind the table does not count.
Result<std::optional<int64_t>> HeldCount(db::Session& s, int32_t isWorkspace) {
  long long total = 0;
  bool found = false;
  long long kind = isWorkspace;
  auto r = s.RunKept(
      "SELECT total FROM folder_counts WHERE is_workspace = :kind",
      [&](soci::statement& st) {
        st.exchange(soci::into(total));
        st.exchange(soci::use(kind));
      },
      [&](soci::statement& st) { found = st.execute(true); });
  if (!r) return std::unexpected(r.error());
  if (!found) return std::optional<int64_t>();
  return std::optional<int64_t>(static_cast<int64_t>(total));
}

// The page of every folder or every workspace: the rows from the
// (is_workspace, id) index in order, the total from the held count.
Result<domain::FolderPage> SelectKindPage(db::Session& s, int32_t isWorkspace, int page, int pageSize) {
  auto held = HeldCount(s, isWorkspace);
  if (!held) return std::unexpected(held.error());
  FolderWhere where;
  if (!*held) {
    where.Eq("folders.is_workspace", static_cast<long long>(isWorkspace));
    return SelectFolderPage(s, std::move(where), page, pageSize);
  }
  std::string order = " ORDER BY folders.id ASC";
  if (s.dialect() == db::Dialect::kPostgres) {
    // With an equality on is_workspace PostgreSQL walks the primary key
    // and filters: nearly every row is a workspace, so it expects the page
    // at once, but every folder's id comes before the first workspace's,
    // and it reads all of them first. As a range (one value all the same)
    // ordered by both columns only the (is_workspace, id) index gives the
    // order, and the page starts at its first entry.
    const long long kind = isWorkspace;
    where.Add("folders.is_workspace >= " + where.args.Add(kind));
    where.Add("folders.is_workspace <= " + where.args.Add(kind));
    order = " ORDER BY folders.is_workspace, folders.id ASC";
  } else {
    where.Eq("folders.is_workspace", static_cast<long long>(isWorkspace));
  }
  std::string cut = sql::PageClause(page, pageSize, where.args);
  auto rows = Query<FolderReader>(s, "SELECT " + kFolderColumns + " FROM folders" + where.Sql() + order + cut,
                                  where.args, FolderText::kRepeats);
  if (!rows) return std::unexpected(rows.error());
  return domain::FolderPage{std::move(*rows), **held};
}

bool FiltersOnlyKind(const Folder& f) {
  return f.Id == 0 && f.Name.empty() && f.Alias.empty() && f.CreatedAt.IsZero() && f.UpdatedAt.IsZero();
}

// One equality condition per field of the filter that is not its zero
// value; is_workspace is left to the caller, as List always filters by it.
void AddFilter(const Folder& f, FolderWhere& where) {
  if (f.Id != 0) where.Eq("folders.id", static_cast<long long>(f.Id));
  if (!f.Name.empty()) where.Eq("folders.name", f.Name);
  if (!f.Alias.empty()) where.Eq("folders.alias", f.Alias);
  if (!f.CreatedAt.IsZero()) where.Eq("folders.created_at", f.CreatedAt);
  if (!f.UpdatedAt.IsZero()) where.Eq("folders.updated_at", f.UpdatedAt);
}

// "id IN (:1, :2, ...)" over a non-empty id list.
void AddInList(const std::string& column, const std::vector<int64_t>& ids, FolderWhere& where) {
  where.Add(column + " IN " + where.args.AddList(ids));
}


// Inserts the folders row and gives the id the database assigned.
Result<int64_t> InsertFolder(db::Session& s, const Folder& f) {
  const std::string insert =
      "INSERT INTO folders (name, is_workspace, alias, created_at, updated_at) "
      "VALUES (:name, :is_workspace, :alias, :created_at, :updated_at)";
  long long id = 0;
  int is_workspace = f.IsWorkspace;
  if (s.dialect() == db::Dialect::kPostgres) {
    auto r = s.Run([&](soci::session& sql) {
      sql << insert + " RETURNING id", soci::use(f.Name), soci::use(is_workspace), soci::use(f.Alias),
          soci::use(f.CreatedAt), soci::use(f.UpdatedAt), soci::into(id);
    });
    if (!r) return std::unexpected(r.error());
    return static_cast<int64_t>(id);
  }
  if (auto r = s.Exec(insert, f.Name, is_workspace, f.Alias, f.CreatedAt, f.UpdatedAt); !r) {
    return std::unexpected(r.error());
  }
  // Per connection, so this is the id of the row just inserted.
  auto r = s.Run([&](soci::session& sql) { sql << "SELECT LAST_INSERT_ID()", soci::into(id); });
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(id);
}

// The root folder. Its row doubles as the lock of alias claims: a write that
// needs an alias no other node holds (a new folder, a rename) takes it
// first, so claims of one alias run one after the other and each sees the
// one before it. The root is everyone's ancestor and has the lowest id, so
// taking it before any other node keeps to the lock order of node writes.
constexpr int64_t kRootId = 1;

// Folders lie at most 4 levels below the root: a new folder's parent at most 3.
constexpr int kMaxParentDepth = 3;

// Runs the transaction again when it lost a deadlock or serialization race.
constexpr int kAttempts = 5;

// Every text of a node filter that reaches the database.
Result<void> CheckFilterText(const Folder& f) {
  if (auto r = domain::CheckNoNul("name", f.Name); !r) return r;
  return domain::CheckNoNul("alias", f.Alias);
}

// A node's row read as the server's text: nothing when a value does not
// read (the ordinary path then gives its own error).
std::optional<Folder> FolderOfText(const db::TextRows& rows) {
  if (rows.columns != 6) return std::nullopt;
  auto number = [](const std::optional<std::string>& cell, auto& out) {
    if (!cell) return false;
    const char* end = cell->data() + cell->size();
    auto [ptr, ec] = std::from_chars(cell->data(), end, out);
    return ec == std::errc() && ptr == end;
  };
  auto time = [](const std::optional<std::string>& cell, types::Time& out) {
    if (!cell) return true;  // NULL reads as zero
    auto t = types::Time::ParseDbText(*cell);
    if (!t) return false;
    out = *t;
    return true;
  };
  Folder f;
  long long id = 0;
  int isWorkspace = 0;
  if (!number(rows.at(0, 0), id) || !number(rows.at(0, 2), isWorkspace)) return std::nullopt;
  if (!time(rows.at(0, 4), f.CreatedAt) || !time(rows.at(0, 5), f.UpdatedAt)) return std::nullopt;
  // A NULL text has no value to read into (the ordinary path fails on it).
  if (!rows.at(0, 1) || !rows.at(0, 3)) return std::nullopt;
  f.Id = id;
  f.IsWorkspace = isWorkspace;
  f.Name = *rows.at(0, 1);
  f.Alias = *rows.at(0, 3);
  return f;
}

// A node by id (and kind), the read of every single-node request: sent
// together with other callers' same read (db::DB::ReadSentTogether), as
// the same text and values the ordinary path binds. Nothing when the read
// goes the ordinary way (another filter, the handle's own reasons, a row
// that does not read).
std::optional<Result<Folder>> FindByIdTogether(db::DB& db, const Context& ctx, const Folder& param) {
  if (param.Id == 0 || !param.Name.empty() || !param.Alias.empty() || !param.CreatedAt.IsZero() ||
      !param.UpdatedAt.IsZero()) {
    return std::nullopt;
  }
  static const std::string kById = "SELECT " + kFolderColumns + " FROM folders WHERE folders.id = " +
                                   db::Placeholder(1) + " ORDER BY folders.id ASC LIMIT 1";
  static const std::string kByIdAndKind = "SELECT " + kFolderColumns + " FROM folders WHERE folders.id = " +
                                          db::Placeholder(1) + " AND folders.is_workspace = " + db::Placeholder(2) +
                                          " ORDER BY folders.id ASC LIMIT 1";
  std::vector<std::string> values{std::to_string(param.Id)};
  if (param.IsWorkspace != 0) values.push_back(std::to_string(param.IsWorkspace));
  auto rows = db.ReadSentTogether(ctx, param.IsWorkspace != 0 ? kByIdAndKind : kById, std::move(values));
  if (!rows) return std::nullopt;
  if (!*rows) return Result<Folder>(std::unexpected(rows->error()));
  if ((*rows)->rows() == 0) return Result<Folder>(Fail(domain::ErrFolderRecordNotFound()));
  auto folder = FolderOfText(**rows);
  if (!folder) return std::nullopt;
  return Result<Folder>(std::move(*folder));
}

// Locks the root for an alias claim; a missing root (a database without its
// migrations) is an error, not a free pass.
Result<void> LockAliasClaims(db::Session& tx) {
  auto root = LockNode(tx, kRootId);
  if (!root) return std::unexpected(root.error());
  if (!*root) return Fail("the root folder is missing");
  return Ok();
}

// The id of the first node (by id) whose alias is `alias`; 0 when none.
Result<int64_t> FirstAliasHolder(db::Session& tx, const std::string& alias) {
  Args args;
  std::string text = "SELECT folders.id FROM folders WHERE folders.alias = " + args.Add(alias) +
                     " ORDER BY folders.id ASC LIMIT 1";
  auto rows = Query<CountReader>(tx, text, args);
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : static_cast<int64_t>(rows->front());
}

// The folder rules of a new folder under pid, read with the root and pid
// locked: a free alias, then pid's depth below the root.
Result<void> CheckNewFolder(db::Session& tx, const Folder& f, int64_t pid) {
  auto holder = FirstAliasHolder(tx, f.Alias);
  if (!holder) return std::unexpected(holder.error());
  if (*holder != 0) return Fail(domain::ErrFolderAliasTaken());
  FolderWhere where;
  where.Eq("ancestor_id", static_cast<long long>(kRootId));
  where.Eq("descendant_id", static_cast<long long>(pid));
  auto depth = Query<CountReader>(tx, "SELECT distance FROM folder_tree" + where.Sql(), where.args);
  if (!depth) return std::unexpected(depth.error());
  if (depth->empty()) return Fail(domain::ErrParentNotBelowRoot());
  if (depth->front() > kMaxParentDepth) return Fail(domain::ErrFolderDepthMaximum());
  return Ok();
}

// The direct children of a node, folders and workspaces alike.
Result<int64_t> CountChildren(db::Session& s, int64_t id) {
  FolderWhere where;
  where.Eq("ancestor_id", static_cast<long long>(id));
  where.Add("distance = 1");
  return CountWhere(s, "folder_tree", where);
}

// The product resources bound to a node.
Result<int64_t> CountResourceBindings(db::Session& s, int64_t id) {
  FolderWhere where;
  where.Eq("workspace_id", static_cast<long long>(id));
  return CountWhere(s, "workspaces_resources", where);
}

}  // namespace

Result<Folder> FolderDBRepository::Create(const Context& ctx, Folder param, int64_t pid) {
  if (auto r = CheckFilterText(param); !r) return std::unexpected(r.error());
  types::Time now = NowMS();
  if (param.CreatedAt.IsZero()) param.CreatedAt = now;
  if (param.UpdatedAt.IsZero()) param.UpdatedAt = now;
  const bool folder = !param.FolderIsWorkspace();
  auto r = db_->RetryingTransaction(
      ctx,
      [&](db::Session& s) -> Result<void> {
        // Locks first (root, then the parent), checks next, writes last: a
        // delete of the parent waits for this insert or makes it fail here.
        if (folder) {
          if (auto l = LockAliasClaims(s); !l) return l;
        }
        auto parent = LockNode(s, pid);
        if (!parent) return std::unexpected(parent.error());
        if (folder) {
          if (auto c = CheckNewFolder(s, param, pid); !c) return c;
        }
        if (!*parent || (*parent)->IsWorkspace) return Fail(domain::ErrParentFolderNotFound());
        auto id = InsertFolder(s, param);
        if (!id) return std::unexpected(id.error());
        param.Id = *id;
        if (auto r = s.Exec(kCopyParentRows, param.Id, pid); !r) return r;
        return s.Exec(kInsertSelfRow, param.Id, param.Id);
      },
      kAttempts);
  if (!r) return std::unexpected(r.error());
  return param;
}

Result<int64_t> FolderDBRepository::GetSonFolderCount(const Context& ctx, int64_t ancestor) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return CountChildren(*s, ancestor);
}

Result<Folder> FolderDBRepository::Delete(const Context& ctx, Folder params) {
  auto r = db_->RetryingTransaction(
      ctx,
      [&](db::Session& s) -> Result<void> {
        // With the node locked no child is created under it, no resource is
        // bound to it and no role granted on it until this ends; those
        // writes then find the node gone.
        auto node = LockNode(s, params.Id);
        if (!node) return std::unexpected(node.error());
        if (!*node) return Ok();
        // Resource bindings belong to workspaces, yet they are counted
        // whatever the node's kind: no binding may outlive its node.
        auto resources = CountResourceBindings(s, params.Id);
        if (!resources) return std::unexpected(resources.error());
        if (*resources > 0) {
          return Fail(gofmt::Sprintf(
              "the workspace cannot be deleted because it has resources. workspace id is %v", params.Id));
        }
        auto children = CountChildren(s, params.Id);
        if (!children) return std::unexpected(children.error());
        if (*children > 0) {
          return Fail(gofmt::Sprintf(
              "the folder cannot be deleted because it has subfolders or workspaces. folder id is %v", params.Id));
        }
        if (auto r = s.Exec("DELETE FROM folders WHERE id = :id", params.Id); !r) return r;
        if (auto r =
                s.Exec("DELETE FROM folder_tree WHERE ancestor_id = :a or descendant_id = :d", params.Id, params.Id);
            !r) {
          return r;
        }
        return s.Exec("DELETE FROM members_roles_folders WHERE folder_id = :id", params.Id);
      },
      kAttempts);
  if (!r) return std::unexpected(r.error());
  return params;
}

Result<Folder> FolderDBRepository::Find(const Context& ctx, const Folder& param) {
  if (auto r = CheckFilterText(param); !r) return std::unexpected(r.error());
  if (auto together = FindByIdTogether(*db_, ctx, param)) return std::move(*together);
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  FolderWhere where;
  AddFilter(param, where);
  if (param.IsWorkspace != 0) where.Eq("folders.is_workspace", static_cast<long long>(param.IsWorkspace));
  return QueryFirst<FolderReader>(
      *s, "SELECT " + kFolderColumns + " FROM folders" + where.Sql() + " ORDER BY folders.id ASC LIMIT 1", where.args,
      FolderText::kRepeats);
}

Result<Folder> FolderDBRepository::FindByIsWorkspace(const Context& ctx, int64_t workspaceId) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Args args;
  std::string text = "SELECT " + kFolderColumns + " FROM folders WHERE id = " +
                     args.Add(static_cast<long long>(workspaceId)) +
                     " and is_workspace = 1 ORDER BY folders.id ASC LIMIT 1";
  return QueryFirst<FolderReader>(*s, text, args, FolderText::kRepeats);
}

Result<FolderTree> FolderDBRepository::GetFolderTree(const Context& ctx, int64_t folderId, int64_t parentId) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  FolderWhere where;
  where.Eq("ancestor_id", static_cast<long long>(parentId));
  where.Eq("descendant_id", static_cast<long long>(folderId));
  std::string text = "SELECT ancestor_id, descendant_id, distance FROM folder_tree" + where.Sql() + " LIMIT 1";
  return QueryFirst<FolderTreeReader>(*s, text, where.args);
}

Result<int64_t> FolderDBRepository::GetParentFolder(const Context& ctx, int64_t folderId) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Args args;
  std::string text = "SELECT ancestor_id, descendant_id, distance FROM folder_tree WHERE descendant_id = " +
                     args.Add(static_cast<long long>(folderId)) + " and distance = 1 LIMIT 1";
  auto row = QueryFirst<FolderTreeReader>(*s, text, args);
  if (!row) return std::unexpected(row.error());
  return row->AncestorId;
}

Result<domain::FolderPage> FolderDBRepository::List(const Context& ctx, int page, int pageSize,
                                                    const Folder& params) {
  if (auto r = CheckFilterText(params); !r) return std::unexpected(r.error());
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // Every folder or every workspace (the administrator's listings): cost
  // follows the page, not the installation.
  if (FiltersOnlyKind(params)) return SelectKindPage(*s, params.IsWorkspace, page, pageSize);
  FolderWhere where;
  AddFilter(params, where);
  where.Eq("folders.is_workspace", static_cast<long long>(params.IsWorkspace));
  return SelectFolderPage(*s, std::move(where), page, pageSize);
}

Result<std::vector<Folder>> FolderDBRepository::ListAllWorkspaces(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return Query<FolderReader>(
      *s, "SELECT " + kFolderColumns + " FROM folders WHERE is_workspace = 1 ORDER BY folders.id ASC", Args{});
}

Result<domain::FolderPage> FolderDBRepository::ListByIds(const Context& ctx, const std::vector<int64_t>& ids,
                                                         int page, int pageSize, int32_t isWorkspace) {
  // No id matches an empty list; an empty IN () is not valid SQL either.
  if (ids.empty()) return domain::FolderPage{};
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  FolderWhere where;
  AddInList("folders.id", ids, where);
  where.Eq("folders.is_workspace", static_cast<long long>(isWorkspace));
  return SelectFolderPage(*s, std::move(where), page, pageSize);
}

Result<domain::FolderPage> FolderDBRepository::ListPageOfIds(const Context& ctx, const std::vector<int64_t>& ids,
                                                             int page, int pageSize, int32_t isWorkspace) {
  domain::FolderPage out;
  out.Total = static_cast<int64_t>(ids.size());
  const std::span<const int64_t> cut = sql::PageOfList(std::span<const int64_t>(ids), page, pageSize);
  if (cut.empty()) return out;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  FolderWhere where;
  AddInList("folders.id", std::vector<int64_t>(cut.begin(), cut.end()), where);
  where.Eq("folders.is_workspace", static_cast<long long>(isWorkspace));
  auto rows = Query<FolderReader>(
      *s, "SELECT " + kFolderColumns + " FROM folders" + where.Sql() + " ORDER BY folders.id ASC", where.args);
  if (!rows) return std::unexpected(rows.error());
  out.Folders = std::move(*rows);
  return out;
}

Result<std::vector<FolderTree>> FolderDBRepository::ListChildFolderTrees(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return Query<FolderTreeReader>(*s,
                                 "SELECT tree.ancestor_id, tree.descendant_id, tree.distance FROM folders JOIN " +
                                     kParentEdges +
                                     " ON folders.id = tree.descendant_id WHERE folders.is_workspace = 0"
                                     " ORDER BY folders.id ASC",
                                 Args{});
}

Result<domain::FolderWithParentPage> FolderDBRepository::ListFoldersWithParent(const Context& ctx,
                                                                               const std::vector<int64_t>& ids,
                                                                               const std::string& searchFolder,
                                                                               int page, int pageSize) {
  if (auto r = domain::CheckNoNul("folder search", searchFolder); !r) return std::unexpected(r.error());
  if (ids.empty()) return domain::FolderWithParentPage{};
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const std::string joined = "folders LEFT JOIN " + kParentEdges +
                             " ON folders.id = tree.descendant_id LEFT JOIN folders as f on f.id = tree.ancestor_id";
  FolderWhere where;
  AddInList("folders.id", ids, where);
  // The search text is a bound value; its own % and _ stay wildcards.
  if (!searchFolder.empty()) where.Add("folders.alias like " + where.args.Add(ContainsPattern(searchFolder)));
  auto total = CountWhere(*s, joined, where);
  if (!total) return std::unexpected(total.error());
  std::string cut = sql::PageClause(page, pageSize, where.args);
  auto rows = Query<FolderWithParentReader>(
      *s,
      "SELECT folders.id, folders.is_workspace, folders.alias, tree.ancestor_id as parent_id, f.alias as parent_alias"
      " FROM " + joined + where.Sql() + " ORDER BY folders.id ASC" + cut,
      where.args);
  if (!rows) return std::unexpected(rows.error());
  return domain::FolderWithParentPage{std::move(*rows), *total};
}

Result<domain::FolderPage> FolderDBRepository::ListSubWorkspaceByAncestor(const Context& ctx, int64_t ancestor) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  FolderWhere where;
  where.Eq("is_workspace", 1LL);
  where.Add("id IN (SELECT descendant_id FROM folder_tree WHERE ancestor_id = " +
            where.args.Add(static_cast<long long>(ancestor)) + " AND distance > 0)");
  std::string text = "SELECT " + kFolderColumns + " FROM folders" + where.Sql() + " ORDER BY folders.id ASC";
  auto rows = Query<FolderReader>(*s, text, where.args);
  if (!rows) return std::unexpected(rows.error());
  auto total = static_cast<int64_t>(rows->size());
  return domain::FolderPage{std::move(*rows), total};
}

Result<domain::FullFolderTreePage> FolderDBRepository::ListTree(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // selectAllWithParent: every node once, with the ancestor of its
  // distance-1 row as the parent.
  auto rows = Query<FullFolderTreeReader>(*s,
                                          "SELECT " + kFolderColumns + ", tree.ancestor_id as parent_id FROM folders "
                                          "LEFT JOIN " + kParentEdges +
                                              " ON folders.id = tree.descendant_id ORDER BY folders.id ASC",
                                          Args{});
  if (!rows) return std::unexpected(rows.error());
  auto total = static_cast<int64_t>(rows->size());
  return domain::FullFolderTreePage{std::move(*rows), total};
}

Result<void> FolderDBRepository::Move(const Context&, const Folder&, int64_t) { return Fail("cannot move folder"); }

Result<void> FolderDBRepository::MoveWorkspace(const Context& ctx, int64_t workspace, int64_t destFolder) {
  // Only the workspace's own rows change, which is right for a leaf only.
  return db_->RetryingTransaction(
      ctx,
      [&](db::Session& s) -> Result<void> {
        // Both nodes locked, the lower id first, so that two moves in
        // opposite directions cannot each hold the lock the other waits for.
        std::optional<LockedNode> moved, dest;
        for (int64_t id : {std::min(workspace, destFolder), std::max(workspace, destFolder)}) {
          auto node = LockNode(s, id);
          if (!node) return std::unexpected(node.error());
          if (id == workspace) moved = *node;
          if (id == destFolder) dest = *node;
        }
        if (!moved || !moved->IsWorkspace) return Fail(domain::ErrMoveWorkspaceNotFound());
        if (!dest || dest->IsWorkspace) return Fail(domain::ErrMoveDestinationNotFound());
        if (auto r = s.Exec(kDeleteAncestorRows, workspace); !r) return r;
        return s.Exec(kCopyParentRows, workspace, destFolder);
      },
      kAttempts);
}

Result<Folder> FolderDBRepository::Update(const Context& ctx, Folder params) {
  if (params.Id == 0) return Fail("folder id cannot be empty");
  if (auto r = domain::CheckNoNul("alias", params.Alias); !r) return std::unexpected(r.error());
  auto r = db_->RetryingTransaction(
      ctx,
      [&](db::Session& s) -> Result<void> {
        const bool claims = !params.Alias.empty();
        if (claims) {
          if (auto l = LockAliasClaims(s); !l) return l;
        }
        auto node = LockNode(s, params.Id);
        if (!node) return std::unexpected(node.error());
        if (!*node) return Fail(domain::ErrFolderRecordNotFound());
        types::Time now = NowMS();
        if (!claims) return s.Exec("UPDATE folders SET updated_at = :updated_at WHERE id = :id", now, params.Id);
        // The node that Find gives for the alias must be this one: the same
        // judgement the rename's callers make before asking.
        auto holder = FirstAliasHolder(s, params.Alias);
        if (!holder) return std::unexpected(holder.error());
        if (*holder != 0 && *holder != params.Id) return Fail(domain::ErrFolderAliasTaken());
        return s.Exec("UPDATE folders SET alias = :alias, updated_at = :updated_at WHERE id = :id", params.Alias, now,
                      params.Id);
      },
      kAttempts);
  if (!r) return std::unexpected(r.error());
  return params;
}

}  // namespace orvane::repository
